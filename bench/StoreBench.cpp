// Fetching recordings from a store of 2,000 recordings with one-hour transcripts (~60 KB of text
// each) and summaries: the whole list, and one recording by id. Peak memory is reported as the
// process's peak resident set size (ru_maxrss) after each benchmark.
//
//   taskset -c 0 ./bench_StoreBench

#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>

using namespace velquin;

namespace {

constexpr int kRecordings = 2000;
constexpr int kTranscriptBytes = 60 * 1024;
constexpr int kSummaryBytes = 4 * 1024;

std::unique_ptr<CoreDataManager> g_store;
std::unique_ptr<RecordingRepository> g_repo;
QStringList g_ids;

double peakRssMegabytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// CPU time of the whole process (every thread), in milliseconds: unlike wall time it does not grow
// when other programs share the core.
double processCpuMilliseconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

QString prose(QRandomGenerator& random, int bytes)
{
    static const char* const words[] = { "the", "budget", "we", "should", "ship", "release", "meeting",
        "customer", "action", "item", "next", "week", "agreed", "review", "design", "team", "deadline",
        "Anna", "Marc", "follow", "up", "on", "numbers", "quarter" };
    QString text;
    text.reserve(bytes + 16);
    while (text.size() < bytes) {
        text += QLatin1String(words[random.bounded(int(std::size(words)))]);
        text += random.bounded(12) == 0 ? QLatin1Char('\n') : QLatin1Char(' ');
    }
    return text;
}

void populate()
{
    QRandomGenerator random(42);
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-400);
    for (int i = 0; i < kRecordings; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        g_ids << id;
        async::waitFor(g_repo->createRecording(id, start.addSecs(i * 3600),
            QUrl::fromLocalFile("/recordings/" + id + "_1.caf"), std::nullopt, true, QStringLiteral("Zoom")));
        const QString transcript = prose(random, kTranscriptBytes);
        const QString summary = "# Meeting notes\n\n" + prose(random, kSummaryBytes);
        async::waitFor(g_repo->mutateRecording(id, [&](UserRecording& row) {
            row.transcriptionText = transcript;
            row.summaryText = summary;
            row.endDate = start.addSecs(i * 3600 + 3600);
            row.state = rawValue(RecordingProcessingState::completed);
        }));
    }
}

void BM_FetchAllRecordings(benchmark::State& state)
{
    qsizetype count = 0;
    const double cpuBefore = processCpuMilliseconds();
    for (auto _ : state) {
        QList<RecordingInfo> all = async::waitFor(g_repo->fetchAllRecordings());
        count = all.size();
        benchmark::DoNotOptimize(all.data());
    }
    state.counters["recordings"] = double(count);
    state.counters["process_cpu_ms"] = (processCpuMilliseconds() - cpuBefore) / double(state.iterations());
    state.counters["peak_rss_MB"] = peakRssMegabytes();
}

void BM_FetchRecordingById(benchmark::State& state)
{
    QRandomGenerator random(7);
    const double cpuBefore = processCpuMilliseconds();
    for (auto _ : state) {
        std::optional<RecordingInfo> one
            = async::waitFor(g_repo->fetchRecording(g_ids[random.bounded(int(g_ids.size()))]));
        benchmark::DoNotOptimize(one);
        if (!one)
            state.SkipWithError("recording not found");
    }
    state.counters["process_cpu_us"]
        = (processCpuMilliseconds() - cpuBefore) * 1e3 / double(state.iterations());
    state.counters["peak_rss_MB"] = peakRssMegabytes();
}

} // namespace

// Times are wall-clock (UseRealTime): the work runs on a store worker thread, not the caller's.
// The single first fetch shows the peak memory of one list; repeated fetches run on different pool
// threads, and the allocator keeps freed memory per thread, so the process's peak grows past that.
BENCHMARK(BM_FetchRecordingById)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FetchAllRecordings)
    ->Name("BM_FetchAllRecordings/first")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_FetchAllRecordings)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
    g_store = std::make_unique<CoreDataManager>(QStringLiteral("VelquinDataModel"), false);
    g_repo = std::make_unique<RecordingRepository>(*g_store);
    populate();
    const qint64 fileBytes
        = QFileInfo(g_store->storePath()).size() + QFileInfo(g_store->storePath() + "-wal").size();
    std::fprintf(stderr, "Store: %d recordings, %.0f MB on disk; peak RSS after filling it: %.0f MB\n",
        kRecordings, double(fileBytes) / 1e6, peakRssMegabytes());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_repo.reset();
    g_store.reset();
    return 0;
}
