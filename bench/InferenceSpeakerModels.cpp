// The speaker models at their real size with random weights, one call on one thread (a recording's
// chunks and stretches run side by side, one per core): the segmentation network over a 10 s chunk
// and the embedding network over a 10 s stretch. The model folders are those the tests generate:
//   /usr/bin/python3 tests/Inference/make_segmentation_fixtures.py <folder>
//   (VELQUIN_BENCH_SEGMENTATION=<folder>/model) /usr/bin/python3 tests/Inference/make_embedding_fixtures.py
//   <folder>     (VELQUIN_BENCH_EMBEDDING=<folder>/model)

#include "Inference/Models/SpeakerEmbedding.h"
#include "Inference/Models/SpeakerSegmentation.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <cstdlib>
#include <random>

using namespace velquin::inference;

namespace {

std::vector<float> tenSeconds()
{
    std::vector<float> audio(160000);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 0.1f);
    for (float& s : audio)
        s = n(rng);
    return audio;
}

QString folderFrom(const char* variable, benchmark::State& state)
{
    const char* value = std::getenv(variable);
    if (!value) {
        state.SkipWithError((std::string(variable) + " is not set").c_str());
        return {};
    }
    return QString::fromLocal8Bit(value);
}

void BM_SegmentationChunk(benchmark::State& state)
{
    const QString folder = folderFrom("VELQUIN_BENCH_SEGMENTATION", state);
    if (folder.isEmpty())
        return;
    const SpeakerSegmentation model(folder);
    const std::vector<float> audio = tenSeconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(model.forward(audio));
}

void BM_EmbeddingTenSeconds(benchmark::State& state)
{
    const QString folder = folderFrom("VELQUIN_BENCH_EMBEDDING", state);
    if (folder.isEmpty())
        return;
    const SpeakerEmbedding model(folder);
    const std::vector<float> audio = tenSeconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(model.embed(audio));
}

} // namespace

BENCHMARK(BM_SegmentationChunk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EmbeddingTenSeconds)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
