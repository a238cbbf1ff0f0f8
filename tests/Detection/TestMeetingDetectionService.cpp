#include "Detection/AudioProcessController.h"
#include "Detection/AudioProcessDiscovery.h"
#include "Detection/MeetingDetectionService.h"
#include "Detection/ShareableContent.h"
#include "Platform/Error.h"

#include "LogCapture.h"
#include "TestEnvironment.h"

#include <QMutex>
#include <QSemaphore>
#include <QtTest>

#include <atomic>

using namespace velquin;

namespace {

class FakeActivity : public AudioCaptureActivityProviding
{
public:
    QSet<QString> bundleIDsCapturingAudio() override
    {
        ++asked;
        return capturing;
    }
    QSet<QString> capturing;
    std::atomic<int> asked { 0 };
};

class FakeContent : public ShareableContentProviding
{
public:
    std::vector<ContentWindow> currentWindows() override
    {
        if (gated)
            gate.acquire();
        ++reads;
        if (denied)
            throw Error(QStringLiteral("Window titles cannot be read: there is no X11 display."));
        return windows;
    }
    void set(std::initializer_list<std::pair<const char*, const char*>> titledOwners)
    {
        windows.clear();
        for (const auto& [title, owner] : titledOwners)
            windows.emplace_back(
                QString::fromUtf8(title), owner ? std::optional<QString>(owner) : std::nullopt);
    }
    std::vector<ContentWindow> windows;
    std::atomic<bool> denied { false };
    // When set, a read waits until the test releases the gate.
    bool gated = false;
    QSemaphore gate;
    std::atomic<int> reads { 0 };
};

class FakeController : public AudioProcessControllerType
{
public:
    const QList<AudioProcess>& processes() const override { return list; }
    const QList<AudioProcessGroup>& processGroups() const override { return groups; }
    const QList<AudioProcess>& meetingApps() const override { return list; }
    void activate() override { ++activations; }
    QList<AudioProcess> list;
    QList<AudioProcessGroup> groups;
    int activations = 0;
};

AudioProcess process(std::int32_t pid, const QString& name, const char* bundleID, bool active = true,
    AudioProcess::Kind kind = AudioProcess::Kind::app)
{
    AudioProcess p;
    p.id = pid;
    p.kind = kind;
    p.name = name;
    p.audioActive = active;
    if (bundleID)
        p.bundleID = QString::fromLatin1(bundleID);
    p.objectID = quint32(pid);
    return p;
}

// A service over fakes, with a clock the test moves.
struct Fixture
{
    Fixture()
        : activity(std::make_shared<FakeActivity>())
        , content(std::make_shared<FakeContent>())
        , service(&controller, nullptr, activity, content)
    {
        service.now = [this] { return clock; };
        service.subscribeMeetingState(&context, [this](const MeetingState& s) { states.append(s); });
    }
    QDateTime clock = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC);
    std::shared_ptr<FakeActivity> activity;
    std::shared_ptr<FakeContent> content;
    FakeController controller;
    MeetingDetectionService service;
    QObject context;
    QList<MeetingState> states;
};

} // namespace

class TestMeetingDetectionService : public QObject
{
    Q_OBJECT

private slots:
    void meetingStartsAndEnds();
    void steadyStateReadsWindowsAtMostEveryFiveSeconds();
    void capturingBrowserMakesEveryBrowsersWindowsEligible();
    void firstDetectorWinsOnEqualConfidence();
    void unreadableWindowsMeanNoPermission();
    void stopMonitoringEndsTheMeetingButKeepsTheApp();
    void loopRunsUntilStopped();
    void passInFlightWhenStoppedPublishesNothing();
    void processListOrderAndGroups();
    void controllerPublishesOnlyRealChanges();
};

void TestMeetingDetectionService::meetingStartsAndEnds()
{
    Fixture f;
    f.controller.list = { process(10, "Firefox", "org.mozilla.firefox"), process(20, "Zoom", "us.zoom.xos") };
    f.content->set(
        { { "Zoom", "us.zoom.xos" }, { "Zoom Meeting", "us.zoom.xos" }, { "Inbox", "org.mozilla.firefox" } });
    QCOMPARE(f.states.size(), 1); // the current state at once
    QVERIFY(!f.states.first().isActive);

    f.activity->capturing = { "us.zoom.xos" };
    test::LogCapture log;
    test::await(f.service.checkForMeetings());
    QVERIFY(f.service.isMeetingActive());
    QVERIFY(f.service.hasPermission());
    QCOMPARE(f.service.activeMeetingInfo()->appName, QStringLiteral("Zoom"));
    QCOMPARE(f.service.activeMeetingInfo()->title, QStringLiteral("Zoom Meeting"));
    QCOMPARE(f.service.activeMeetingInfo()->confidence, MeetingConfidence::high);
    QCOMPARE(f.service.detectedMeetingApp()->id, 20);
    QVERIFY(
        log.contains(QStringLiteral("[MeetingDetection] MATCH: [Zoom] \"Zoom Meeting\" confidence=high")));
    QCOMPARE(f.states.size(), 2);
    QVERIFY(f.states.last().isActive);
    QCOMPARE(f.states.last().detectedApp->name, QStringLiteral("Zoom"));

    // Capture stops: the next pass ends the meeting, published once.
    f.activity->capturing = {};
    test::await(f.service.checkForMeetings());
    QVERIFY(!f.service.isMeetingActive());
    QCOMPARE(f.service.activeMeetingInfo(), std::nullopt);
    QCOMPARE(f.service.detectedMeetingApp(), std::nullopt);
    QCOMPARE(f.states.size(), 3);
    QVERIFY(!f.states.last().isActive);
    test::await(f.service.checkForMeetings());
    QCOMPARE(f.states.size(), 3);
}

void TestMeetingDetectionService::steadyStateReadsWindowsAtMostEveryFiveSeconds()
{
    Fixture f;
    f.activity->capturing = { "com.microsoft.teams2" };
    f.content->set({ { "Weekly sync | Microsoft Teams", "com.microsoft.teams2" } });
    test::await(f.service.checkForMeetings());
    QCOMPARE(f.content->reads, 1);
    QCOMPARE(f.service.activeMeetingInfo()->title, QStringLiteral("Weekly sync | Microsoft Teams"));

    f.content->set({ { "Retro | Microsoft Teams", "com.microsoft.teams2" } });
    f.clock = f.clock.addMSecs(4900);
    test::await(f.service.checkForMeetings());
    QCOMPARE(f.content->reads, 1); // within 5 s of the last read: nothing changes
    QCOMPARE(f.service.activeMeetingInfo()->title, QStringLiteral("Weekly sync | Microsoft Teams"));

    f.clock = f.clock.addMSecs(200);
    test::await(f.service.checkForMeetings());
    QCOMPARE(f.content->reads, 2);
    QCOMPARE(f.service.activeMeetingInfo()->title, QStringLiteral("Retro | Microsoft Teams"));
    QCOMPARE(f.states.size(), 3); // inactive, first title, new title

    // The same meeting read again is not a new state.
    f.clock = f.clock.addSecs(6);
    test::await(f.service.checkForMeetings());
    QCOMPARE(f.content->reads, 3);
    QCOMPARE(f.states.size(), 3);
}

void TestMeetingDetectionService::capturingBrowserMakesEveryBrowsersWindowsEligible()
{
    // Chromium records; the meeting tab is in Firefox, which does not. Every browser's windows are
    // given to the browser detector, so the meeting is still found.
    Fixture f;
    f.activity->capturing = { "com.google.Chrome" };
    f.content->set({ { "New Tab - Chromium", "com.google.Chrome" },
        { "Google Meet - Mozilla Firefox", "org.mozilla.firefox" }, { "Webex notes", nullptr } });
    test::await(f.service.checkForMeetings());
    QVERIFY(f.service.isMeetingActive());
    QCOMPARE(f.service.activeMeetingInfo()->appName, QStringLiteral("Google Meet"));
    QCOMPARE(f.service.activeMeetingInfo()->title, QStringLiteral("Google Meet - Mozilla Firefox"));

    // A browser that records without a meeting page is no meeting.
    f.content->set(
        { { "Meet - abc-defg-hij - Chromium", "com.google.Chrome" }, { "Radio", "com.google.Chrome" } });
    f.clock = f.clock.addSecs(10);
    test::await(f.service.checkForMeetings());
    QVERIFY(!f.service.isMeetingActive());
}

void TestMeetingDetectionService::firstDetectorWinsOnEqualConfidence()
{
    Fixture f;
    f.activity->capturing
        = { "com.google.Chrome", "com.microsoft.teams", "com.hnc.Discord", "org.example.other" };
    f.content->set(
        { { "meet.google.com", "com.google.Chrome" }, { "Chat | Microsoft Teams", "com.microsoft.teams" } });
    test::await(f.service.checkForMeetings());
    QCOMPARE(f.service.activeMeetingInfo()->appName, QStringLiteral("Microsoft Teams"));
    QCOMPARE(f.service.activeMeetingInfo()->title, QStringLiteral("Microsoft Teams meeting"));

    // Only an application outside every detector: no candidate, no window read.
    Fixture g;
    g.activity->capturing = { "org.example.other" };
    test::await(g.service.checkForMeetings());
    QCOMPARE(g.content->reads, 0);
    QVERIFY(!g.service.isMeetingActive());

    // The generic detector names the application and takes the name from its table.
    g.activity->capturing = { "com.hnc.Discord" };
    test::await(g.service.checkForMeetings());
    QCOMPARE(g.service.activeMeetingInfo()->appName, QStringLiteral("Discord"));
    QCOMPARE(g.service.activeMeetingInfo()->title, QStringLiteral("Discord meeting"));
}

void TestMeetingDetectionService::unreadableWindowsMeanNoPermission()
{
    Fixture f;
    f.activity->capturing = { "us.zoom.xos" };
    f.content->denied = true;
    test::LogCapture log;
    test::await(f.service.checkForMeetings());
    QVERIFY(!f.service.hasPermission());
    QVERIFY(!f.service.isMeetingActive());
    QVERIFY(log.contains(QStringLiteral("Failed to check for meetings: Window titles cannot be read")));

    // A meeting already published stays as it was while the list cannot be read.
    f.content->denied = false;
    f.content->set({ { "Zoom Meeting", "us.zoom.xos" } });
    test::await(f.service.checkForMeetings());
    QVERIFY(f.service.isMeetingActive());
    f.content->denied = true;
    f.clock = f.clock.addSecs(6);
    test::await(f.service.checkForMeetings());
    QVERIFY(!f.service.hasPermission());
    QVERIFY(f.service.isMeetingActive());
}

void TestMeetingDetectionService::stopMonitoringEndsTheMeetingButKeepsTheApp()
{
    Fixture f;
    f.controller.list = { process(20, "Zoom", "us.zoom.xos") };
    f.activity->capturing = { "us.zoom.xos" };
    test::await(f.service.checkForMeetings());
    QVERIFY(f.service.isMeetingActive());
    QCOMPARE(f.service.activeMeetingInfo()->title, QStringLiteral("Zoom meeting"));
    f.service.stopMonitoring();
    QVERIFY(!f.service.isMeetingActive());
    QCOMPARE(f.service.activeMeetingInfo(), std::nullopt);
    QCOMPARE(f.service.detectedMeetingApp()->id, 20);
    QCOMPARE(f.states.size(), 3);
    QVERIFY(!f.states.last().isActive);
}

void TestMeetingDetectionService::loopRunsUntilStopped()
{
    Fixture f;
    f.service.idleCheckInterval = 0.02;
    f.service.activeCheckInterval = 0.01;
    QSignalSpy monitoring(&f.service, &MeetingDetectionService::isMonitoringChanged);
    f.service.startMonitoring();
    f.service.startMonitoring(); // harmless
    QCOMPARE(monitoring.size(), 1);
    QVERIFY(f.service.isMonitoring());
    QTRY_VERIFY_WITH_TIMEOUT(f.activity->asked >= 3, 5000);

    f.activity->capturing = { "us.zoom.xos" };
    QTRY_VERIFY_WITH_TIMEOUT(f.service.isMeetingActive(), 5000);
    const int asked = f.activity->asked;
    f.service.stopMonitoring();
    QVERIFY(!f.service.isMonitoring());
    // A pass already under way may still ask once (however late a busy machine runs it); a loop
    // still going would ask every 10 ms.
    QTest::qWait(300);
    QVERIFY2(f.activity->asked <= asked + 1, qPrintable(QString::number(f.activity->asked - asked)));
}

void TestMeetingDetectionService::passInFlightWhenStoppedPublishesNothing()
{
    // Monitoring stops while a pass waits for the sound server or the window list (held back here until
    // the stop): its late answer must not bring a meeting back.
    Fixture f;
    f.activity->capturing = { "us.zoom.xos" };
    f.content->set({ { "Zoom Meeting", "us.zoom.xos" } });
    f.content->gated = true;
    f.service.startMonitoring();
    f.service.stopMonitoring();
    QCoro::Task<void> pass = f.service.checkForMeetings();
    f.service.stopMonitoring(); // the pass above is now out of date
    f.content->gate.release();
    test::await(std::move(pass));
    QVERIFY(!f.service.isMeetingActive());
    QTest::qWait(50);
    QVERIFY(!f.service.isMeetingActive());
    QCOMPARE(f.states.size(), 1);
}

void TestMeetingDetectionService::processListOrderAndGroups()
{
    QList<AudioProcess> list { process(3, "Finder", "com.apple.finder", false),
        process(2, "Safari", "com.apple.Safari"), process(1, "Zoom", "us.zoom.xos", false),
        process(5, "Chrome 10", nullptr, true, AudioProcess::Kind::process),
        process(4, "Chrome 9", nullptr, true, AudioProcess::Kind::process) };
    std::stable_sort(list.begin(), list.end(), processOrdering);
    QStringList names;
    for (const AudioProcess& p : list)
        names.append(p.name);
    QCOMPARE(names, QStringList({ "Zoom", "Chrome 9", "Chrome 10", "Safari", "Finder" }));

    const QList<AudioProcessGroup> groups = makeProcessGroups(list);
    QCOMPARE(groups.size(), 2);
    QCOMPARE(groups[0].title, QStringLiteral("Apps"));
    QCOMPARE(groups[0].processes.size(), 3);
    QCOMPARE(groups[1].id, QStringLiteral("process"));
    QCOMPARE(groups[1].processes.first().name, QStringLiteral("Chrome 9"));

    QCOMPARE(makeProcessGroups({ process(4, "x", nullptr, true, AudioProcess::Kind::process) }).size(), 1);
    QVERIFY(makeProcessGroups({}).isEmpty());
    QCOMPARE(meetingAppBundleIDs().size(), 11);
}

namespace {

class ScriptedDetection : public AudioProcessDetectionServiceType
{
public:
    // Called on a worker thread when the controller reloads in the background.
    QList<AudioProcess> readProcesses(const QList<RunningApplication>& apps) override
    {
        QMutexLocker lock(&mutex);
        inputs.append(apps);
        if (fail)
            throw Error(QStringLiteral("The sound server is not running."));
        return answer;
    }
    qsizetype reads()
    {
        QMutexLocker lock(&mutex);
        return inputs.size();
    }
    QList<RunningApplication> lastInput()
    {
        QMutexLocker lock(&mutex);
        return inputs.last();
    }
    void setFail(bool value)
    {
        QMutexLocker lock(&mutex);
        fail = value;
    }
    QList<AudioProcess> answer;

private:
    QMutex mutex;
    QList<QList<RunningApplication>> inputs;
    bool fail = false;
};

class ScriptedApplications : public RunningApplicationsSource
{
public:
    QList<RunningApplication> current() override
    {
        if (QThread::currentThread() != thread())
            readOffItsThread = true;
        return apps;
    }
    QList<RunningApplication> apps;
    std::atomic<bool> readOffItsThread { false };
};

} // namespace

void TestMeetingDetectionService::controllerPublishesOnlyRealChanges()
{
    auto detection = std::make_shared<ScriptedDetection>();
    ScriptedApplications source;
    source.apps
        = { { 7, "Zoom", "Zoom", {}, {} }, { qint32(QCoreApplication::applicationPid()), "Us", "", {}, {} } };
    detection->answer = { process(7, "Zoom", "us.zoom.xos", false),
        process(8, "Slack", "com.tinyspeck.slackmacgap", true) };
    AudioProcessController controller(detection, &source);
    QSignalSpy processes(&controller, &AudioProcessController::processesChanged);
    QSignalSpy groups(&controller, &AudioProcessController::processGroupsChanged);

    controller.activate();
    QCOMPARE(controller.processes().size(), 2);
    // Our own process never reaches the detection service.
    QCOMPARE(detection->lastInput().size(), 1);
    QCOMPARE(detection->lastInput().first().processIdentifier, 7);
    // Zoom is not running audio: listed, but not a meeting app now.
    QCOMPARE(controller.meetingApps().size(), 1);
    QCOMPARE(controller.meetingApps().first().name, QStringLiteral("Slack"));
    QCOMPARE(controller.processGroups().size(), 1);

    // A change that leaves the list as it was: assigned again, the derived lists untouched.
    emit source.changed();
    QTRY_COMPARE_WITH_TIMEOUT(processes.size(), 2, 5000);
    QCOMPARE(groups.size(), 1);

    // A failed read keeps everything.
    detection->setFail(true);
    test::LogCapture log;
    emit source.changed();
    QTRY_VERIFY_WITH_TIMEOUT(
        log.contains(QStringLiteral("Error reading process list: The sound server is not running.")), 5000);
    QCOMPARE(controller.processes().size(), 2);
    QCOMPARE(processes.size(), 2);

    // Activated twice: every change is read twice, with the same result; reads never overlap.
    detection->setFail(false);
    controller.activate();
    const qsizetype before = detection->reads();
    emit source.changed();
    QTRY_COMPARE_WITH_TIMEOUT(detection->reads(), before + 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(processes.size(), 5, 5000);
    QCOMPARE(groups.size(), 1);
    // The source lives on the main thread: the worker never reaches into it.
    QVERIFY(!source.readOffItsThread);

    // A source gone while a read is under way takes nothing with it.
    auto passing = std::make_unique<ScriptedApplications>();
    passing->apps = { { 9, "Teams", "Teams", {}, {} } };
    AudioProcessController second(detection, passing.get());
    QSignalSpy secondProcesses(&second, &AudioProcessController::processesChanged);
    second.scheduleReload();
    passing.reset();
    QTRY_COMPARE_WITH_TIMEOUT(secondProcesses.size(), 1, 5000);
    QCOMPARE(detection->lastInput().size(), 1);
    QCOMPARE(detection->lastInput().first().processIdentifier, 9);
}

QTEST_GUILESS_MAIN(TestMeetingDetectionService)
#include "TestMeetingDetectionService.moc"
