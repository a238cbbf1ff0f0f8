// Preparing the cloud upload blocks of a three-hour recording: decoding the final Opus file, cutting
// it at quiet points and encoding every block as AAC (16 kHz mono, 32 kbit/s), for the 600-second
// and the 3600-second block lengths.
//   taskset -c 0 ./bench_TranscriptionBlocks
// Reports x real time (audio seconds per wall second, one thread) and the peak memory of the run.

#include "Audio/OpusEncoder.h"
#include "Audio/PCMRecordingWriter.h"
#include "Transcription/RemoteTranscriptionEngine.h"

#include "../tests/Audio/AudioTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

using namespace velquin;

namespace {

constexpr double kSeconds = 3 * 3600;

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

// Three hours of speech with a little noise, recorded and transcoded the way a meeting is.
const QString& threeHourRecording()
{
    static const QString path = [] {
        const QString partial = folder().path() + QStringLiteral("/meeting_1700000000.partial.caf");
        const QString final = folder().path() + QStringLiteral("/meeting_1700000000.caf");
        std::vector<float> speech = test::speech(folder().path(), QStringLiteral("s"), QStringLiteral("en-us"),
            QStringLiteral("So the plan is to ship the first version in March, then collect feedback from the "
                           "pilot customers."));
        // Pauses between sentences, as people make them.
        speech.resize(speech.size() + 16000 * 3 / 4, 0.0f);
        std::mt19937 random(1);
        std::normal_distribution<float> noise(0.0f, 0.003f);
        {
            PCMRecordingWriter writer(partial);
            std::vector<float> block(320);
            for (std::int64_t i = 0; i < static_cast<std::int64_t>(kSeconds * 16000); i += 320) {
                for (size_t j = 0; j < 320; ++j)
                    block[j] = speech[static_cast<size_t>(i + static_cast<std::int64_t>(j)) % speech.size()]
                        + noise(random);
                writer.consume(block.data(), 320);
            }
            writer.close();
        }
        OpusEncoder::encodeFile(partial, final, 24000, 5);
        QFile::remove(partial);
        return final;
    }();
    return path;
}

long peakResidentKB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_PrepareBlocksThreeHours(benchmark::State& state)
{
    const QString& input = threeHourRecording();
    const double blockSeconds = double(state.range(0));
    long peak = 0;
    qint64 bytes = 0;
    int blocks = 0;
    for (auto _ : state) {
        const QString out = folder().path() + QStringLiteral("/blocks");
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        resetPeak();
        const auto prepared = RemoteTranscriptionEngine::prepareBlocks(input, blockSeconds, out);
        peak = std::max(peak, peakResidentKB());
        blocks = int(prepared.blocks.size());
        bytes = 0;
        for (const auto& block : prepared.blocks)
            bytes += block.bytes;
    }
    state.counters["x_real_time"]
        = benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_MB"] = double(peak) / 1024.0;
    state.counters["blocks"] = blocks;
    state.counters["upload_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_PrepareBlocksThreeHours)->Arg(600)->Arg(3600)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
