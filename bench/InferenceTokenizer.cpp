// Counting the tokens of a three-hour meeting transcript (about 180 KB), which every on-device
// summary does before it starts: the Qwen3 tokenizer (byte-level BPE) and, for comparison, Gemma 3's
// (byte fallback). "first" is a freshly loaded tokenizer; "again" one whose word cache is warm.
// The tokenizer files come from scripts/fetch-tokenizer-data.sh <build folder>/testdata/tokenizers.

#include "Inference/Tokenizer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace {

const std::filesystem::path dataFolder = VELQUIN_TOKENIZER_DATA;

// About 150 words a minute for three hours in speaker-labelled, time-stamped lines, drawn from a
// varied vocabulary with names, numbers and some accented words so the word cache does not hide
// the merge work.
const std::string& threeHourTranscript()
{
    static const std::string text = [] {
        static const char* words[] = { "we", "should", "ship", "the", "release", "after", "review", "of",
            "metrics", "and", "budget", "numbers", "for", "June", "because", "customers", "asked", "about",
            "it", "I", "think", "that's", "right", "but", "onboarding", "flow", "needs", "another", "pass",
            "Müller", "said", "Zoë", "will", "take", "action", "items", "deadline", "Friday", "quarterly",
            "revenue", "grew", "percent", "latency", "dropped", "milliseconds", "kubernetes", "migration",
            "postponed", "café", "naïve", "décision", "approved", "unanimously", "questions", "so", "um",
            "yeah", "okay", "let's", "move", "on", "next", "topic", "hiring", "two", "engineers", "Q3",
            "roadmap", "dependencies", "blocked", "legal", "contract", "signed", "vendor", "pricing" };
        constexpr std::uint32_t wordCount = sizeof words / sizeof *words;
        std::string out;
        std::uint32_t state = 12345;
        auto next = [&state] { return state = state * 1664525u + 1013904223u; };
        int seconds = 0;
        while (out.size() < 180 * 1024) {
            char stamp[48];
            std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] Speaker %c: ", seconds / 3600,
                seconds / 60 % 60, seconds % 60, 'A' + int(next() >> 28) % 5);
            out += stamp;
            const int length = 8 + int(next() >> 27);
            for (int i = 0; i < length; ++i) {
                if (i)
                    out += ' ';
                if ((next() >> 24) % 17 == 0)
                    out += std::to_string(next() % 10000);
                else
                    out += words[(next() >> 8) % wordCount];
            }
            out += (next() >> 30) == 0 ? "?\n" : ".\n";
            seconds += 4 + int(next() >> 29);
        }
        return out;
    }();
    return text;
}

std::optional<velquin::Tokenizer> load(benchmark::State& state, const char* model)
{
    try {
        return velquin::Tokenizer::loadFolder(dataFolder / model);
    } catch (const std::exception& e) {
        state.SkipWithError((std::string(e.what()) + " (run scripts/fetch-tokenizer-data.sh)").c_str());
        return std::nullopt;
    }
}

void report(benchmark::State& state, std::size_t tokens)
{
    const std::string& text = threeHourTranscript();
    state.counters["transcript_KB"] = double(text.size()) / 1024.0;
    state.counters["tokens"] = double(tokens);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_EncodeTranscriptAgain(benchmark::State& state, const char* model)
{
    auto tokenizer = load(state, model);
    if (!tokenizer)
        return;
    std::size_t tokens = tokenizer->encode(threeHourTranscript()).size();
    for (auto _ : state)
        benchmark::DoNotOptimize(tokens = tokenizer->encode(threeHourTranscript()).size());
    report(state, tokens);
}

void BM_EncodeTranscriptFirst(benchmark::State& state, const char* model)
{
    std::size_t tokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tokenizer = load(state, model);
        state.ResumeTiming();
        if (!tokenizer)
            return;
        benchmark::DoNotOptimize(tokens = tokenizer->encode(threeHourTranscript()).size());
        state.PauseTiming();
        tokenizer.reset();
        state.ResumeTiming();
    }
    report(state, tokens);
}

void BM_LoadTokenizer(benchmark::State& state, const char* model)
{
    for (auto _ : state) {
        auto tokenizer = load(state, model);
        if (!tokenizer)
            return;
        benchmark::DoNotOptimize(tokenizer->vocabularySize());
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_EncodeTranscriptFirst, qwen3, "qwen3")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_EncodeTranscriptAgain, qwen3, "qwen3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeTranscriptFirst, gemma3, "gemma3")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_EncodeTranscriptAgain, gemma3, "gemma3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadTokenizer, qwen3, "qwen3")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_LoadTokenizer, gemma3, "gemma3")->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
