// Transcoding a one-hour partial recording to the final Opus file (24 kbit/s) at several encoder
// complexities, and decoding the result back to 16 kHz float with our reader.
//   taskset -c 0 ./bench_AudioTranscode
// Reports x real time (audio seconds per CPU second) and, for decoding, the peak memory.

#include "Audio/CafAudioReader.h"
#include "Audio/OpusEncoder.h"
#include "Audio/PCMRecordingWriter.h"

#include "../tests/Audio/AudioTestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace velquin;

namespace {

constexpr double kSeconds = 3600;

QTemporaryDir& folder()
{
    static QTemporaryDir dir;
    return dir;
}

// One hour of speech with a little background noise, as a crash would leave it.
const QString& hourLongPartial()
{
    static const QString path = [] {
        const QString p = folder().path() + QStringLiteral("/hour_1700000000.partial.caf");
        test::writeSpeechPartial(folder().path(), p, kSeconds);
        return p;
    }();
    return path;
}

void BM_TranscodeHour(benchmark::State& state)
{
    const QString& input = hourLongPartial();
    const QString output = folder().path() + QStringLiteral("/hour_1700000000.caf");
    const int complexity = static_cast<int>(state.range(0));
    for (auto _ : state)
        OpusEncoder::encodeFile(input, output, 24000, complexity);
    state.counters["x_realtime"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
    state.counters["kbit_per_s"] = static_cast<double>(QFileInfo(output).size()) * 8 / kSeconds / 1000;

    // A rough quality figure: waveform SNR of the first ten minutes (the priming is trimmed, so the
    // two line up to the sample).
    CafAudioReader original(input);
    CafAudioReader decoded(output);
    std::vector<float> a(16000 * 600);
    std::vector<float> b(a.size());
    const std::int64_t n = std::min(original.read(a.data(), static_cast<std::int64_t>(a.size())),
        decoded.read(b.data(), static_cast<std::int64_t>(b.size())));
    double signal = 0;
    double error = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        signal += static_cast<double>(a[static_cast<size_t>(i)]) * a[static_cast<size_t>(i)];
        const double d = static_cast<double>(a[static_cast<size_t>(i)]) - b[static_cast<size_t>(i)];
        error += d * d;
    }
    state.counters["snr_dB"] = 10 * std::log10(signal / std::max(error, 1e-20));
}

long peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

void resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

void decodeBenchmark(benchmark::State& state, bool whole)
{
    const QString opus = folder().path() + QStringLiteral("/decode_1700000000.caf");
    if (!QFile::exists(opus))
        OpusEncoder::encodeFile(hourLongPartial(), opus, 24000);
    long peak = 0;
    for (auto _ : state) {
        resetPeakRss();
        const long before = peakRssKiB();
        CafAudioReader reader(opus);
        if (whole) {
            std::vector<float> samples = reader.readAll();
            benchmark::DoNotOptimize(samples.data());
        } else {
            std::vector<float> chunk(16000 * 30);
            while (reader.read(chunk.data(), static_cast<std::int64_t>(chunk.size())) > 0)
                benchmark::DoNotOptimize(chunk.data());
        }
        peak = std::max(peak, peakRssKiB() - before);
    }
    state.counters["x_realtime"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
}

void BM_DecodeHourToFloat(benchmark::State& state)
{
    decodeBenchmark(state, true);
}

void BM_DecodeHourStreaming(benchmark::State& state)
{
    decodeBenchmark(state, false);
}

} // namespace

BENCHMARK(BM_TranscodeHour)
    ->ArgName("complexity")
    ->Arg(0)
    ->Arg(3)
    ->Arg(5)
    ->Arg(6)
    ->Arg(7)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// Streaming first: memory the whole-file decode frees stays mapped and would hide the stream's peak.
BENCHMARK(BM_DecodeHourStreaming)->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_DecodeHourToFloat)->Iterations(2)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
