#include "Detection/AppIdentity.h"
#include "Detection/AudioProcessDiscovery.h"
#include "Detection/MeetingDetectors.h"
#include "Detection/ProcessInspector.h"
#include "Detection/ShareableContent.h"
#include "Platform/SoundServer.h"
#include "Platform/X11WindowList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

using namespace velquin;

namespace {

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

} // namespace

class TestAppIdentity : public QObject
{
    Q_OBJECT

private slots:
    void identityTable_data();
    void identityTable();
    void everyDetectorKeyIsInTheTable();
    void sandboxFromCgroup_data();
    void sandboxFromCgroup();
    void resolverJoinsProcAndEntries();
    void vanishedProcessResolvesToNothing();
    void captureStreamsAndWindowsFindTheirPrograms();
};

void TestAppIdentity::identityTable_data()
{
    QTest::addColumn<QStringList>("executables");
    QTest::addColumn<QString>("desktopId");
    QTest::addColumn<QString>("sandboxId");
    QTest::addColumn<QString>("bundleID"); // empty: no match

    QTest::newRow("zoom deb") << QStringList { "zoom" } << ""
                              << ""
                              << "us.zoom.xos";
    QTest::newRow("zoom desktop") << QStringList {} << "Zoom"
                                  << ""
                                  << "us.zoom.xos";
    QTest::newRow("zoom flatpak") << QStringList { "bwrap" } << ""
                                  << "us.zoom.Zoom"
                                  << "us.zoom.xos";
    QTest::newRow("zoom snap") << QStringList {} << ""
                               << "zoom-client"
                               << "us.zoom.xos";
    QTest::newRow("firefox") << QStringList { "firefox" } << ""
                             << ""
                             << "org.mozilla.firefox";
    QTest::newRow("firefox-esr") << QStringList { "firefox-esr" } << ""
                                 << ""
                                 << "org.mozilla.firefox";
    QTest::newRow("firefox flatpak") << QStringList {} << ""
                                     << "org.mozilla.firefox"
                                     << "org.mozilla.firefox";
    QTest::newRow("chromium") << QStringList { "chromium" } << ""
                              << ""
                              << "com.google.Chrome";
    QTest::newRow("chrome binary") << QStringList { "chrome" } << ""
                                   << ""
                                   << "com.google.Chrome";
    QTest::newRow("chrome desktop") << QStringList {} << "google-chrome"
                                    << ""
                                    << "com.google.Chrome";
    QTest::newRow("chrome flatpak") << QStringList {} << ""
                                    << "com.google.Chrome"
                                    << "com.google.Chrome";
    QTest::newRow("teams for linux") << QStringList { "teams-for-linux" } << ""
                                     << ""
                                     << "com.microsoft.teams2";
    QTest::newRow("old teams") << QStringList { "teams" } << ""
                               << ""
                               << "com.microsoft.teams";
    QTest::newRow("slack") << QStringList { "slack" } << ""
                           << ""
                           << "com.tinyspeck.slackmacgap";
    QTest::newRow("discord") << QStringList { "Discord" } << ""
                             << ""
                             << "com.hnc.Discord";
    QTest::newRow("discord flatpak") << QStringList {} << ""
                                     << "com.discordapp.Discord"
                                     << "com.hnc.Discord";
    QTest::newRow("webex") << QStringList { "CiscoCollabHost" } << ""
                           << ""
                           << "Cisco-Systems.Spark";
    QTest::newRow("skype") << QStringList { "skypeforlinux" } << ""
                           << ""
                           << "com.skype.skype";
    QTest::newRow("edge") << QStringList { "msedge" } << ""
                          << ""
                          << "com.microsoft.edgemac";
    QTest::newRow("brave") << QStringList { "brave" } << ""
                           << ""
                           << "com.brave.Browser";
    QTest::newRow("opera") << QStringList { "opera" } << ""
                           << ""
                           << "com.operasoftware.Opera";
    QTest::newRow("vivaldi") << QStringList { "vivaldi-bin" } << ""
                             << ""
                             << "com.vivaldi.Vivaldi";
    QTest::newRow("sandbox beats executable") << QStringList { "firefox" } << ""
                                              << "com.slack.Slack"
                                              << "com.tinyspeck.slackmacgap";
    QTest::newRow("later executable still counts") << QStringList { "", "bash", "zoom" } << ""
                                                   << ""
                                                   << "us.zoom.xos";
    QTest::newRow("unknown") << QStringList { "audacity" } << "org.audacityteam.Audacity"
                             << ""
                             << "";
    QTest::newRow("case matters") << QStringList { "ZOOM" } << ""
                                  << ""
                                  << "";
    QTest::newRow("nothing") << QStringList {} << ""
                             << ""
                             << "";
}

void TestAppIdentity::identityTable()
{
    QFETCH(QStringList, executables);
    QFETCH(QString, desktopId);
    QFETCH(QString, sandboxId);
    QFETCH(QString, bundleID);
    const std::optional<QString> found = bundleIDForFacts({ executables, desktopId, sandboxId });
    QCOMPARE(found.value_or(QString()), bundleID);
}

void TestAppIdentity::everyDetectorKeyIsInTheTable()
{
    // The table must cover every identifier the detectors and the meeting-app list use, so a Linux
    // program is never recognised under a key nothing looks for.
    QSet<QString> keys;
    for (const LinuxAppIdentity& row : linuxAppIdentities()) {
        QVERIFY2(!keys.contains(row.bundleID), qPrintable(row.bundleID));
        keys.insert(row.bundleID);
    }
    TeamsMeetingDetector teams;
    ZoomMeetingDetector zoom;
    GenericMeetingAppDetector generic(QStringLiteral("Meeting"));
    BrowserMeetingDetector browser;
    for (const MeetingDetectorType* d :
        std::initializer_list<const MeetingDetectorType*> { &teams, &zoom, &generic, &browser }) {
        for (const QString& id : d->supportedBundleIdentifiers())
            QVERIFY2(keys.contains(id), qPrintable(id));
    }
}

void TestAppIdentity::sandboxFromCgroup_data()
{
    QTest::addColumn<QString>("cgroup");
    QTest::addColumn<QString>("sandbox");
    QTest::newRow("flatpak")
        << "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-us.zoom.Zoom-41234.scope\n"
        << "us.zoom.Zoom";
    QTest::newRow("snap") << "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                             "snap.zoom-client.zoom-client-8c3e.scope\n"
                          << "zoom-client";
    QTest::newRow("ordinary app")
        << "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-2222.scope\n"
        << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("truncated") << "0::/app-flatpak-.scope"
                               << "";
}

void TestAppIdentity::sandboxFromCgroup()
{
    QFETCH(QString, cgroup);
    QFETCH(QString, sandbox);
    QCOMPARE(sandboxIdFromCgroup(cgroup), sandbox);
}

void TestAppIdentity::resolverJoinsProcAndEntries()
{
    // A /proc of our own making: a Zoom started through a symlink, an unknown tool, a Flatpak Slack.
    QTemporaryDir dir;
    const QString proc = dir.path() + "/proc";
    QDir().mkpath(proc + "/100");
    QVERIFY(QFile::link("/usr/bin/true", proc + "/100/exe"));
    writeFile(proc + "/100/comm", "zoom\n");
    writeFile(proc + "/100/cmdline", QByteArray("/opt/zoom/zoom\0--url\0", 21));
    writeFile(proc + "/100/cgroup", "0::/user.slice\n");
    QDir().mkpath(proc + "/200");
    writeFile(proc + "/200/comm", "mytool\n");
    QDir().mkpath(proc + "/300");
    writeFile(proc + "/300/comm", "slack\n");
    writeFile(proc + "/300/cgroup", "0::/app.slice/app-flatpak-com.slack.Slack-77.scope\n");

    const QString apps = dir.path() + "/applications";
    writeFile(apps + "/Zoom.desktop",
        "[Desktop Entry]\nType=Application\nName=Zoom Workplace\nExec=/usr/bin/zoom %U\n");
    writeFile(apps + "/com.slack.Slack.desktop",
        "[Desktop Entry]\nType=Application\nName=Slack\nExec=/usr/bin/flatpak run com.slack.Slack\n");
    // Entries that are broken in various ways must not disturb the rest.
    writeFile(apps + "/broken.desktop", "\xff\xfe\x00garbage");
    writeFile(apps + "/nogroup.desktop", "Name=x\nExec=zoom\n");
    writeFile(apps + "/noexec.desktop", "[Desktop Entry]\nType=Application\nName=Nothing\n");
    writeFile(apps + "/runner.desktop",
        "[Desktop Entry]\nType=Application\nName=Runner\nExec=env A=1 flatpak run x\n");
    ApplicationResolver resolver(
        std::make_shared<const DesktopEntryIndex>(DesktopEntryIndex::load({ apps })), proc);

    ResolvedApplication zoom = resolver.resolve(100);
    QCOMPARE(zoom.bundleID, std::optional<QString>("us.zoom.xos"));
    QCOMPARE(zoom.name, QStringLiteral("Zoom Workplace"));
    QCOMPARE(zoom.bundleURL, std::optional<QString>(apps + "/Zoom.desktop"));
    QVERIFY(zoom.isApplication);

    ResolvedApplication tool = resolver.resolve(200, { "mytool-bin", "My Tool", "" });
    QCOMPARE(tool.bundleID, std::nullopt);
    QCOMPARE(tool.name, QStringLiteral("My Tool"));
    QVERIFY(!tool.isApplication);

    ResolvedApplication slack = resolver.resolve(300);
    QCOMPARE(slack.bundleID, std::optional<QString>("com.tinyspeck.slackmacgap"));
    QCOMPARE(slack.name, QStringLiteral("Slack"));
    QCOMPARE(resolver.bundleIDForPid(300), std::optional<QString>("com.tinyspeck.slackmacgap"));

    // A stream whose process we cannot read still tells its binary.
    QCOMPARE(resolver.bundleIDForPid(999, { "firefox-esr", "Firefox", "" }),
        std::optional<QString>("org.mozilla.firefox"));
    // Windows without a process: the window class decides.
    QCOMPARE(resolver.bundleIDForWindowClass("zoom", "zoom"), std::optional<QString>("us.zoom.xos"));
    QCOMPARE(resolver.bundleIDForWindowClass("xterm", "XTerm"), std::nullopt);
    // Only the table's own identifiers count as known.
    QCOMPARE(resolver.knownBundleID(100), std::optional<QString>("us.zoom.xos"));
    QCOMPARE(resolver.knownBundleID(200, { "mytool-bin", "My Tool", "" }), std::nullopt);
}

void TestAppIdentity::vanishedProcessResolvesToNothing()
{
    // A process that exited between the listing and the reading: every file is gone.
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    QVERIFY(child > 0);
    int status = 0;
    waitpid(child, &status, 0);
    const ProcessRecord record = readProcessRecord(child);
    QVERIFY(!record.exists());
    ApplicationResolver resolver(std::make_shared<const DesktopEntryIndex>());
    const ResolvedApplication app = resolver.resolve(child);
    QCOMPARE(app.bundleID, std::nullopt);
    QVERIFY(app.name.isEmpty());

    // Our own process reads fully.
    const ProcessRecord self = readProcessRecord(getpid());
    QVERIFY(self.exists());
    QVERIFY(self.executablePath.endsWith("TestAppIdentity"));
}

void TestAppIdentity::captureStreamsAndWindowsFindTheirPrograms()
{
    QTemporaryDir dir;
    const QString proc = dir.path() + "/proc";
    for (const auto& [pid, comm] :
        { std::pair { 10, "zoom" }, { 20, "teams-for-linux" }, { 30, "firefox-esr" }, { 40, "us" } }) {
        QDir().mkpath(proc + "/" + QString::number(pid));
        writeFile(proc + "/" + QString::number(pid) + "/comm", QByteArray(comm) + "\n");
    }
    ApplicationResolver resolver(std::make_shared<const DesktopEntryIndex>(), proc);

    auto stream = [](std::int32_t pid, bool monitor, bool corked, const char* binary = "") {
        SoundStream s;
        s.direction = SoundStream::Direction::capture;
        s.processID = pid;
        s.deviceIsMonitor = monitor;
        s.corked = corked;
        s.processBinary = QString::fromLatin1(binary);
        return s;
    };
    SoundStream noPid = stream(0, false, false, "slack");
    noPid.processID.reset();
    const QSet<QString> capturing = bundleIDsCapturing(
        { stream(10, false, false), stream(20, true, false), stream(30, false, true),
            stream(40, false, false), stream(77, false, false, "chromium"), noPid, stream(99, false, false) },
        resolver, 40);
    // Recording the output's monitor, paused, or our own stream: not capturing input.
    QCOMPARE(capturing, QSet<QString>({ "us.zoom.xos", "com.google.Chrome", "com.tinyspeck.slackmacgap" }));

    std::vector<X11Window> windows(4);
    windows[0] = { 1, QString("Zoom Meeting"), 10, {}, {} };
    windows[1] = { 2, std::nullopt, 20, {}, {} };
    windows[2] = { 3, QString("Meet"), std::nullopt, "chromium", "Chromium" }; // no process: its class tells
    windows[3] = { 4, QString("Gone"), 12345, {}, {} }; // its process exited before we looked
    const std::vector<ContentWindow> content = contentWindows(windows, resolver);
    QCOMPARE(content.size(), size_t(4));
    QCOMPARE(content[0].owningBundleID, std::optional<QString>("us.zoom.xos"));
    QCOMPARE(content[0].title(), std::optional<QString>("Zoom Meeting"));
    QCOMPARE(content[1].owningBundleID, std::optional<QString>("com.microsoft.teams2"));
    QCOMPARE(content[1].title(), std::nullopt);
    QCOMPARE(content[2].owningBundleID, std::optional<QString>("com.google.Chrome"));
    QCOMPARE(content[3].owningBundleID, std::nullopt);
}

QTEST_GUILESS_MAIN(TestAppIdentity)
#include "TestAppIdentity.moc"
