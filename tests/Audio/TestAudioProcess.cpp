#include "Audio/AudioProcess.h"
#include "Platform/DesktopEntries.h"
#include "Platform/Processes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace velquin;

// Audio-process records built from sound-server streams, /proc and desktop entries, with the odd
// values clients and processes really give.
class TestAudioProcess : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    DesktopEntryIndex m_index;

    QString writeFile(const QString& relative, const QByteArray& content, bool executable = false)
    {
        const QString path = m_dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        file.close();
        if (executable)
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        return path;
    }

    static SoundStream stream(
        std::optional<std::int32_t> pid, QString binary = {}, QString applicationID = {})
    {
        SoundStream s;
        s.index = 42;
        s.processID = pid;
        s.processBinary = std::move(binary);
        s.applicationID = std::move(applicationID);
        return s;
    }

private slots:
    void initTestCase()
    {
        const QString launcher = writeFile("opt/meet/bin/meet-launcher", "#!/bin/sh\n", true);
        writeFile("opt/meet/lib/helper", "#!/bin/sh\n", true);
        writeFile("plain/tools/cli", "#!/bin/sh\n", true);
        writeFile("apps/org.example.Meet.desktop",
            "# comment\n[Desktop Entry]\nType=Application\nName=Meet\nIcon=meet\nExec=\"" + launcher.toUtf8()
                + "\" --new %U\n[Desktop Action New]\nName=Other\nExec=/bin/false\n");
        writeFile("apps/vendor/tool.desktop",
            "[Desktop Entry]\nType=Application\nName=Tool\nExec=cli-not-on-path\n");
        writeFile("apps/hidden.desktop", "[Desktop Entry]\nType=Application\nHidden=true\nExec=/bin/true\n");
        writeFile("apps/broken.desktop", QByteArray("\xff\xfe garbage without a group\nName=x\n"));
        writeFile(
            "apps/link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.invalid\n");
        m_index = DesktopEntryIndex::load({ m_dir.filePath("apps"), m_dir.filePath("missing") });
    }

    void lastDotComponent_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // "-" for nothing
        QTest::newRow("identifier") << "com.zoom.Zoom"
                                    << "Zoom";
        QTest::newRow("no dot") << "firefox"
                                << "firefox";
        QTest::newRow("empty") << ""
                               << "-";
        QTest::newRow("trailing dot") << "org.example."
                                      << "-";
    }
    void lastDotComponent()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(velquin::lastDotComponent(text).value_or("-"), expected);
    }

    void kindRawValues()
    {
        QCOMPARE(AudioProcess::kindFromRawValue("app"), AudioProcess::Kind::app);
        QCOMPARE(AudioProcess::kindFromRawValue("process"), AudioProcess::Kind::process);
        QCOMPARE(AudioProcess::kindFromRawValue("App"), std::nullopt);
        QCOMPARE(AudioProcess::rawValue(AudioProcess::Kind::app), "app");
    }

    void readsDesktopEntries()
    {
        QStringList ids;
        for (const DesktopEntry& e : m_index.entries())
            ids << e.id;
        ids.sort();
        // The broken file is skipped; a subfolder's entry gets "-" in its id.
        QCOMPARE(ids, QStringList({ "hidden", "link", "org.example.Meet", "vendor-tool" }));
        const DesktopEntry meet = *m_index.byID("org.example.Meet");
        QCOMPARE(meet.name, "Meet"); // the action's Name does not override
        QCOMPARE(meet.iconName, "meet");
        QCOMPARE(meet.program, m_dir.filePath("opt/meet/bin/meet-launcher"));
        QVERIFY(meet.isApplication);
        QVERIFY(!m_index.byID("hidden")->isApplication);
        QVERIFY(!m_index.byID("link")->isApplication);
    }

    void enclosingBundle_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("entry"); // "" for none
        QTest::newRow("the entry's own program") << "opt/meet/bin/meet-launcher"
                                                 << "org.example.Meet";
        QTest::newRow("a helper in the application's folder") << "opt/meet/lib/helper"
                                                              << "org.example.Meet";
        QTest::newRow("a tool in a plain folder") << "plain/tools/cli"
                                                  << "";
        QTest::newRow("a missing file") << "nothing/here"
                                        << "";
    }
    void enclosingBundle()
    {
        QFETCH(QString, executable);
        QFETCH(QString, entry);
        const std::optional<QUrl> bundle
            = enclosingBundleURL(m_index, QUrl::fromLocalFile(m_dir.filePath(executable)), 8);
        if (entry.isEmpty()) {
            QVERIFY(!bundle);
            return;
        }
        QVERIFY(bundle);
        QCOMPARE(bundle->toLocalFile(), m_index.byID(entry)->path);
        QVERIFY(isApplicationBundle(m_index, *bundle));
        QVERIFY(!isApplicationBundle(m_index, QUrl::fromLocalFile(m_index.byID("hidden")->path)));
    }

    void applicationRecords_data()
    {
        QTest::addColumn<QString>("localizedName");
        QTest::addColumn<QString>("bundleID");
        QTest::addColumn<QString>("bundlePath");
        QTest::addColumn<QString>("expected");
        QTest::newRow("localized name") << "Zoom Workplace"
                                        << "us.zoom.Zoom"
                                        << "/x/zoom.desktop"
                                        << "Zoom Workplace";
        QTest::newRow("entry file name") << ""
                                         << ""
                                         << "/usr/share/applications/slack.desktop"
                                         << "slack";
        QTest::newRow("identifier") << ""
                                    << "com.microsoft.Teams"
                                    << ""
                                    << "Teams";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << ""
                                 << "Unknown 77";
    }
    void applicationRecords()
    {
        QFETCH(QString, localizedName);
        QFETCH(QString, bundleID);
        QFETCH(QString, bundlePath);
        QFETCH(QString, expected);
        RunningApplication app { 77, localizedName, bundleID,
            bundlePath.isEmpty() ? QUrl() : QUrl::fromLocalFile(bundlePath), {} };
        SoundStream s = stream(77);
        s.corked = true;
        const AudioProcess process = AudioProcess::fromStream(s, { app }, m_index);
        QCOMPARE(process.name, expected);
        QCOMPARE(process.kind, AudioProcess::Kind::app);
        QCOMPARE(process.id, 77);
        QCOMPARE(process.objectID, 42u);
        QVERIFY(!process.audioActive);
        QCOMPARE(process.bundleID.has_value(), !bundleID.isEmpty());
    }

    // A live process is named from /proc and joined with the entry of its executable; odd or
    // missing stream properties and exited processes still give records.
    void processRecords()
    {
        // A copy of "sleep" under a name with a space and bytes that are not UTF-8.
        const QByteArray oddName = QByteArray("odd name\xff\xfe");
        const QString oddPath = m_dir.filePath("opt/meet/lib/") + QFile::decodeName(oddName);
        QVERIFY(QFile::copy("/bin/sleep", oddPath));
        QProcess odd;
        odd.start(oddPath, { "30" });
        QVERIFY(odd.waitForStarted());
        const auto pid = static_cast<std::int32_t>(odd.processId());
        QTRY_VERIFY(!processes::name(pid).isEmpty() && processes::name(pid) != "sleep");

        const AudioProcess live = AudioProcess::fromStream(stream(pid, "odd name"), {}, m_index);
        QCOMPARE(live.id, pid);
        QVERIFY(live.name.startsWith("odd name"));
        QCOMPARE(live.kind, AudioProcess::Kind::app); // it lies in the Meet application's folder
        QCOMPARE(live.bundleID, std::optional<QString>("org.example.Meet"));
        QVERIFY(live.audioActive);
        odd.kill();
        odd.waitForFinished();

        // The same pid after the process exited: the stream's own words.
        const AudioProcess gone = AudioProcess::fromStream(stream(pid, "/usr/bin/odd name"), {}, m_index);
        QCOMPARE(gone.name, "odd name");
        QCOMPARE(gone.kind, AudioProcess::Kind::process);
        QVERIFY(!gone.bundleURL);
        const AudioProcess goneWithID
            = AudioProcess::fromStream(stream(pid, "x", "org.example.Caller "), {}, m_index);
        QCOMPARE(goneWithID.name, "Caller");
        QCOMPARE(goneWithID.bundleID, std::optional<QString>("org.example.Caller"));

        // No usable pid at all.
        const AudioProcess anonymous = AudioProcess::fromStream(stream(std::nullopt), {}, m_index);
        QCOMPARE(anonymous.id, -1);
        QCOMPARE(anonymous.name, "Unknown (-1)");
    }

    void equalityAndHashing()
    {
        AudioProcess a;
        a.id = 5;
        a.name = "A";
        AudioProcess b = a;
        QCOMPARE(qHash(a), qHash(b));
        b.bundleID = QString();
        QVERIFY(a != b); // an empty identifier is not the same as none
        SelectableApp x { 5, "A", "icon", true, true, a };
        SelectableApp y { 5, "A", "other", false, false, b };
        QVERIFY(x == y);
        QCOMPARE(qHash(x), qHash(y));
        y.name = "B";
        QVERIFY(!(x == y));
    }

    void listsRunningApplications()
    {
        // A program running from the Meet application's folder is listed as Meet; we never are.
        const QString helper = m_dir.filePath("opt/meet/lib/sleeper");
        QVERIFY(QFile::copy("/bin/sleep", helper));
        QProcess running;
        running.start(helper, { "30" });
        QVERIFY(running.waitForStarted());
        const QList<RunningApplication> apps = runningApplications(m_index);
        const auto it = std::find_if(apps.begin(), apps.end(),
            [&](const RunningApplication& app) { return app.processIdentifier == running.processId(); });
        QVERIFY(it != apps.end());
        QCOMPARE(it->bundleIdentifier, "org.example.Meet");
        QCOMPARE(it->localizedName, "Meet");
        QCOMPARE(it->iconName, "meet");
        QVERIFY(std::none_of(apps.begin(), apps.end(),
            [](const RunningApplication& app) { return app.processIdentifier == ::getpid(); }));
        running.kill();
        running.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestAudioProcess)
#include "TestAudioProcess.moc"
