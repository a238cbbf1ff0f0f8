// Start-up of the tray program: time from starting the process to its tray icon and to the panel's
// first frame on screen, with an empty data folder and with a store of 2,000 one-hour recordings;
// and the resident memory of the idle program with its panel closed (a launch at login).
//
// Needs a display with a tray host: the test services' Xvfb (source scripts/services.sh;
// start_test_services); the benchmark starts trayer itself.
//
//   build-bench/bench/bench_AppStartup

#include "App/DependencyContainer.h"
#include "support/BenchRecordings.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Paths.h"
#include "Platform/SecretStore.h"
#include "Store/RecordingRepository.h"
#include "Store/RecordingRepositoryType.h"
#include "Store/UserPreferencesRepositoryType.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <csignal>

using namespace velquin;

namespace {

constexpr int kRecordings = 2000;

struct DataFolder
{
    QTemporaryDir dir;
    QString data() const { return dir.path() + "/data"; }
    QString config() const { return dir.path() + "/config"; }
};

std::unique_ptr<DataFolder> g_empty;
std::unique_ptr<DataFolder> g_full;

// Onboarded, launch at login off (nothing is written to the real autostart folder).
void prepare(DataFolder& folder, int recordings)
{
    qputenv("XDG_DATA_HOME", folder.data().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", folder.config().toLocal8Bit());
    paths::ensureDirectory(paths::configDirectory());
    Defaults defaults(paths::configDirectory() + "/defaults.json");
    defaults.setBool("velquin.launchAtLogin", false);
    DependencyContainer::Options options;
    options.defaults = &defaults;
    options.detection = false;
    DependencyContainer container(std::move(options));
    async::waitFor(container.userPreferencesRepository().updateOnboarded(true));
    bench::addHourLongRecordings(
        container.recordingRepository(), recordings, paths::dataDirectory() + QStringLiteral("/Recordings"));
}

struct Run
{
    QProcess process;
    QElapsedTimer clock;
    QByteArray log;

    Run(const DataFolder& folder, const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", folder.data());
        env.insert("XDG_CONFIG_HOME", folder.config());
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        clock.start();
        process.start(QStringLiteral(VELQUIN_PROGRAM), arguments);
    }
    // Milliseconds from the start to the first log line holding `text`, or -1.
    double waitFor(const char* text)
    {
        while (!log.contains(text)) {
            if (!process.waitForReadyRead(30000))
                return -1;
            log += process.readAll();
        }
        return double(clock.nsecsElapsed()) / 1e6;
    }
    ~Run()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(60000))
            process.kill();
    }
};

void startup(benchmark::State& state, DataFolder& folder)
{
    double icon = 0, panel = 0;
    for (auto _ : state) {
        Run run(folder, {});
        const double iconMs = run.waitFor("Tray icon after");
        const double panelMs = run.waitFor("Panel shown");
        if (iconMs < 0 || panelMs < 0) {
            state.SkipWithError("the program did not show its icon and panel");
            return;
        }
        icon += iconMs;
        panel += panelMs;
        state.SetIterationTime(panelMs / 1000);
    }
    state.counters["icon_ms"] = icon / double(state.iterations());
    state.counters["panel_ms"] = panel / double(state.iterations());
}

void BM_StartupEmptyStore(benchmark::State& state)
{
    startup(state, *g_empty);
}

void BM_Startup2000Recordings(benchmark::State& state)
{
    startup(state, *g_full);
}

// Idle with the panel closed: the resident memory 20 s after start, when start-up work is done.
void BM_IdleResidentMemory(benchmark::State& state)
{
    double rss = 0;
    for (auto _ : state) {
        Run run(*g_full, { "--login" });
        if (run.waitFor("Tray icon after") < 0) {
            state.SkipWithError("the program did not show its icon");
            return;
        }
        QThread::sleep(20);
        QFile status(QStringLiteral("/proc/%1/status").arg(run.process.processId()));
        status.open(QIODevice::ReadOnly);
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                rss = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
        state.SetIterationTime(1);
    }
    state.counters["rss_MB"] = rss;
}

} // namespace

BENCHMARK(BM_StartupEmptyStore)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Startup2000Recordings)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleResidentMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fputs(
            "bench_AppStartup needs a display: source scripts/services.sh; start_test_services\n", stderr);
        return 1;
    }
    QApplication app(argc, argv); // QT_QPA_PLATFORM as set; the store needs only the event loop
    QProcess trayer;
    trayer.start(QStringLiteral("trayer"),
        { "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24", "--SetDockType",
            "true" });
    trayer.waitForStarted();
    g_empty = std::make_unique<DataFolder>();
    g_full = std::make_unique<DataFolder>();
    prepare(*g_empty, 0);
    prepare(*g_full, kRecordings);
    std::fprintf(stderr, "Store of %d recordings: %.0f MB\n", kRecordings,
        QFileInfo(g_full->data() + "/Velquin/VelquinDataModel.sqlite").size() / 1e6);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    trayer.terminate();
    trayer.waitForFinished(3000);
    return 0;
}
