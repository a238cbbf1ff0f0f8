// Meeting detection against the real pieces: windows on the test X display and capture streams on the
// test sound server, owned by stand-in programs.
#include "Detection/AudioProcessController.h"
#include "Detection/AudioProcessDiscovery.h"
#include "Detection/MeetingDetectionService.h"
#include "Detection/ShareableContent.h"
#include "Platform/Async.h"
#include "Platform/PermissionsHelper.h"
#include "Platform/SoundServer.h"

#include "SoundTestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace velquin;

namespace {

// A stand-in program started through a link with the program's name.
class MeetingProgram
{
public:
    MeetingProgram(const QString& folder, const QString& programName, const QString& title)
    {
        const QString link = folder + u'/' + programName;
        QFile::link(QStringLiteral(MEETING_CHILD_PATH), link);
        m_process.setProgram(link);
        m_process.setArguments({ title });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
    }
    ~MeetingProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.write("quit\n");
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
    bool waitReady() { return waitFor("ready"); }
    bool send(const QByteArray& command)
    {
        m_process.write(command + '\n');
        return waitFor("ok");
    }
    qint64 pid() const { return m_process.processId(); }

private:
    bool waitFor(const QByteArray& answer)
    {
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (m_process.canReadLine())
                return m_process.readLine().trimmed() == answer;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
        return false;
    }
    QProcess m_process;
};

// The detection stack as the application builds it, with short pauses between passes.
struct LiveDetection
{
    LiveDetection()
        : desktopEntries(
            std::make_shared<const DesktopEntryIndex>(DesktopEntryIndex::load({ entriesDir.path() })))
        , resolver(std::make_shared<const ApplicationResolver>(desktopEntries))
        , connection(SoundServerConnection::connect(QStringLiteral("Detection test")))
        , applications(connection, desktopEntries)
        , controller(
              std::make_shared<AudioProcessDetectionService>(connection, desktopEntries), &applications)
        , service(&controller, std::make_shared<PermissionsHelper>(),
              std::make_shared<CoreAudioCaptureActivityProvider>(nullptr, resolver),
              std::make_shared<X11ShareableContent>(resolver))
    {
        service.idleCheckInterval = 0.1;
        service.activeCheckInterval = 0.1;
        service.steadyStateRefreshInterval = 0.3;
        controller.activate();
        service.subscribeMeetingState(&context, [this](const MeetingState& s) { states.append(s); });
    }
    QTemporaryDir entriesDir;
    std::shared_ptr<const DesktopEntryIndex> desktopEntries;
    std::shared_ptr<const ApplicationResolver> resolver;
    std::shared_ptr<SoundServerConnection> connection;
    SoundServerApplicationsSource applications;
    AudioProcessController controller;
    MeetingDetectionService service;
    QObject context;
    QList<MeetingState> states;
};

} // namespace

class TestMeetingDetectionLive : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void zoomMeetingEndsWhenCaptureStops();
    void browserMeetingEndsWhenItsWindowCloses();
    void permissionProbes();

private:
    QTemporaryDir m_links;
};

void TestMeetingDetectionLive::init()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QFAIL("No X11 display: run this test through scripts/services.sh (start_test_services).");
    if (!test::soundServerAvailable())
        QFAIL(qPrintable(test::soundServerMissingMessage()));
}

void TestMeetingDetectionLive::zoomMeetingEndsWhenCaptureStops()
{
    LiveDetection live;
    live.service.startMonitoring();
    MeetingProgram zoom(m_links.path(), QStringLiteral("zoom"), QStringLiteral("Zoom Meeting"));
    QVERIFY(zoom.waitReady());

    QTRY_VERIFY_WITH_TIMEOUT(live.service.isMeetingActive(), 10000);
    QVERIFY(live.service.hasPermission());
    QCOMPARE(live.service.activeMeetingInfo()->appName, QStringLiteral("Zoom"));
    QCOMPARE(live.service.activeMeetingInfo()->title, QStringLiteral("Zoom Meeting"));
    QCOMPARE(live.service.activeMeetingInfo()->confidence, MeetingConfidence::high);
    // The controller lists the program by the identifier the detectors use.
    QTRY_VERIFY_WITH_TIMEOUT(!live.controller.meetingApps().isEmpty(), 5000);
    QCOMPARE(live.controller.meetingApps().first().id, qint32(zoom.pid()));
    QCOMPARE(live.controller.meetingApps().first().bundleID, std::optional<QString>("us.zoom.xos"));

    // A retitled window is a new state; its closing alone is not the end while Zoom still records.
    QVERIFY(zoom.send("title Zoom Webinar - Q3 review"));
    QTRY_COMPARE_WITH_TIMEOUT(
        live.service.activeMeetingInfo()->title, QStringLiteral("Zoom Webinar - Q3 review"), 10000);
    QVERIFY(zoom.send("close"));
    QTRY_COMPARE_WITH_TIMEOUT(live.service.activeMeetingInfo()->title, QStringLiteral("Zoom meeting"), 10000);

    QVERIFY(zoom.send("stop-capture"));
    QTRY_VERIFY_WITH_TIMEOUT(!live.service.isMeetingActive(), 10000);
    QVERIFY(!live.states.last().isActive);
    QCOMPARE(live.states.size(), 5); // inactive, three titles, inactive
}

void TestMeetingDetectionLive::browserMeetingEndsWhenItsWindowCloses()
{
    LiveDetection live;
    live.service.startMonitoring();
    MeetingProgram browser(
        m_links.path(), QStringLiteral("chromium"), QStringLiteral("Google Meet - abc-defg-hij - Chromium"));
    QVERIFY(browser.waitReady());

    QTRY_VERIFY_WITH_TIMEOUT(live.service.isMeetingActive(), 10000);
    QCOMPARE(live.service.activeMeetingInfo()->appName, QStringLiteral("Google Meet"));
    QCOMPARE(
        live.service.activeMeetingInfo()->title, QStringLiteral("Google Meet - abc-defg-hij - Chromium"));

    // The browser goes on recording, but without a meeting page there is no meeting.
    QVERIFY(browser.send("close"));
    QTRY_VERIFY_WITH_TIMEOUT(!live.service.isMeetingActive(), 10000);
}

void TestMeetingDetectionLive::permissionProbes()
{
    PermissionsHelper onDisplay;
    QVERIFY(async::waitFor(onDisplay.checkScreenRecordingPermission()));
    QVERIFY(async::waitFor(onDisplay.requestScreenRecordingPermission()));
    QVERIFY(async::waitFor(onDisplay.requestMicrophonePermission()));

    // A session without an X display (Wayland without XWayland) cannot be watched.
    PermissionsHelper noDisplay(":9876");
    QVERIFY(!async::waitFor(noDisplay.checkScreenRecordingPermission()));

    // No sound server: no microphone.
    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/velquin-test");
    const bool microphone = async::waitFor(onDisplay.requestMicrophonePermission());
    qputenv("PULSE_SERVER", saved);
    if (saved.isEmpty())
        qunsetenv("PULSE_SERVER");
    QVERIFY(!microphone);
}

QTEST_GUILESS_MAIN(TestMeetingDetectionLive)
#include "TestMeetingDetectionLive.moc"
