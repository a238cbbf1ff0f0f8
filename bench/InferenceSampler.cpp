// Picking one token from a Gemma-sized vocabulary (262,144 scores) with the settings a summary
// uses: temperature 0.6 with top-p 0.9 and a repetition penalty, and greedy. The scores are shaped
// like a language model's: a few likely tokens over a long tail, so the top-p nucleus is small.

#include "Inference/Sampler.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<float> modelLikeScores()
{
    std::mt19937 random(5);
    std::normal_distribution<float> tail(0.0f, 2.5f);
    std::vector<float> scores(262144);
    for (auto& s : scores)
        s = tail(random);
    for (int i = 0; i < 40; ++i)
        scores[std::size_t(random() % scores.size())] = 14.0f + float(i % 8);
    return scores;
}

void BM_SampleToken(benchmark::State& state, velquin::SamplingParameters parameters)
{
    const std::vector<float> scores = modelLikeScores();
    velquin::Sampler sampler(parameters, [] { return 0.5; });
    for (auto _ : state)
        benchmark::DoNotOptimize(sampler.sample(scores));
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

} // namespace

BENCHMARK_CAPTURE(BM_SampleToken, topP, velquin::SamplingParameters { 0.6, 0, 0.9, 1.1, 20 })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleToken, temperature, velquin::SamplingParameters { 0.6, 0, 1.0, 1.0, 20 })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SampleToken, greedy, velquin::SamplingParameters { 0.0, 0, 1.0, 1.1, 20 })
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
