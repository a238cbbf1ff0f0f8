#include "App/DependencyContainer.h"
#include "HttpTestPeer.h"
#include "Platform/Defaults.h"
#include "Platform/Paths.h"
#include "Platform/SecretStore.h"
#include "Processing/CloudProcessingService.h"
#include "Store/RecordingRepositoryType.h"
#include "Store/Records.h"
#include "Store/UserPreferencesRepositoryType.h"
#include "TestEnvironment.h"
#include "UI/Common/UpdaterManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRect>
#include <QtTest>

#include <csignal>

using namespace velquin;

namespace {

QProcessEnvironment programEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    return env;
}

QString run(const QString& program, const QStringList& args, int timeoutMs = 20000)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(timeoutMs);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Waits in real time (a busy machine's pace), polling `done`; its last answer.
template <typename Done> bool waitUntil(Done done, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired())
            return done();
        QTest::qWait(50);
    }
    return true;
}

bool requireDisplay()
{
    return !qEnvironmentVariableIsEmpty("VELQUIN_TEST_DISPLAY") && !qEnvironmentVariableIsEmpty("DISPLAY");
}

// A tray host on the test display for the life of the object.
struct Tray
{
    QProcess trayer;
    Tray()
    {
        trayer.start(QStringLiteral("trayer"),
            { "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                "--SetDockType", "true" });
        trayer.waitForStarted();
        // The tray host is there once its window is: a busy machine can take seconds, and a
        // program started before it opens its panel as an ordinary window instead.
        QVERIFY2(
            waitUntil(
                [&] {
                    return !run("xdotool",
                        { "search", "--all", "--pid", QString::number(trayer.processId()), "--name", "" })
                                .isEmpty();
                },
                60000),
            "timed out");
        QTest::qWait(200);
    }
    ~Tray()
    {
        trayer.terminate();
        trayer.waitForFinished(3000);
    }
};

QStringList visibleWindows(qint64 pid, const QString& name = QString())
{
    const QString found = run(
        "xdotool", { "search", "--all", "--pid", QString::number(pid), "--onlyvisible", "--name", name });
    return found.isEmpty() ? QStringList() : found.split('\n');
}

QRect geometry(const QString& window)
{
    QRect r;
    for (const QString& line : run("xdotool", { "getwindowgeometry", "--shell", window }).split('\n')) {
        const QString value = line.section('=', 1);
        if (line.startsWith("X="))
            r.moveLeft(value.toInt());
        else if (line.startsWith("Y="))
            r.moveTop(value.toInt());
        else if (line.startsWith("WIDTH="))
            r.setWidth(value.toInt());
        else if (line.startsWith("HEIGHT="))
            r.setHeight(value.toInt());
    }
    return r;
}

// The panel: the program's visible 560 x 540 window.
QString panelWindow(qint64 pid)
{
    for (const QString& w : visibleWindows(pid, "^Velquin$")) {
        if (geometry(w).size() == QSize(560, 540))
            return w;
    }
    return {};
}

// The icon the tray host shows for the program.
QString trayIcon(qint64 pid)
{
    for (const QString& w : visibleWindows(pid)) {
        const QRect r = geometry(w);
        if (r.width() > 4 && r.width() <= 64 && r.height() > 4 && r.height() <= 64)
            return w;
    }
    return {};
}

void clickOn(const QString& window, int button)
{
    const QRect r = geometry(window);
    run("xdotool",
        { "mousemove", "--sync", QString::number(r.center().x()), QString::number(r.center().y()) });
    run("xdotool", { "click", QString::number(button) });
}

// The stacking order, bottom first.
QStringList stacking()
{
    const QString line = run("xprop", { "-root", "_NET_CLIENT_LIST_STACKING" });
    QStringList ids;
    for (const QString& hex : line.section('#', 1).split(',', Qt::SkipEmptyParts))
        ids << QString::number(hex.trimmed().toULongLong(nullptr, 16));
    return ids;
}

QFileInfoList recordingFiles(const QString& pattern)
{
    return QDir(paths::dataDirectory() + "/Recordings").entryInfoList({ pattern }, QDir::Files);
}

DependencyContainer::Options storeOnly(Defaults& defaults)
{
    DependencyContainer::Options o;
    o.defaults = &defaults;
    o.detection = false;
    return o;
}

bool requireDisplayAndSound()
{
    return requireDisplay() && !qEnvironmentVariableIsEmpty("VELQUIN_TEST_SOUND_SERVER");
}

// Starts the program as at login (its panel closed); the icon it shows in the tray, or nothing.
// With `log`, what the program logs is kept there as well as passed on.
QString startAtLogin(QProcess& program, QByteArray* log = nullptr)
{
    program.setProcessEnvironment(programEnvironment());
    if (log) {
        QObject::connect(&program, &QProcess::readyReadStandardError, &program, [&program, log] {
            const QByteArray chunk = program.readAllStandardError();
            *log += chunk;
            std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
        });
    } else {
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    program.start(QStringLiteral(VELQUIN_PROGRAM), { "--login" });
    if (!program.waitForStarted())
        return {};
    QString icon;
    waitUntil([&] { return !(icon = trayIcon(program.processId())).isEmpty(); }, 60000);
    return icon;
}

// A click on the icon; the panel it opens, or nothing.
QString openPanel(const QString& icon, qint64 pid)
{
    clickOn(icon, 1);
    QString panel;
    waitUntil([&] { return !(panel = panelWindow(pid)).isEmpty(); }, 60000);
    return panel;
}

// Space on the panel's focused control.
void pressSpaceIn(const QString& panel)
{
    run("xdotool", { "windowactivate", "--sync", panel });
    run("xdotool", { "key", "space" });
}

// True once one recording is being written with a second of audio in it.
bool recordingRuns()
{
    return waitUntil(
        [&] {
            const QFileInfoList partial = recordingFiles("*.partial.caf");
            return partial.size() == 1 && partial.first().size() > 32000;
        },
        60000);
}

// The desktop's notification server, played by the test on the session bus the program uses.
class NotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList summaries;

public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString&,
        const QStringList&, const QVariantMap&, int)
    {
        summaries << summary;
        return uint(summaries.size() + 70);
    }

public:
    void invoke(uint id, const QString& action)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        signal << id << action;
        QDBusConnection::sessionBus().send(signal);
    }
};

} // namespace

class TestShellProgram : public QObject
{
    Q_OBJECT

private slots:
    void withoutADisplayItSaysSoAndTouchesNothing()
    {
        test::TestEnvironment env;
        QProcess p;
        QProcessEnvironment e = programEnvironment();
        e.remove("DISPLAY");
        e.remove("WAYLAND_DISPLAY");
        p.setProcessEnvironment(e);
        p.start(QStringLiteral(VELQUIN_PROGRAM), {});
        QVERIFY(p.waitForFinished(30000));
        QVERIFY(p.exitCode() != 0);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(err.count('\n'), 1);
        QVERIFY2(err.contains("no display"), qPrintable(err));
        QVERIFY(!QDir(paths::dataDirectory()).exists());
        QVERIFY(!QDir(paths::configDirectory()).exists());
    }

    void unreadableStoreStopsTheProgramAndIsKept()
    {
        test::TestEnvironment env;
        QVERIFY(paths::ensureDirectory(paths::dataDirectory()));
        const QString path = paths::dataDirectory() + "/VelquinDataModel.sqlite";
        const QByteArray garbage = QByteArray("not a store at all, but the user's bytes\n").repeated(100);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(garbage);
        }
        QProcess p;
        QProcessEnvironment e = programEnvironment();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(e);
        p.start(QStringLiteral(VELQUIN_PROGRAM), {});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 1);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains("Failed to load Core Data stack: file is not a database"), qPrintable(err));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), garbage);
    }

    // In the tray: a second start opens the first one's panel and ends; SIGTERM from the session
    // takes the quit path.
    void secondStartHandsOverAndSigtermQuits()
    {
        if (!requireDisplay())
            QFAIL("needs the test display (source scripts/services.sh; start_test_services)");
        test::TestEnvironment env;
        Tray tray;
        QProcess first;
        first.setProcessEnvironment(programEnvironment());
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QStringLiteral(VELQUIN_PROGRAM), {});
        QVERIFY(first.waitForStarted());

        // Its panel opens at start (not a launch at login).
        QString panel;
        QVERIFY2(waitUntil(
                     [&] {
                         return !(
                             panel = run("xdotool", { "search", "--onlyvisible", "--name", "^Velquin$" }))
                                     .isEmpty();
                     },
                     60000),
            "timed out");
        panel = panel.split('\n').first();

        // The panel closed, a second start hands over, and the panel is open again.
        run("xdotool", { "windowunmap", panel });
        QVERIFY2(
            waitUntil(
                [&] {
                    return run("xdotool", { "search", "--onlyvisible", "--name", "^Velquin$" }).isEmpty();
                },
                10000),
            "timed out");
        QProcess second;
        second.setProcessEnvironment(programEnvironment());
        second.start(QStringLiteral(VELQUIN_PROGRAM), {});
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(
            waitUntil(
                [&] {
                    return !run("xdotool", { "search", "--onlyvisible", "--name", "^Velquin$" }).isEmpty();
                },
                20000),
            "timed out");
        QCOMPARE(first.state(), QProcess::Running);

        // The session ends it: the quit path runs and the program ends normally.
        ::kill(pid_t(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(120000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
    }

    // A launch at login leaves the panel closed; a click on the icon opens it next to the icon;
    // "Quit Velquin" in the icon's menu ends the program.
    void trayIconOpensThePanelAndItsMenuQuits()
    {
        if (!requireDisplay())
            QFAIL("needs the test display (source scripts/services.sh; start_test_services)");
        test::TestEnvironment env;
        Tray tray;
        QProcess program;
        const QString icon = startAtLogin(program);
        QVERIFY2(!icon.isEmpty(), "no tray icon");
        QVERIFY(panelWindow(program.processId()).isEmpty());

        const QString panel = openPanel(icon, program.processId());
        QVERIFY2(!panel.isEmpty(), "no panel");
        const QRect iconRect = geometry(icon);
        const QRect panelRect = geometry(panel);
        QVERIFY2(panelRect.top() >= iconRect.bottom() && panelRect.top() <= iconRect.bottom() + 40,
            qPrintable(QString("icon %1,%2 panel %3,%4")
                           .arg(iconRect.x())
                           .arg(iconRect.y())
                           .arg(panelRect.x())
                           .arg(panelRect.y())));
        QVERIFY(panelRect.left() <= iconRect.center().x() && iconRect.center().x() <= panelRect.right());

        // A second click on the icon closes the panel, and it stays closed (the click that takes
        // the focus from the panel is not read as a new "open").
        clickOn(icon, 1);
        QVERIFY2(waitUntil([&] { return panelWindow(program.processId()).isEmpty(); }, 20000), "still open");
        QTest::qWait(1000);
        QVERIFY(panelWindow(program.processId()).isEmpty());
        clickOn(icon, 1);
        QVERIFY2(
            waitUntil([&] { return !panelWindow(program.processId()).isEmpty(); }, 20000), "not reopened");

        clickOn(icon, 3);
        QTest::qWait(500); // the menu pops up under the pointer
        run("xdotool", { "key", "Down", "Return" });
        QVERIFY(program.waitForFinished(120000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }

    // The notice of a newer version, clicked in the desktop's notification list, opens the panel of
    // a program started at login.
    void anAnsweredNoticeOpensThePanel()
    {
        if (!requireDisplay())
            QFAIL("needs the test display (source scripts/services.sh; start_test_services)");
        test::TestEnvironment env;
        test::HttpTestPeer feed;
        feed.server().Get("/feed.json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(
                "{\"version\": \"99.0\", \"url\": \"https://example.org/velquin\"}", "application/json");
        });
        {
            Defaults defaults(paths::configDirectory() + "/defaults.json");
            defaults.setString(UpdaterManager::kFeedURLKey, feed.baseUrl() + "/feed.json");
        }
        NotificationServer server;
        auto bus = QDBusConnection::sessionBus();
        QVERIFY(
            bus.registerObject("/org/freedesktop/Notifications", &server, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.Notifications"));

        Tray tray;
        QProcess program;
        QVERIFY2(!startAtLogin(program).isEmpty(), "no tray icon");
        QVERIFY(panelWindow(program.processId()).isEmpty());
        // The first automatic check comes a few seconds after the start.
        QVERIFY2(waitUntil([&] { return !server.summaries.isEmpty(); }, 90000), "no notice");
        QCOMPARE(server.summaries.first(), QStringLiteral("Velquin 99.0 is available"));
        QTest::qWait(500);
        QVERIFY(panelWindow(program.processId()).isEmpty());
        server.invoke(71, QStringLiteral("default"));
        QVERIFY2(waitUntil([&] { return !panelWindow(program.processId()).isEmpty(); }, 30000), "no panel");

        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(120000));
        bus.unregisterService("org.freedesktop.Notifications");
        bus.unregisterObject("/org/freedesktop/Notifications");
    }

    // The first start: the panel shows onboarding; the keyboard continues, changes a setting in the
    // settings, starts and stops a recording from the home screen and opens it from the list.
    // The choices are stored and the recording kept as a final file.
    void firstStartOnboardsThenRecordsFromTheKeyboard()
    {
        if (!requireDisplayAndSound())
            QFAIL(
                "needs the test display and sound server (source scripts/services.sh; start_test_services)");
        test::TestEnvironment env;
        {
            // A relay the settings name (nothing listens there): the cloud switch can be turned on.
            Defaults defaults(paths::configDirectory() + "/defaults.json");
            defaults.setString(CloudProcessingService::kRelayURLKey, QStringLiteral("https://127.0.0.1:9/"));
        }
        Tray tray;
        QProcess program;
        // Its log is read (and passed on): the recording screen says which recording it shows.
        QByteArray programLog;
        const QString icon = startAtLogin(program, &programLog);
        QVERIFY2(!icon.isEmpty(), "no tray icon");
        const qint64 pid = program.processId();
        const QString panel = openPanel(icon, pid);
        QVERIFY2(!panel.isEmpty(), "no panel");
        QTest::qWait(500); // the onboarding screen reads the permissions
        pressSpaceIn(panel); // Continue

        // The gear opens the settings (before any recording, whose processing failure here would
        // cover the header with its message); from the keyboard, the Cloud tab's switch is turned
        // on and stored.
        QTest::qWait(1000);
        run("xdotool", { "windowactivate", "--sync", panel });
        run("xdotool", { "mousemove", "--window", panel, "463", "28" });
        run("xdotool", { "click", "1" });
        QTest::qWait(1000);
        for (int i = 0; i < 4; ++i)
            run("xdotool", { "key", "Tab" });
        run("xdotool", { "key", "space" }); // the Cloud tab
        QTest::qWait(500);
        for (int i = 0; i < 3; ++i)
            run("xdotool", { "key", "Tab" });
        run("xdotool", { "key", "space" }); // "Use cloud for processing"
        Defaults stored(paths::configDirectory() + "/defaults.json");
        QVERIFY2(waitUntil(
                     [&] {
                         stored.reload();
                         return stored.boolValue("velquin.cloud.useCloud") == std::optional<bool>(true);
                     },
                     20000),
            "the settings did not store the cloud switch");
        run("xdotool", { "key", "Escape" }); // back home

        // Home: the record button has the keyboard.
        QTest::qWait(1000);
        pressSpaceIn(panel);
        QVERIFY2(recordingRuns(), "no recording started");
        pressSpaceIn(panel); // Stop Recording
        QVERIFY2(waitUntil(
                     [&] {
                         return recordingFiles("*.partial.caf").isEmpty()
                             && recordingFiles("*.caf").size() == 1;
                     },
                     60000),
            "recording not stopped");

        // The recording in the list opens its screen: from the search field down into the list.
        run("xdotool", { "windowactivate", "--sync", panel });
        run("xdotool", { "key", "Tab", "Tab", "Down", "space" });
        QVERIFY2(waitUntil([&] { return programLog.contains("Showing recording"); }, 20000),
            "the recording's screen did not open");

        ::kill(pid_t(pid), SIGTERM);
        QVERIFY(program.waitForFinished(120000));
        QCOMPARE(program.exitCode(), 0);
        Defaults defaults(paths::configDirectory() + "/defaults.json");
        DependencyContainer store(storeOnly(defaults));
        QVERIFY(test::await(store.userPreferencesRepository().fetchPreferences()).onboarded);
        const auto rows = test::await(store.recordingRepository().fetchAllRecordings());
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows.front().state != RecordingProcessingState::recording);
        QCOMPARE(rows.front().recordingURL.toLocalFile(), recordingFiles("*.caf").first().absoluteFilePath());
        QVERIFY(QFileInfo(rows.front().recordingURL.toLocalFile()).size() > 0);
    }

    // Quitting while a recording runs (the session ending it, or the tray menu) stops it through
    // its normal stop: a final file and a row in "recorded", no partial file. Meanwhile the
    // overlay floats above another program's window without taking the focus.
    void quittingMidRecordingKeepsTheRecording_data()
    {
        QTest::addColumn<bool>("viaMenu");
        QTest::newRow("session ends it") << false;
        QTest::newRow("tray menu") << true;
    }
    void quittingMidRecordingKeepsTheRecording()
    {
        QFETCH(bool, viaMenu);
        if (!requireDisplayAndSound())
            QFAIL(
                "needs the test display and sound server (source scripts/services.sh; start_test_services)");
        test::TestEnvironment env;
        {
            Defaults defaults(paths::configDirectory() + "/defaults.json");
            DependencyContainer store(storeOnly(defaults));
            test::await(store.userPreferencesRepository().updateOnboarded(true));
        }
        Tray tray;
        QProcess program;
        // Started as at login, so the panel opens from a click on the icon and has the focus
        // (a panel open at start closes when another window on the display takes the focus).
        const QString icon = startAtLogin(program);
        QVERIFY2(!icon.isEmpty(), "no tray icon");
        const qint64 pid = program.processId();

        // The home screen opens with its record button focused: the keyboard starts a recording.
        const QString panel = openPanel(icon, pid);
        QVERIFY2(!panel.isEmpty(), "no panel");
        pressSpaceIn(panel);
        QVERIFY2(recordingRuns(), "no recording started");

        // The overlay shows the recording, above another program's window, and never takes the focus.
        QString overlay;
        QVERIFY2(waitUntil(
                     [&] { return !(overlay = visibleWindows(pid, "^Velquin overlay$").value(0)).isEmpty(); },
                     20000),
            "timed out");
        const QRect card = geometry(overlay);
        QCOMPARE(card.size(), QSize(274, 42));
        QProcess other;
        other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        other.start("xmessage",
            { "-geometry", QString("700x300+%1+0").arg(std::max(0, card.x() - 200)), "-name", "other-program",
                "Another program's window" });
        QVERIFY(other.waitForStarted());
        QString otherWindow;
        QVERIFY2(waitUntil(
                     [&] {
                         return other.state() != QProcess::Running
                             || !(otherWindow = run("xdotool",
                                      { "search", "--onlyvisible", "--classname", "other-program" })
                                                    .split('\n')
                                                    .first())
                                     .isEmpty();
                     },
                     60000),
            "timed out"); // a busy machine can take a while to start it
        QVERIFY2(!otherWindow.isEmpty(), "xmessage ended without showing its window");
        run("xdotool", { "windowactivate", "--sync", otherWindow });
        QVERIFY(waitUntil([&] { return (run("xdotool", { "getactivewindow" })) == (otherWindow); }, 10000));
        QCOMPARE(run("xdotool", { "getactivewindow" }), otherWindow);
        QVERIFY(geometry(otherWindow).intersects(card));
        const QStringList order = stacking();
        QVERIFY2(order.indexOf(overlay) > order.indexOf(otherWindow), qPrintable(order.join(' ')));
        clickOn(overlay, 1); // a click on the card (not a button) leaves the other program in front
        QTest::qWait(300);
        QCOMPARE(run("xdotool", { "getactivewindow" }), otherWindow);
        other.kill();
        other.waitForFinished();

        if (viaMenu) {
            clickOn(icon, 3);
            QTest::qWait(500);
            run("xdotool", { "key", "Down", "Return" });
        } else {
            ::kill(pid_t(pid), SIGTERM);
        }
        QVERIFY(program.waitForFinished(120000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        QCOMPARE(recordingFiles("*.partial.caf").size(), 0);
        const QFileInfoList finals = recordingFiles("*.caf");
        QCOMPARE(finals.size(), 1);
        QVERIFY(finals.first().size() > 0);
        Defaults defaults(paths::configDirectory() + "/defaults.json");
        DependencyContainer store(storeOnly(defaults));
        const QList<RecordingInfo> rows = test::await(store.recordingRepository().fetchAllRecordings());
        QCOMPARE(rows.size(), 1);
        // Stopped and kept: "recorded", or, when the queue took the recording up before the quit,
        // the failure this machine without a transcription model gives (retryable, audio kept).
        const RecordingProcessingState state = rows.first().state;
        QVERIFY2(state == RecordingProcessingState::recorded
                || state == RecordingProcessingState::transcriptionFailed,
            qPrintable(QString::number(int(state))));
        QCOMPARE(rows.first().recordingURL.toLocalFile(), finals.first().absoluteFilePath());
        QVERIFY(rows.first().endDate.has_value());
    }
};

QTEST_GUILESS_MAIN(TestShellProgram)
#include "TestShellProgram.moc"
