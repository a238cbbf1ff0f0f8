#include "Platform/Paths.h"
#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"
#include "TestEnvironment.h"

#include <QProcess>
#include <QtTest>

using namespace velquin;

namespace {

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

Run runVelquin()
{
    QProcess process;
    process.start(QStringLiteral(VELQUIN_PROGRAM), {});
    Run run;
    if (!process.waitForFinished(30000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

// The program as a user starts it: it opens the store in the data folder and says where things are.
class TestVelquinProgram : public QObject
{
    Q_OBJECT

private slots:
    void reportsFoldersAndRecordings()
    {
        test::TestEnvironment env;
        {
            CoreDataManager store("VelquinDataModel", false);
            RecordingRepository repo(store);
            test::await(repo.createRecording("R1", QDateTime::currentDateTimeUtc(),
                QUrl::fromLocalFile("/r/R1.caf"), std::nullopt, false, std::nullopt));
        }
        const Run run = runVelquin();
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("Data folder:      " + paths::dataDirectory() + "\n"), qPrintable(run.out));
        QVERIFY(
            run.out.contains("Store:            " + paths::dataDirectory() + "/VelquinDataModel.sqlite\n"));
        QVERIFY(run.out.contains("Settings folder:  " + paths::configDirectory() + "\n"));
        QVERIFY(run.out.contains("Temporary folder: " + env.tempDir() + "\n"));
        QVERIFY(run.out.contains("Recordings:       1\n"));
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
        const Run run = runVelquin();
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(
            run.err.contains("Failed to load Core Data stack: file is not a database"), qPrintable(run.err));
        QVERIFY(!run.out.contains("Recordings:"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), garbage);
    }
};

QTEST_GUILESS_MAIN(TestVelquinProgram)
#include "TestVelquinProgram.moc"
