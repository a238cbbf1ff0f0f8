// Composing the summary request for a three-hour meeting: the user prompt (context block and
// transcript, about 180 KB), the system message with the user's extra instructions, and the JSON
// body sent to OpenRouter. Reports time and heap allocations per request.

#include "LLM/OpenRouterWire.h"
#include "LLM/SummarizationService.h"
#include "LLM/SystemPrompt.h"

#include <benchmark/benchmark.h>

#include <QString>

#include "support/AllocationCounter.h"

using namespace velquin;

namespace {

// About 150 words a minute for three hours, speaker-labelled lines: ~180 KB of text.
QString threeHourTranscript()
{
    static const char* words[]
        = { "we", "should", "ship", "the", "release", "after", "the", "review", "of", "metrics", "and",
              "budget", "numbers", "for", "June", "because", "customers", "asked", "about", "it" };
    QString text;
    int word = 0;
    int line = 0;
    while (text.size() < 180 * 1024) {
        text += QStringLiteral("Speaker %1: ").arg(QChar('A' + line % 4));
        for (int i = 0; i < 24; ++i) {
            text += QLatin1String(words[word++ % 20]);
            text += QLatin1Char(' ');
        }
        text += QLatin1Char('\n');
        ++line;
    }
    return text;
}

void BM_ComposeSummaryRequest(benchmark::State& state)
{
    SummarizationRequest request;
    request.transcriptText = threeHourTranscript();
    request.metadata = SummarizationRequest::TranscriptMetadata { 3 * 3600.0,
        QStringList { "Microphone", "Zoom" }, {}, QStringLiteral("Zoom") };
    request.additionalInstructions = QStringLiteral("  The customer is spelled Nordvik, not Nordwick.\n");
    LLMOptions options;
    options.temperature = 0.7;
    options.keepAliveMinutes = 5;

    long long allocations = 0;
    long long bytes = 0;
    qint64 bodyBytes = 0;
    for (auto _ : state) {
        const long long a0 = bench::g_allocations.load();
        const long long b0 = bench::g_allocatedBytes.load();
        const QString userPrompt = SummarizationService::buildUserPrompt(request);
        const QString system = SystemPrompt::compose(std::nullopt, request.additionalInstructions);
        const QList<LLMMessage> messages { { LLMMessage::Role::system, system },
            { LLMMessage::Role::user, userPrompt } };
        const QByteArray body
            = OpenRouterChatRequest::from(QStringLiteral("vendor/model"), messages, options).encode();
        benchmark::DoNotOptimize(body.constData());
        bodyBytes = body.size();
        allocations += bench::g_allocations.load() - a0;
        bytes += bench::g_allocatedBytes.load() - b0;
    }
    state.counters["transcript_KB"] = double(request.transcriptText.size()) / 1024.0;
    state.counters["body_KB"] = double(bodyBytes) / 1024.0;
    state.counters["allocs_per_request"]
        = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
    state.counters["alloc_MB_per_request"]
        = benchmark::Counter(double(bytes) / (1024.0 * 1024.0), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * request.transcriptText.size() * 2);
}
BENCHMARK(BM_ComposeSummaryRequest)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
