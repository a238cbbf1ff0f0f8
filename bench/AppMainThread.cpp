// The main thread as a user meets it: the program runs over 2,000 one-hour recordings and one
// three-hour recording (180 KB transcript in 2,000 speaker turns, a long summary, 64 MB of audio),
// and a timer beating every 2 ms on its main thread records the longest gap between beats (the
// longest the screens were frozen) while the user: starts it and sees the panel, opens the
// three-hour recording, drags the overlay card for a second, changes four settings (context
// window, microphone, speaker labels, launch at login), exports the 64 MB audio file, and types a
// search. Aim: no gap over 50 ms, 100 ms for a screen's first frame.
//
// Needs a display and a sound server: the test services (source scripts/services.sh;
// start_test_services).
//
//   build-bench/bench/bench_AppMainThread

#include "App/AppDelegate.h"
#include "App/DependencyContainer.h"
#include "App/OverlayWindow.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Paths.h"
#include "Platform/SecretStore.h"
#include "Store/RecordingRepositoryType.h"
#include "Store/UserPreferencesRepositoryType.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "UI/Common/OverlayManager.h"
#include "support/BenchRecordings.h"
#include "support/MainThreadGapMeter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

using namespace velquin;

namespace {

constexpr int kRecordings = 2000;
constexpr qint64 kAudioBytes = 64ll * 1024 * 1024;
const QString kLongID = QStringLiteral("3B7F2C1E-0000-4000-8000-000000000003");

QTemporaryDir* g_folder = nullptr;
bench::MainThreadGapMeter* g_meter = nullptr;
AppDelegate* g_app = nullptr;

// Runs the event loop until `done` or `timeoutMs`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(5);
    }
    return true;
}

QQuickView* panelWindow()
{
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (auto* view = qobject_cast<QQuickView*>(window); view && view->title() == QStringLiteral("Velquin"))
            return view;
    return nullptr;
}

QObject* panelObject(const char* name)
{
    QQuickView* panel = panelWindow();
    return panel && panel->rootObject() ? panel->rootObject()->property(name).value<QObject*>() : nullptr;
}

// The store and files of a user of long standing, onboarded, launch at login off.
void prepare()
{
    qputenv("XDG_DATA_HOME", QFile::encodeName(g_folder->filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(g_folder->filePath(QStringLiteral("config"))));
    paths::ensureDirectory(paths::configDirectory());
    Defaults::standard().setBool(QStringLiteral("velquin.launchAtLogin"), false);
    Defaults::standard().flush();
    DependencyContainer::Options options;
    options.detection = false;
    DependencyContainer container(std::move(options));
    async::waitFor(container.userPreferencesRepository().updateOnboarded(true));
    const QString recordings = paths::dataDirectory() + QStringLiteral("/Recordings");
    paths::ensureDirectory(recordings);
    bench::addHourLongRecordings(container.recordingRepository(), kRecordings, recordings);

    // The three-hour meeting, the newest, with its audio.
    QRandomGenerator random(7);
    const QString audio = recordings + QLatin1Char('/') + kLongID + QStringLiteral("_1.caf");
    QFile file(audio);
    file.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, '\0');
    for (qint64 written = 0; written < kAudioBytes; written += block.size()) {
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        file.write(block);
    }
    file.close();
    const RecordingSpeakerSet set = bench::speakerSet(180, random);
    RecordingSpeakerStore::shared().save(set, kLongID);
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-4 * 3600);
    RecordingRepositoryType& repository = container.recordingRepository();
    async::waitFor(repository.createRecording(
        kLongID, start, QUrl::fromLocalFile(audio), std::nullopt, true, QStringLiteral("Quarterly planning")));
    async::waitFor(repository.updateEndDate(kLongID, start.addSecs(3 * 3600)));
    async::waitFor(repository.updateTranscription(kLongID, set.labeledText()));
    async::waitFor(repository.updateSummary(kLongID, bench::longSummary(random)));
    async::waitFor(repository.updateState(kLongID, RecordingProcessingState::completed));
}

// Reports the longest gap of the phase `run` and the phase's own time.
void phase(benchmark::State& state, const std::function<bool()>& run)
{
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        g_meter->reset();
        const bool finished = run();
        const double gap = g_meter->longestMilliseconds();
        if (!finished) {
            state.SkipWithError("the step did not finish");
            return;
        }
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        state.counters["longest_gap_ms"] = gap;
    }
}

void BM_StartToPanel(benchmark::State& state)
{
    double startMs = 0;
    phase(state, [&] {
        AppDelegate::Options options;
        QElapsedTimer clock;
        clock.start();
        g_app = new AppDelegate(options);
        if (!g_app->start())
            return false;
        startMs = double(clock.nsecsElapsed()) / 1e6;
        g_app->showPanel();
        if (!waitUntil([] { return panelWindow() && panelWindow()->isExposed() && panelObject("home"); }))
            return false;
        QTest::qWait(1500); // the list and the start-up work settle
        return true;
    });
    // The program's start() itself: the store and the tray icon (the rest follows in later turns).
    state.counters["start_call_ms"] = startMs;
}

void BM_OpenThreeHourRecording(benchmark::State& state)
{
    phase(state, [] {
        QObject* router = panelObject("router");
        QObject* summary = panelObject("summaryViewModel");
        if (!router || !summary)
            return false;
        QMetaObject::invokeMethod(router, "openRecording", Q_ARG(QString, kLongID));
        if (!waitUntil([&] {
                return summary->property("recordingID").toString() == kLongID
                    && !summary->property("isLoadingRecording").toBool();
            }))
            return false;
        QTest::qWait(1000);
        return true;
    });
}

// One second of dragging the meeting offer: a mouse move every 16 ms.
void BM_OverlayDrag(benchmark::State& state)
{
    QQmlEngine engine;
    OverlayManager overlay;
    OverlayWindow window(overlay, &engine, Defaults::standard());
    overlay.update(ActiveMeetingInfo { QStringLiteral("Zoom"), QStringLiteral("Weekly sync") }, false, 0, 0);
    if (!window.view() || !waitUntil([&] { return window.view()->isExposed(); }, 10000)) {
        state.SkipWithError("no overlay");
        return;
    }
    QTest::qWait(300);
    phase(state, [&] {
        const QPoint at(60, OverlayWindow::kHeight / 2);
        QTest::mousePress(window.view(), Qt::LeftButton, {}, at);
        for (int i = 0; i < 60; ++i) {
            QTest::mouseMove(window.view(), at + QPoint(i % 2 ? 4 : -4, 1));
            QTest::qWait(16);
        }
        QTest::mouseRelease(window.view(), Qt::LeftButton, {}, at);
        QTest::qWait(300);
        return true;
    });
}

void BM_FourSettingsChanges(benchmark::State& state)
{
    phase(state, [] {
        QObject* home = panelObject("home");
        QObject* whisper = panelObject("whisperModels");
        QObject* mlx = panelObject("mlxModels");
        QObject* general = panelObject("generalSettings");
        if (!home || !whisper || !mlx || !general)
            return false;
        QMetaObject::invokeMethod(mlx, "setContextOverride", Q_ARG(int, 16384));
        QTest::qWait(250);
        home->setProperty("isMicrophoneEnabled", !home->property("isMicrophoneEnabled").toBool());
        QTest::qWait(250);
        whisper->setProperty("diarizeSpeakers", !whisper->property("diarizeSpeakers").toBool());
        QTest::qWait(250);
        QMetaObject::invokeMethod(general, "setLaunchAtLogin", Q_ARG(bool, true));
        QTest::qWait(500);
        return true;
    });
}

void BM_Export64MB(benchmark::State& state)
{
    const QString target = g_folder->filePath(QStringLiteral("exported.caf"));
    phase(state, [&] {
        QObject* summary = panelObject("summaryViewModel");
        if (!summary || summary->property("recordingID").toString() != kLongID)
            return false;
        QFile::remove(target);
        QMetaObject::invokeMethod(summary, "exportTo", Q_ARG(QString, kLongID), Q_ARG(QString, target));
        if (!waitUntil([&] { return !summary->property("isExporting").toBool() && QFile::exists(target); }))
            return false;
        QTest::qWait(200);
        return QFileInfo(target).size() == kAudioBytes;
    });
}

// "budget" typed in the home screen's search, a key every 120 ms.
void BM_TypeSearch(benchmark::State& state)
{
    QObject* router = panelObject("router");
    QObject* home = panelObject("home");
    if (!router || !home) {
        state.SkipWithError("no panel");
        return;
    }
    QMetaObject::invokeMethod(router, "goHome");
    QTest::qWait(1000);
    phase(state, [&] {
        const QString word = QStringLiteral("budget");
        for (int length = 1; length <= word.size(); ++length) {
            home->setProperty("searchQuery", word.left(length));
            QTest::qWait(120);
        }
        QTest::qWait(1000);
        home->setProperty("searchQuery", QString());
        return true;
    });
}

} // namespace

BENCHMARK(BM_StartToPanel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenThreeHourRecording)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayDrag)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourSettingsChanges)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Export64MB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeSearch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fputs("bench_AppMainThread needs a display: source scripts/services.sh; start_test_services\n", stderr);
        return 1;
    }
    QApplication::setApplicationName(QStringLiteral("Velquin"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication app(argc, argv);
    QTemporaryDir folder;
    g_folder = &folder;
    QElapsedTimer clock;
    clock.start();
    prepare();
    std::fprintf(stderr, "Store of %d recordings and a three-hour one made in %.0f s\n", kRecordings + 1,
        double(clock.elapsed()) / 1000);
    bench::MainThreadGapMeter meter;
    g_meter = &meter;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_app) {
        g_app->requestQuit();
        waitUntil([] { return false; }, 3000);
        delete g_app;
    }
    Defaults::flushAll();
    return 0;
}
