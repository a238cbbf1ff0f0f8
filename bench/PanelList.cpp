// The panel's recordings list over 2,000 one-hour recordings (~60 KB transcripts, 4 KB summaries):
// the time to first show the list (the light listing plus the rows a panel draws) and its peak
// memory, measured in a fresh process; and search as the user types, per keystroke.
//
//   ./bench_PanelList                 (builds the store once in a temporary folder)
//   VELQUIN_BENCH_STORE=/some/dir ./bench_PanelList   (keeps and reuses the store there)

#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"
#include "UI/Panel/RecordingListModel.h"
#include "UI/Panel/RecordingListing.h"
#include "UI/Panel/RecordingSearch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

using namespace velquin;

namespace {

constexpr int kRecordings = 2000;
constexpr int kTranscriptBytes = 60 * 1024;
constexpr int kSummaryBytes = 4 * 1024;

std::unique_ptr<CoreDataManager> g_store;
std::unique_ptr<RecordingSearch> g_search;
QStringList g_ids;

double peakRssMegabytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

QString prose(QRandomGenerator& random, int bytes)
{
    static const char* const words[] = { "the", "budget", "we", "should", "ship", "release", "meeting",
        "customer", "action", "item", "next", "week", "agreed", "review", "design", "team", "deadline",
        "Anna", "Marc", "follow", "up", "on", "numbers", "quarter", "Müller", "réunion" };
    QString text;
    text.reserve(bytes + 16);
    while (text.size() < bytes) {
        text += QString::fromUtf8(words[random.bounded(int(std::size(words)))]);
        text += random.bounded(12) == 0 ? QLatin1Char('\n') : QLatin1Char(' ');
    }
    return text;
}

void populate(RecordingRepository& repository)
{
    QRandomGenerator random(42);
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
    for (int i = 0; i < kRecordings; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        async::waitFor(repository.createRecording(id, start.addSecs(i * 3600),
            QUrl::fromLocalFile("/recordings/" + id + "_1.caf"), std::nullopt, true, QStringLiteral("Zoom")));
        const QString transcript = prose(random, kTranscriptBytes);
        const QString summary = "# Meeting notes\n\nAttendees: Anna, Marc\n\n" + prose(random, kSummaryBytes);
        async::waitFor(repository.mutateRecording(id, [&](UserRecording& row) {
            row.transcriptionText = transcript;
            row.summaryText = summary;
            row.endDate = start.addSecs(i * 3600 + 3600);
            row.state = rawValue(RecordingProcessingState::completed);
        }));
    }
}

// What the panel does to first show its list: read the light listing, hand the 20 newest to the
// list model and work out everything the visible rows draw.
int showList(CoreDataManagerType& store)
{
    QList<RecordingListing> listing = RecordingListSource::fetchListingNow(store);
    RecordingListModel::Context context;
    RecordingListModel model(context);
    const int count = int(listing.size());
    model.setItems(listing.mid(0, 20));
    for (int row = 0; row < model.rowCount(); ++row)
        benchmark::DoNotOptimize(model.get(row));
    return count;
}

void BM_ShowList(benchmark::State& state)
{
    int count = 0;
    for (auto _ : state)
        count = showList(*g_store);
    state.counters["recordings"] = count;
}

// The user types `word` one key at a time; each iteration is the whole word, reported per key.
void typeWord(benchmark::State& state, const QString& word, bool cold)
{
    qsizetype hits = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            g_search = std::make_unique<RecordingSearch>(*g_store);
            state.ResumeTiming();
        }
        for (int length = 1; length <= word.size(); ++length) {
            const RecordingSearch::Result result = g_search->searchNow(word.left(length), g_ids);
            hits = result.matches.size();
        }
    }
    state.counters["per_keystroke_ms"] = benchmark::Counter(double(word.size()) * 1e-3,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["hits"] = double(hits);
    state.counters["corpus_MB"] = double(g_search->corpusBytes()) / 1e6;
}

void BM_TypeCommonWord(benchmark::State& state)
{
    typeWord(state, QStringLiteral("budget"), false);
}
void BM_TypeMissingPhrase(benchmark::State& state)
{
    typeWord(state, QStringLiteral("budget zebra"), false);
}

// A fresh query that extends nothing and matches nothing: every copy is scanned in full.
void BM_FullScanNoHit(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state) {
        const RecordingSearch::Result result
            = g_search->searchNow(QStringLiteral("zebra%1").arg(i++ % 2 ? "x" : "y"), g_ids);
        benchmark::DoNotOptimize(result.matches.size());
    }
}

// The first keystroke of a session: every recording's text is read once into the search copies.
void BM_FirstKeystroke(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        g_search = std::make_unique<RecordingSearch>(*g_store);
        state.ResumeTiming();
        benchmark::DoNotOptimize(g_search->searchNow(QStringLiteral("b"), g_ids).matches.size());
    }
    state.counters["corpus_MB"] = double(g_search->corpusBytes()) / 1e6;
    state.counters["peak_rss_MB"] = peakRssMegabytes();
}

// The excerpt as it was made before: the whole transcript split into grapheme clusters.
void BM_WholeTranscriptSnippet(benchmark::State& state)
{
    QRandomGenerator random(3);
    RecordingInfo info;
    info.transcriptionText = prose(random, kTranscriptBytes) + QStringLiteral(" zebra");
    for (auto _ : state)
        benchmark::DoNotOptimize(info.searchSnippet(QStringLiteral("zebra"), 40));
}

} // namespace

BENCHMARK(BM_ShowList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_TypeCommonWord)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TypeMissingPhrase)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullScanNoHit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeTranscriptSnippet)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // The child: opens the store and shows the list once, in a process of its own, so that its
    // peak memory is the list's and not the filling's.
    if (arguments.contains("--show-list-once")) {
        const double before = peakRssMegabytes();
        CoreDataManager store(QStringLiteral("VelquinDataModel"), false);
        const double opened = peakRssMegabytes();
        QElapsedTimer timer;
        timer.start();
        const int count = showList(store);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        std::printf("%d %.2f %.1f %.1f %.1f\n", count, ms, before, opened, peakRssMegabytes());
        return 0;
    }

    QTemporaryDir temporary;
    QString folder = qEnvironmentVariable("VELQUIN_BENCH_STORE");
    if (folder.isEmpty())
        folder = temporary.path();
    QDir().mkpath(folder);
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder));
    g_store = std::make_unique<CoreDataManager>(QStringLiteral("VelquinDataModel"), false);
    if (RecordingListSource::fetchListingNow(*g_store).size() < kRecordings) {
        RecordingRepository repository(*g_store);
        populate(repository);
    }
    for (const RecordingListing& item : RecordingListSource::fetchListingNow(*g_store))
        g_ids << item.id;
    g_search = std::make_unique<RecordingSearch>(*g_store);

    for (int run = 0; run < 3; ++run) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), { "--show-list-once" });
        child.waitForFinished(60000);
        const QStringList figures = QString::fromUtf8(child.readAllStandardOutput()).split(' ');
        if (figures.size() == 5)
            std::fprintf(stderr,
                "First show of the list (fresh process): %s recordings in %s ms; peak RSS %s MB at start, "
                "%s MB with the store open, %s MB after the list\n",
                qPrintable(figures[0]), qPrintable(figures[1]), qPrintable(figures[2]),
                qPrintable(figures[3]), qPrintable(figures[4].trimmed()));
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_search.reset();
    g_store.reset();
    return 0;
}
