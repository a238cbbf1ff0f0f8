#include "Platform/Paths.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QProcess>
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
        QTest::qWait(500);
    }
    ~Tray()
    {
        trayer.terminate();
        trayer.waitForFinished(3000);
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
        QTRY_VERIFY_WITH_TIMEOUT(
            !(panel = run("xdotool", { "search", "--onlyvisible", "--name", "^Velquin$" })).isEmpty(), 60000);
        panel = panel.split('\n').first();

        // The panel closed, a second start hands over, and the panel is open again.
        run("xdotool", { "windowunmap", panel });
        QTRY_VERIFY_WITH_TIMEOUT(
            run("xdotool", { "search", "--onlyvisible", "--name", "^Velquin$" }).isEmpty(), 10000);
        QProcess second;
        second.setProcessEnvironment(programEnvironment());
        second.start(QStringLiteral(VELQUIN_PROGRAM), {});
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(second.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            !run("xdotool", { "search", "--onlyvisible", "--name", "^Velquin$" }).isEmpty(), 20000);
        QCOMPARE(first.state(), QProcess::Running);

        // The session ends it: the quit path runs and the program ends normally.
        ::kill(pid_t(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(120000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestShellProgram)
#include "TestShellProgram.moc"
