#include "Audio/CafAudioReader.h"
#include "Audio/FolderSync.h"
#include "Audio/PCMRecordingWriter.h"
#include "Audio/PipelineRecordingCoordinator.h"
#include "Audio/RecordingFileManager.h"

#include "AudioTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velquin;

// Every flock() of this program passes through here, so that a test can act at the exact moment
// another part takes a lock (what a second thread or process would do at that moment by chance).
namespace {
std::function<void(int fd, int operation, int result)> g_afterFlock;
thread_local bool t_inFlockObserver = false;
} // namespace

extern "C" int flock(int fd, int operation)
{
    using Real = int (*)(int, int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
    const int result = real(fd, operation);
    if (g_afterFlock && !t_inFlockObserver) {
        const int saved = errno;
        t_inFlockObserver = true;
        g_afterFlock(fd, operation, result);
        t_inFlockObserver = false;
        errno = saved;
    }
    return result;
}
using test::readFile;
using test::writeFile;

namespace {

// A partial recording exactly `bytes` long, as a crash leaves it (data size unknown).
void writePartialOfSize(const QString& path, qint64 bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const qint64 samples = std::max<qint64>(0, (bytes - 68 + 1) / 2);
    test::writePartial(path, test::loopTo(test::sine(440, 1.0, 0.3f), static_cast<size_t>(samples)));
    QByteArray content = readFile(path);
    content.replace(56, 8, QByteArray(8, '\xff'));
    writeFile(path, content.left(bytes));
}

// Permission bits, or -1 when the entry is missing.
int mode(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestRecordingFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();

    // Names and folder
    void recordingURLIsIdAndStartSecond();
    void recordingURLStaysInsideTheFolder_data();
    void recordingURLStaysInsideTheFolder();
    void recordingIDIsEverythingBeforeTheLastUnderscore_data();
    void recordingIDIsEverythingBeforeTheLastUnderscore();
    void ensureRecordingsDirectoryCreatesOrThrows();

    // Migration of older versions' files
    void migrationWithoutLegacyFilesDoesNothing();
    void migrationMovesOnlyRegularFilesOutOfThePrivateFolder();
    void migrationCopiesAcrossFileSystems();
    void failedMigrationLeavesEntriesAndGoesOn();

    // Recovery of interrupted recordings
    void recoveryOfAMissingFolderIsEmpty();
    void recoveryDeletesOnlyFilesBelowTheThreshold_data();
    void recoveryDeletesOnlyFilesBelowTheThreshold();
    void recoveryTranscodesAndReportsTheRecording();
    void recoveryKeepsThePartialFileWhenTheNewNameIsNotDurable();
    void recoveryLeavesUnparseableNamesAndTheirFinalFilesAlone();
    void recoveryLeavesOtherFilesAlone();
    void failedRecoveryKeepsBothFilesForTheNextLaunch();
    void recoveryNeverTouchesARunningRecording();
    void recoverySkipsWhatIsNotARegularFile();
    void recoveryRemovesOnlyItsOwnAbandonedTemporaryFiles();
    void recoveryNeverLocksAFreshTemporaryFile();

private:
    QString recordings() const { return RecordingFileManager::recordingsDirectory(); }
    std::unique_ptr<test::TestEnvironment> m_env;
};

void TestRecordingFiles::init()
{
    m_env.reset(); // restores the variables before the next environment saves them
    m_env = std::make_unique<test::TestEnvironment>();
}

void TestRecordingFiles::recordingURLIsIdAndStartSecond()
{
    RecordingFileManager fixed([] { return qint64(1700000000); });
    QCOMPARE(fixed.recordingURL(QStringLiteral("3F2A")).toLocalFile(),
        m_env->dataHome() + QStringLiteral("/Velquin/Recordings/3F2A_1700000000"));
    QCOMPARE(fixed.recordingURL(QStringLiteral("a")), fixed.recordingURL(QStringLiteral("a")));
    QVERIFY(fixed.recordingURL(QStringLiteral("a")) != fixed.recordingURL(QStringLiteral("b")));
    QVERIFY(!QFileInfo::exists(recordings())); // naming creates nothing

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QString name
        = QFileInfo(RecordingFileManager().recordingURL(QStringLiteral("id")).toLocalFile()).fileName();
    const qint64 seconds = name.mid(3).toLongLong();
    QVERIFY(seconds >= before && seconds <= QDateTime::currentSecsSinceEpoch());
}

void TestRecordingFiles::recordingURLStaysInsideTheFolder_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("parent folders") << "../../outside";
    QTest::newRow("absolute") << "/etc/passwd";
    QTest::newRow("dots only") << "..";
}

void TestRecordingFiles::recordingURLStaysInsideTheFolder()
{
    QFETCH(QString, id);
    const QString path = RecordingFileManager([] { return qint64(5); }).recordingURL(id).toLocalFile();
    QCOMPARE(QFileInfo(path).absolutePath(), recordings());
    QVERIFY(!QFileInfo(path).fileName().contains(QLatin1Char('/')));
}

void TestRecordingFiles::recordingIDIsEverythingBeforeTheLastUnderscore_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("id");
    QTest::newRow("partial") << "abc_1700000000.partial.caf"
                             << "abc";
    QTest::newRow("final") << "abc_1700000000.caf"
                           << "abc";
    QTest::newRow("id with underscores") << "my_rec_id_1700000000.partial.caf"
                                         << "my_rec_id";
    QTest::newRow("no underscore") << "abc.partial.caf"
                                   << "";
    QTest::newRow("nothing before it") << "_1700000000.partial.caf"
                                       << "";
}

void TestRecordingFiles::recordingIDIsEverythingBeforeTheLastUnderscore()
{
    QFETCH(QString, name);
    QFETCH(QString, id);
    QCOMPARE(RecordingFileManager::recordingID(name), id);
}

void TestRecordingFiles::ensureRecordingsDirectoryCreatesOrThrows()
{
    RecordingFileManager manager;
    manager.ensureRecordingsDirectory();
    QVERIFY(QFileInfo(recordings()).isDir());
    QCOMPARE(mode(recordings()), 0700);
    ::chmod(QFile::encodeName(recordings()).constData(), 0755); // made by an older version
    manager.ensureRecordingsDirectory(); // an existing folder is fine, and made private
    QCOMPARE(mode(recordings()), 0700);

    QDir(m_env->dataHome() + QStringLiteral("/Velquin")).removeRecursively();
    writeFile(m_env->dataHome() + QStringLiteral("/Velquin"), "a file in the way");
    QVERIFY_THROWS_EXCEPTION(RecordingFolderError, manager.ensureRecordingsDirectory());
}

void TestRecordingFiles::migrationWithoutLegacyFilesDoesNothing()
{
    RecordingFileManager manager;
    QVERIFY(manager.migrateLegacyRecordings().isEmpty());
    QDir().mkpath(RecordingFileManager::legacyRecordingsDirectory());
    QVERIFY(manager.migrateLegacyRecordings().isEmpty());
    QVERIFY(!QFileInfo::exists(recordings()));
}

void TestRecordingFiles::migrationMovesOnlyRegularFilesOutOfThePrivateFolder()
{
    const QString legacy = RecordingFileManager::legacyRecordingsDirectory();
    QCOMPARE(legacy, m_env->tempDir() + QStringLiteral("/Recordings"));
    writeFile(legacy + "/old_1.caf", "old recording");
    ::chmod(QFile::encodeName(legacy + "/old_1.caf").constData(), 0644); // as the old versions left them
    writeFile(legacy + "/dup_2.caf", "a different recording of that name");
    writeFile(recordings() + "/dup_2.caf", "the copy that stays");
    writeFile(legacy + "/same_5.caf", "the same recording twice");
    writeFile(recordings() + "/same_5.caf", "the same recording twice");
    writeFile(legacy + "/.hidden_3.caf", "hidden");
    writeFile(legacy + "/folder/inside.caf", "in a subfolder");
    writeFile(m_env->root() + "/secret.txt", "not ours to move");
    QVERIFY(QFile::link(m_env->root() + "/secret.txt", legacy + "/planted_4.caf"));

    test::LogCapture log;
    const QList<QPair<QUrl, QUrl>> moved = RecordingFileManager().migrateLegacyRecordings();
    const QList<QPair<QUrl, QUrl>> expected {
        { QUrl::fromLocalFile(legacy + "/old_1.caf"), QUrl::fromLocalFile(recordings() + "/old_1.caf") },
        { QUrl::fromLocalFile(legacy + "/same_5.caf"), QUrl::fromLocalFile(recordings() + "/same_5.caf") },
    };
    QCOMPARE(moved, expected);
    QCOMPARE(readFile(recordings() + "/old_1.caf"), QByteArray("old recording"));
    QCOMPARE(mode(recordings() + "/old_1.caf"), 0600);
    QCOMPARE(mode(recordings()), 0700);
    // A different file of the same name may be the only copy of a meeting: both stay.
    QCOMPARE(readFile(recordings() + "/dup_2.caf"), QByteArray("the copy that stays"));
    QCOMPARE(readFile(legacy + "/dup_2.caf"), QByteArray("a different recording of that name"));
    QVERIFY(log.contains(QStringLiteral(
        "Migration of dup_2.caf failed: a different file of that name is already in the recordings folder")));
    QCOMPARE(entries(legacy), (QStringList { ".hidden_3.caf", "dup_2.caf", "folder", "planted_4.caf" }));
    QCOMPARE(entries(recordings()), (QStringList { "dup_2.caf", "old_1.caf", "same_5.caf" }));
    QCOMPARE(readFile(m_env->root() + "/secret.txt"), QByteArray("not ours to move"));
    QVERIFY(log.contains(QStringLiteral("Moved 2 recording file(s) out of tmp into Application Support")));
}

void TestRecordingFiles::migrationCopiesAcrossFileSystems()
{
    // The private temporary folder is often on tmpfs while recordings live on disk.
    struct stat shm
    {
    };
    struct stat data
    {
    };
    if (::stat("/dev/shm", &shm) != 0 || ::stat(QFile::encodeName(m_env->dataHome()).constData(), &data) != 0
        || shm.st_dev == data.st_dev || ::access("/dev/shm", W_OK) != 0)
        QSKIP("no second file system to move across");
    QTemporaryDir tmpfs(QStringLiteral("/dev/shm/velquin-test-XXXXXX"));
    QVERIFY(tmpfs.isValid());
    qputenv("VELQUIN_TMPDIR", QFile::encodeName(tmpfs.path()));
    ::chmod(QFile::encodeName(tmpfs.path()).constData(), 0700);
    const QByteArray audio(300000, 'a');
    writeFile(tmpfs.path() + "/Recordings/far_1.caf", audio);

    const auto moved = RecordingFileManager().migrateLegacyRecordings();
    QCOMPARE(moved.size(), 1);
    QCOMPARE(readFile(recordings() + "/far_1.caf"), audio);
    QVERIFY(!QFileInfo::exists(tmpfs.path() + "/Recordings/far_1.caf"));
    QCOMPARE(entries(recordings()), QStringList { "far_1.caf" }); // no temporary copy left
}

void TestRecordingFiles::failedMigrationLeavesEntriesAndGoesOn()
{
    const QString legacy = RecordingFileManager::legacyRecordingsDirectory();
    writeFile(legacy + "/a_1.caf", "a");
    writeFile(legacy + "/b_2.caf", "b");
    writeFile(m_env->dataHome() + "/Velquin", "a file where the data folder should be");

    test::LogCapture log;
    QVERIFY(RecordingFileManager().migrateLegacyRecordings().isEmpty());
    QCOMPARE(entries(legacy), (QStringList { "a_1.caf", "b_2.caf" }));
    QCOMPARE(log.messages().filter(QStringLiteral("Migration of ")).size(), 2);
    QVERIFY(log.contains(QStringLiteral("Migration of b_2.caf failed: ")));
}

void TestRecordingFiles::recoveryOfAMissingFolderIsEmpty()
{
    QVERIFY(test::await(PipelineRecordingCoordinator::recoverPartialRecordings(recordings())).isEmpty());
    QVERIFY(!QFileInfo::exists(recordings()));
}

void TestRecordingFiles::recoveryDeletesOnlyFilesBelowTheThreshold_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("recovered");
    QTest::newRow("empty") << qint64(0) << false;
    QTest::newRow("cut header") << qint64(40) << false;
    QTest::newRow("100 bytes") << qint64(100) << false;
    QTest::newRow("one byte short") << qint64(8191) << false;
    QTest::newRow("exactly the threshold") << qint64(8192) << true;
}

void TestRecordingFiles::recoveryDeletesOnlyFilesBelowTheThreshold()
{
    QFETCH(qint64, size);
    QFETCH(bool, recovered);
    const QString partial = recordings() + "/small_1700000000.partial.caf";
    writePartialOfSize(partial, size);
    QCOMPARE(QFileInfo(partial).size(), size);

    const auto result = PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings());
    QCOMPARE(result.size(), recovered ? 1 : 0);
    QVERIFY(!QFileInfo::exists(partial));
    QCOMPARE(QFileInfo::exists(recordings() + "/small_1700000000.caf"), recovered);
    if (recovered)
        QCOMPARE(CafAudioReader(recordings() + "/small_1700000000.caf").frameCount(),
            std::int64_t((8192 - 68) / 2));
}

void TestRecordingFiles::recoveryTranscodesAndReportsTheRecording()
{
    const QString partial = recordings() + "/rec_with_parts_1700000000.partial.caf";
    const QString final = recordings() + "/rec_with_parts_1700000000.caf";
    writePartialOfSize(partial, 68 + 2 * 16000 + 1); // a second of audio and half a sample
    writeFile(final, "stale final file of an earlier attempt");
    const QDateTime lastWrite = QDateTime::fromSecsSinceEpoch(1700000900);
    {
        QFile file(partial);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(lastWrite, QFileDevice::FileModificationTime));
    }

    test::LogCapture log;
    const auto result = test::await(PipelineRecordingCoordinator::recoverPartialRecordings(recordings()));
    QCOMPARE(result.size(), 1);
    QCOMPARE(result[0].recordingID, QStringLiteral("rec_with_parts"));
    QCOMPARE(result[0].finalURL, QUrl::fromLocalFile(final));
    QCOMPARE(result[0].approximateEndDate, lastWrite);
    // The final file carries the last audio's time, not the transcode's.
    QCOMPARE(QFileInfo(final).lastModified(), lastWrite);
    QCOMPARE(CafAudioReader(final).frameCount(), std::int64_t(16000));
    QCOMPARE(entries(recordings()), QStringList { "rec_with_parts_1700000000.caf" });
    QVERIFY(log.contains(
        QStringLiteral("Recovered rec_with_parts_1700000000.partial.caf → rec_with_parts_1700000000.caf")));
}

// After a power cut the rename may be lost while the delete of the partial file is not: when the
// folder cannot be flushed, the partial file stays for the next launch.
void TestRecordingFiles::recoveryKeepsThePartialFileWhenTheNewNameIsNotDurable()
{
    const QString partial = recordings() + "/rec_1700000000.partial.caf";
    writePartialOfSize(partial, 68 + 2 * 16000);
    const QByteArray before = readFile(partial);
    folderSyncFailureForTesting = EIO;
    test::LogCapture log;
    const auto failed = PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings());
    folderSyncFailureForTesting = 0;
    QVERIFY(failed.isEmpty());
    QCOMPARE(readFile(partial), before);
    QVERIFY(log.contains(QStringLiteral("Recovery failed for rec_1700000000.partial.caf")));

    QCOMPARE(PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings()).size(), 1);
    QCOMPARE(entries(recordings()), QStringList { "rec_1700000000.caf" });
}

void TestRecordingFiles::recoveryLeavesUnparseableNamesAndTheirFinalFilesAlone()
{
    writePartialOfSize(recordings() + "/noseparator.partial.caf", 20000);
    writePartialOfSize(recordings() + "/tiny.partial.caf", 100);
    writeFile(recordings() + "/noseparator.caf", "a good final file");
    const QByteArray partialBefore = readFile(recordings() + "/noseparator.partial.caf");

    test::LogCapture log;
    QVERIFY(PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings()).isEmpty());
    QCOMPARE(readFile(recordings() + "/noseparator.caf"), QByteArray("a good final file"));
    QCOMPARE(readFile(recordings() + "/noseparator.partial.caf"), partialBefore);
    QVERIFY(QFileInfo::exists(recordings() + "/tiny.partial.caf"));
    QVERIFY(log.contains(
        QStringLiteral("Couldn't parse recording id from noseparator.partial.caf; skipping DB repair")));
}

void TestRecordingFiles::recoveryLeavesOtherFilesAlone()
{
    writePartialOfSize(recordings() + "/.hidden_1.partial.caf", 20000);
    writeFile(recordings() + "/notes.txt", "unrelated");
    writeFile(recordings() + "/done_1700000000.caf", "a finished recording");
    writeFile(recordings() + "/unreadable_1700000000.partial.caf", QByteArray(9000, 'u'));
    ::chmod(QFile::encodeName(recordings() + "/unreadable_1700000000.partial.caf").constData(), 0);
    writeFile(m_env->root() + "/elsewhere.partial.caf", QByteArray(50, 'e'));
    QVERIFY(
        QFile::link(m_env->root() + "/elsewhere.partial.caf", recordings() + "/link_1700000000.partial.caf"));
    const QStringList before = entries(recordings());

    const auto result = PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings());
    QVERIFY(result.isEmpty());
    QCOMPARE(entries(recordings()), before);
    QCOMPARE(readFile(m_env->root() + "/elsewhere.partial.caf"), QByteArray(50, 'e'));
    QCOMPARE(readFile(recordings() + "/done_1700000000.caf"), QByteArray("a finished recording"));
}

void TestRecordingFiles::failedRecoveryKeepsBothFilesForTheNextLaunch()
{
    const QByteArray garbage(20000, '\x42');
    writeFile(recordings() + "/bad_1700000000.partial.caf", garbage);
    writeFile(recordings() + "/bad_1700000000.caf", "the final file stays until a good one replaces it");

    test::LogCapture log;
    QVERIFY(PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings()).isEmpty());
    QCOMPARE(readFile(recordings() + "/bad_1700000000.partial.caf"), garbage);
    QCOMPARE(readFile(recordings() + "/bad_1700000000.caf"),
        QByteArray("the final file stays until a good one replaces it"));
    QVERIFY(log.contains(
        QStringLiteral("Recovery failed for bad_1700000000.partial.caf: Couldn't read source audio: ")));
    QCOMPARE(entries(recordings()), (QStringList { "bad_1700000000.caf", "bad_1700000000.partial.caf" }));
}

void TestRecordingFiles::recoveryNeverTouchesARunningRecording()
{
    QDir().mkpath(recordings());
    // One recording that has just started (nothing but its header yet) and one a while in.
    PCMRecordingWriter fresh(recordings() + "/fresh_1700000100.partial.caf");
    auto running = std::make_unique<PCMRecordingWriter>(recordings() + "/running_1700000000.partial.caf");
    const std::vector<float> tone = test::sine(440, 1.0);
    for (size_t i = 0; i < tone.size(); i += 320)
        running->consume(tone.data() + i, 320);
    QTRY_COMPARE_WITH_TIMEOUT(running->framesWritten(), std::int64_t(16000), 5000);

    QVERIFY(PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings()).isEmpty());
    QCOMPARE(entries(recordings()),
        (QStringList { "fresh_1700000100.partial.caf", "running_1700000000.partial.caf" }));

    // Once its writer is gone (a crash), the same file is salvaged.
    running.reset();
    const auto result = PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings());
    QCOMPARE(result.size(), 1);
    QCOMPARE(result[0].recordingID, QStringLiteral("running"));
    QVERIFY(QFileInfo::exists(recordings() + "/fresh_1700000100.partial.caf"));
}

void TestRecordingFiles::recoverySkipsWhatIsNotARegularFile()
{
    QDir().mkpath(recordings());
    const QByteArray fifo = QFile::encodeName(recordings() + "/pipe_1700000000.partial.caf");
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    QVERIFY(QDir().mkdir(recordings() + "/folder_1700000000.partial.caf"));
    writePartialOfSize(recordings() + "/real_1700000000.partial.caf", 20000);

    auto result = std::async(std::launch::async,
        [this] { return PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings()); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked open go before failing, so the test ends.
        const int writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        result.wait();
        ::close(writer);
        QFAIL("recovery waited on a FIFO");
    }
    const auto recovered = result.get();
    QCOMPARE(recovered.size(), 1);
    QCOMPARE(recovered[0].recordingID, QStringLiteral("real"));
    QCOMPARE(entries(recordings()),
        (QStringList {
            "folder_1700000000.partial.caf", "pipe_1700000000.partial.caf", "real_1700000000.caf" }));
}

void TestRecordingFiles::recoveryRemovesOnlyItsOwnAbandonedTemporaryFiles()
{
    // What a crash leaves between creating a file and naming it: a recording writer's file with
    // only its header, a transcoder's unfinished Opus file.
    writePartialOfSize(recordings() + "/source_1700000000.partial.caf", 20000);
    const QByteArray header = readFile(recordings() + "/source_1700000000.partial.caf").left(68);
    QVERIFY(QFile::rename(recordings() + "/source_1700000000.partial.caf", m_env->root() + "/source.caf"));
    writeFile(recordings() + "/.crashed_1700000000.partial.caf.creating-4242", header);
    writeFile(recordings() + "/.crashed_1700000000.caf.Ab12Cd", "caff, then half an Opus file");
    const QStringList abandoned { ".crashed_1700000000.caf.Ab12Cd",
        ".crashed_1700000000.partial.caf.creating-4242" };

    // Files a live writer holds (its lock), one just created and not locked yet (empty), and
    // hidden files that are not ours.
    writeFile(recordings() + "/.live_1700000000.partial.caf.creating-1", header);
    writeFile(recordings() + "/.live_1700000000.caf.Zz99Yy", "being written");
    QFile held1(recordings() + "/.live_1700000000.partial.caf.creating-1");
    QFile held2(recordings() + "/.live_1700000000.caf.Zz99Yy");
    QVERIFY(held1.open(QIODevice::ReadOnly) && held2.open(QIODevice::ReadOnly));
    QCOMPARE(::flock(held1.handle(), LOCK_EX | LOCK_NB), 0);
    QCOMPARE(::flock(held2.handle(), LOCK_EX | LOCK_NB), 0);
    writeFile(recordings() + "/.fresh_1700000000.caf.Qq11Ww", QByteArray());
    writeFile(recordings() + "/.notes.caf.AbCdEf", "no recording id in the name");
    writeFile(recordings() + "/.keep_1700000000.caf.bak", "not a temporary name of ours");
    writeFile(recordings() + "/.keep_1700000000.caf.Ab12Cd7", "seven characters");
    writeFile(recordings() + "/.keep_1700000000.partial.caf.creating-", "no pid");
    writeFile(recordings() + "/.hidden_1700000000.partial.caf", header + QByteArray(20000, 'x'));
    writeFile(m_env->root() + "/target.txt", "outside the folder");
    QVERIFY(QFile::link(m_env->root() + "/target.txt", recordings() + "/.link_1700000000.caf.Lk12Lk"));
    QCOMPARE(::mkfifo(QFile::encodeName(recordings() + "/.pipe_1700000000.caf.Pp12Pp").constData(), 0600), 0);
    QVERIFY(QDir().mkdir(recordings() + "/.dir_1700000000.caf.Dd12Dd"));
    QStringList kept = entries(recordings());
    for (const QString& name : abandoned)
        kept.removeOne(name);
    // A name made as the transcoder makes its own (Qt names the file only once asked for its name).
    QTemporaryFile transcoderTemporary(recordings() + "/.made_1700000000.caf.XXXXXX");
    QVERIFY(transcoderTemporary.open() && transcoderTemporary.write("caff") == 4);
    const QString madeName = transcoderTemporary.fileName();
    transcoderTemporary.setAutoRemove(false);
    transcoderTemporary.close();
    QVERIFY(QFileInfo::exists(madeName));

    test::LogCapture log;
    QVERIFY(PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings()).isEmpty());
    QCOMPARE(entries(recordings()), kept);
    QCOMPARE(readFile(m_env->root() + "/target.txt"), QByteArray("outside the folder"));
    QVERIFY(
        log.contains(QStringLiteral("Removed the unfinished temporary file .crashed_1700000000.caf.Ab12Cd")));
    QVERIFY(!QFileInfo::exists(madeName));

    // Once its writer is gone, a held file goes too.
    held1.close();
    held2.close();
    PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings());
    QVERIFY(!QFileInfo::exists(recordings() + "/.live_1700000000.partial.caf.creating-1"));
    QVERIFY(!QFileInfo::exists(recordings() + "/.live_1700000000.caf.Zz99Yy"));
    QVERIFY(QFileInfo::exists(recordings() + "/.fresh_1700000000.caf.Qq11Ww"));
}

void TestRecordingFiles::recoveryNeverLocksAFreshTemporaryFile()
{
    // The recording writer and the transcoder create their hidden file, then lock it. A scan that
    // locks such a file in that moment, even only to look at it, makes the writer fail to start
    // ("cannot lock"). Here both writers try their lock whenever the scan holds one.
    QVERIFY(QDir().mkpath(recordings()));
    const QStringList names { ".new_1700000000.partial.caf.creating-77", ".new_1700000000.caf.Ab12Cd" };
    std::vector<int> writers;
    for (const QString& name : names) {
        const int fd = ::open(QFile::encodeName(recordings() + QLatin1Char('/') + name).constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        writers.push_back(fd);
    }
    QStringList refused;
    g_afterFlock = [&](int fd, int operation, int result) {
        if (result != 0 || !(operation & LOCK_EX)
            || std::find(writers.begin(), writers.end(), fd) != writers.end())
            return;
        for (size_t i = 0; i < writers.size(); ++i) {
            if (::flock(writers[i], LOCK_EX | LOCK_NB) != 0)
                refused << names[int(i)];
            else
                ::flock(writers[i], LOCK_UN); // not yet: the writer is still between its two steps
        }
    };
    const auto recovered = PipelineRecordingCoordinator::recoverPartialRecordingsNow(recordings());
    g_afterFlock = nullptr;

    QVERIFY(recovered.isEmpty());
    QCOMPARE(refused, QStringList());
    for (size_t i = 0; i < writers.size(); ++i) {
        QCOMPARE(::flock(writers[i], LOCK_EX | LOCK_NB), 0);
        QVERIFY(QFileInfo::exists(recordings() + QLatin1Char('/') + names[int(i)]));
        ::close(writers[i]);
    }
}

QTEST_GUILESS_MAIN(TestRecordingFiles)
#include "TestRecordingFiles.moc"
