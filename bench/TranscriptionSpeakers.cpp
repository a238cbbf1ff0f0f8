// The speaker-separation pipeline over one hour of two-voice audio with the on-device networks at
// their real size (random weights: the segmentation's answers are arbitrary, so the number of
// tracks embedded is printed with the time), read piece by piece as from a file, on 8 and 4
// threads: seconds per hour and peak resident memory. The model folders are those the tests
// generate (see bench_InferenceSpeakerModels): VELQUIN_BENCH_SEGMENTATION and
// VELQUIN_BENCH_EMBEDDING.

#include "Inference/Models/SpeakerEmbedding.h"
#include "Inference/Models/SpeakerSegmentation.h"
#include "Inference/ThreadPool.h"
#include "Transcription/SpeakerPipeline.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QString>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sys/resource.h>

using namespace velquin;

namespace {

// Two voices (a low and a higher buzz with syllable rhythm) taking turns of 3-12 s with pauses,
// generated as it is read.
class SyntheticHour : public DiarizationAudio
{
public:
    std::int64_t read(float* out, std::int64_t maxSamples) override
    {
        const std::int64_t n = std::min<std::int64_t>(maxSamples, kTotal - m_at);
        for (std::int64_t i = 0; i < n; ++i, ++m_at) {
            const double t = double(m_at) / 16000;
            const int turn = int(t / 7.5);
            const double inTurn = std::fmod(t, 7.5);
            const double voice = turn % 2 ? 210.0 : 120.0;
            const double level = inTurn < 6.5 ? 0.2 * std::pow(std::sin(M_PI * 4 * t), 2) : 0.0;
            out[i] = float(level * std::sin(2 * M_PI * voice * t) + 0.003 * m_noise(m_rng));
        }
        return n;
    }

private:
    static constexpr std::int64_t kTotal = std::int64_t(3600) * 16000;
    std::int64_t m_at = 0;
    std::mt19937 m_rng { 4 };
    std::normal_distribution<float> m_noise;
};

void BM_SeparateSpeakersHour(benchmark::State& state)
{
    const char* segmentationFolder = std::getenv("VELQUIN_BENCH_SEGMENTATION");
    const char* embeddingFolder = std::getenv("VELQUIN_BENCH_EMBEDDING");
    if (!segmentationFolder || !embeddingFolder) {
        state.SkipWithError(
            "VELQUIN_BENCH_SEGMENTATION and VELQUIN_BENCH_EMBEDDING must name the model folders");
        return;
    }
    const inference::SpeakerSegmentation segmentation(QString::fromLocal8Bit(segmentationFolder));
    const inference::SpeakerEmbedding embedding(QString::fromLocal8Bit(embeddingFolder));
    inference::ThreadPool pool(int(state.range(0)));
    std::atomic<int> embedded { 0 };
    SpeakerPipelineParts parts = speakerNetworks(segmentation, embedding);
    auto embed = parts.embed;
    parts.embed = [&embedded, embed](std::span<const float> speech) {
        ++embedded;
        return embed(speech);
    };
    double seconds = 0;
    int speakers = 0;
    for (auto _ : state) {
        SyntheticHour audio;
        QElapsedTimer clock;
        clock.start();
        speakers = separateSpeakers(audio, parts, {}, {}, &pool).speakerCount;
        seconds = clock.nsecsElapsed() / 1e9;
    }
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["s_per_hour"] = seconds;
    state.counters["tracks_embedded"] = embedded.load();
    state.counters["speakers"] = speakers;
    state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
}

} // namespace

BENCHMARK(BM_SeparateSpeakersHour)->Arg(8)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
