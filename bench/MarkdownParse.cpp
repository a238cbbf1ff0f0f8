// Parsing a summary's Markdown into the blocks the recording screen draws (done on a worker
// thread): an ordinary long summary of about 210 KB, and text nested 10,000 levels deep as a small
// model stuck repeating "- " or ">" writes it.
//
//   ./bench_MarkdownParse

#include "UI/Recording/MarkdownBlocks.h"

#include <QRandomGenerator>
#include <QStringList>

#include <benchmark/benchmark.h>

using namespace velquin;

namespace {

QString prose(QRandomGenerator& random, int words)
{
    static const char* const vocabulary[] = { "the", "budget", "we", "should", "ship", "release", "meeting",
        "customer", "action", "item", "next", "week", "agreed", "**review**", "design", "team", "*deadline*",
        "pricing", "decision", "follow", "up", "on", "`numbers`", "quarter", "Müller", "réunion" };
    QStringList out;
    for (int i = 0; i < words; ++i)
        out << QString::fromUtf8(vocabulary[random.bounded(int(std::size(vocabulary)))]);
    return out.join(QLatin1Char(' '));
}

// Headings, paragraphs, tables, task lists and nested lists, repeated to about 210 KB.
QString ordinarySummary()
{
    QRandomGenerator random(11);
    QString md = QStringLiteral("# Quarterly planning\n\n**Attendees:** Anna, Marc, Dora, Kit\n\n");
    for (int topic = 1; md.toUtf8().size() < 210 * 1024; ++topic) {
        md += QStringLiteral("## %1. %2\n\n%3\n\n").arg(topic).arg(prose(random, 4), prose(random, 80));
        md += QStringLiteral("| Item | Owner | Due |\n|--|--|--|\n");
        for (int row = 0; row < 4; ++row)
            md += QStringLiteral("| %1 | Anna | week %2 |\n").arg(prose(random, 5)).arg(row + 1);
        md += QStringLiteral("\n### Action items\n\n");
        for (int item = 0; item < 5; ++item)
            md += QStringLiteral("- [%1] %2\n  - %3\n")
                      .arg(item % 2 ? QStringLiteral(" ") : QStringLiteral("x"), prose(random, 12),
                          prose(random, 8));
        md += QStringLiteral("\n");
    }
    return md;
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
