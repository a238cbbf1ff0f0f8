// Parsing a summary's Markdown into the blocks the recording screen draws (done on a worker
// thread): an ordinary long summary of about 210 KB, and text nested 10,000 levels deep as a small
// model stuck repeating "- " or ">" writes it.
//
//   ./bench_MarkdownParse

#include "UI/Recording/MarkdownBlocks.h"
#include "support/BenchRecordings.h"

#include <QRandomGenerator>
#include <QStringList>

#include <benchmark/benchmark.h>

using namespace velquin;

namespace {

// Headings, paragraphs, tables, task lists and nested lists with inline marks: about 210 KB.
QString ordinarySummary()
{
    QRandomGenerator random(11);
    return bench::longSummary(random, 210 * 1024, true);
}

void parse(benchmark::State& state, const QString& markdown)
{
    qsizetype blocks = 0;
    for (auto _ : state) {
        const QVariantList parsed = MarkdownBlocks::parse(markdown);
        blocks = parsed.size();
        benchmark::DoNotOptimize(blocks);
    }
    state.counters["KB"] = double(markdown.toUtf8().size()) / 1024.0;
    state.counters["blocks"] = double(blocks);
}

void BM_OrdinarySummary(benchmark::State& state)
{
    parse(state, ordinarySummary());
}

void BM_NestedLists(benchmark::State& state)
{
    parse(state, QStringLiteral("- ").repeated(10'000) + QStringLiteral("end"));
}

void BM_NestedQuotes(benchmark::State& state)
{
    parse(state, QStringLiteral("> ").repeated(10'000) + QStringLiteral("end"));
}

void BM_NestedEmphasis(benchmark::State& state)
{
    parse(state,
        QStringLiteral("*").repeated(50'000) + QStringLiteral("end") + QStringLiteral("*").repeated(50'000));
}

} // namespace

BENCHMARK(BM_OrdinarySummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedLists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedQuotes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedEmphasis)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
