#include "Audio/CafAudioReader.h"
#include "Audio/FolderSync.h"
#include "Audio/PCMRecordingWriter.h"
#include "Audio/PipelineRecordingCoordinator.h"

#include "AudioTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace velquin;
using test::readFile;

namespace {

constexpr int kHeaderSize = 68; // file header, desc chunk, data chunk header, edit count

float streamValue(std::int64_t i)
{
    return static_cast<float>(i % 20000 - 10000) / 32768.0f;
}

std::vector<float> block(std::int64_t first, int count = 320)
{
    std::vector<float> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        out[static_cast<size_t>(i)] = streamValue(first + i);
    return out;
}

// Every whole sample in the file must be the stream's, in order.
std::int64_t verifiedFrames(const QString& path)
{
    CafAudioReader reader(path);
    const std::vector<float> samples = reader.readAll();
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != streamValue(static_cast<std::int64_t>(i)))
            return -1;
    }
    return static_cast<std::int64_t>(samples.size());
}

} // namespace

class TestPCMRecordingWriter : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void closedFileIsCompleteAndExact();
    void nonFiniteSamplesAreWrittenAsSilenceAndCounted();
    void openFileReadsBackWhileItGrows();
    void replacesAnExistingFileAndIgnoresBlocksAfterClose();
    void holdsItsLockWhileOpen();
    void cannotCreateGivesAClearError();
    void cutFileReadsBackEveryWholeSample_data();
    void cutFileReadsBackEveryWholeSample();
    void killedWriterLeavesEverySampleReadable_data();
    void killedWriterLeavesEverySampleReadable();
    void diskFullReachesTheCallerAndKeepsWhatWasWritten();
    void writingResumesOnSampleBoundariesAfterAFailure();
    void failedFlushReachesTheCaller_data();
    void failedFlushReachesTheCaller();
    void failedFolderFlushIsRetriedAndReportedIfItLasts_data();
    void failedFolderFlushIsRetriedAndReportedIfItLasts();

private:
    QString path(const QString& name = QStringLiteral("rec_1700000000.partial.caf")) const
    {
        return m_dir->path() + QLatin1Char('/') + name;
    }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestPCMRecordingWriter::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestPCMRecordingWriter::closedFileIsCompleteAndExact()
{
    PCMRecordingWriter writer(path());
    for (int b = 0; b < 10; ++b) {
        const std::vector<float> samples = block(b * 320);
        writer.consume(samples.data(), 320);
    }
    writer.close();
    QCOMPARE(writer.framesWritten(), std::int64_t(3200));

    const QByteArray bytes = readFile(path());
    QCOMPARE(bytes.size(), kHeaderSize + 3200 * 2);
    QCOMPARE(bytes.left(4), QByteArray("caff"));
    QCOMPARE(bytes.mid(8, 4), QByteArray("desc"));
    QCOMPARE(bytes.mid(28, 4), QByteArray("lpcm"));
    QCOMPARE(bytes.mid(32, 4), QByteArray::fromHex("00000002")); // little-endian integers
    QCOMPARE(bytes.mid(52, 4), QByteArray("data"));
    QCOMPARE(bytes.mid(56, 8), QByteArray::fromHex("0000000000001904")); // 4 + 6400
    QCOMPARE(verifiedFrames(path()), std::int64_t(3200));

    CafAudioReader reader(path());
    QCOMPARE(reader.sampleRate(), 16000.0);
    QCOMPARE(reader.channels(), 1);
    QVERIFY(!reader.isOpus());
}

void TestPCMRecordingWriter::nonFiniteSamplesAreWrittenAsSilenceAndCounted()
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> samples { 0.5f, nan, inf, -inf, -0.5f, 2.0f, -2.0f, -nan };
    PCMRecordingWriter writer(path());
    writer.consume(samples.data(), static_cast<int>(samples.size()));
    writer.close();
    QCOMPARE(writer.nonFiniteSamples(), std::uint64_t(4));
    const std::vector<float> expected { 0.5f, 0.0f, 0.0f, 0.0f, -0.5f, 32767.0f / 32768.0f, -1.0f, 0.0f };
    QCOMPARE(CafAudioReader(path()).readAll(), expected);
}

void TestPCMRecordingWriter::openFileReadsBackWhileItGrows()
{
    PCMRecordingWriter writer(path());
    for (int b = 0; b < 5; ++b) {
        const std::vector<float> samples = block(b * 320);
        writer.consume(samples.data(), 320);
    }
    QTRY_COMPARE_WITH_TIMEOUT(writer.framesWritten(), std::int64_t(1600), 5000);
    QCOMPARE(readFile(path()).mid(56, 8), QByteArray::fromHex("ffffffffffffffff"));
    QCOMPARE(verifiedFrames(path()), std::int64_t(1600));
}

void TestPCMRecordingWriter::replacesAnExistingFileAndIgnoresBlocksAfterClose()
{
    QFile old(path());
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(50000, 'x'));
    old.close();

    PCMRecordingWriter writer(path());
    const std::vector<float> samples = block(0);
    writer.consume(samples.data(), 320);
    writer.close();
    writer.consume(samples.data(), 320);
    writer.close();
    QCOMPARE(verifiedFrames(path()), std::int64_t(320));
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("rec_1700000000.partial.caf") });
}

void TestPCMRecordingWriter::holdsItsLockWhileOpen()
{
    auto lockable = [this] {
        const int fd = ::open(QFile::encodeName(path()).constData(), O_RDONLY);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        return free;
    };
    PCMRecordingWriter writer(path());
    QVERIFY(!lockable());
    writer.close();
    QVERIFY(lockable());
}

void TestPCMRecordingWriter::cannotCreateGivesAClearError()
{
    try {
        PCMRecordingWriter writer(m_dir->path() + QStringLiteral("/missing/rec_1.partial.caf"));
        QFAIL("no error");
    } catch (const RecordingWriteError& error) {
        QVERIFY2(error.errorDescription().startsWith(
                     QStringLiteral("Couldn't create the recording file rec_1.partial.caf")),
            qPrintable(error.errorDescription()));
    }
}

void TestPCMRecordingWriter::cutFileReadsBackEveryWholeSample_data()
{
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("cutAt");
    QTest::addColumn<int>("expectedFrames"); // -1: refused as damaged

    QTest::newRow("inside the file header") << false << 5 << -1;
    QTest::newRow("inside the description") << false << 30 << -1;
    QTest::newRow("inside the data chunk header") << false << 60 << -1;
    QTest::newRow("header only") << false << kHeaderSize << 0;
    QTest::newRow("half of the first sample") << false << kHeaderSize + 1 << 0;
    QTest::newRow("in the middle of a sample") << false << kHeaderSize + 2 * 500 + 1 << 500;
    QTest::newRow("on a sample boundary") << false << kHeaderSize + 2 * 777 << 777;
    QTest::newRow("closed file cut short") << true << kHeaderSize + 2 * 900 + 1 << 900;
}

void TestPCMRecordingWriter::cutFileReadsBackEveryWholeSample()
{
    QFETCH(bool, closed);
    QFETCH(int, cutAt);
    QFETCH(int, expectedFrames);

    {
        PCMRecordingWriter writer(path());
        const std::vector<float> samples = block(0, 1000);
        writer.consume(samples.data(), 1000);
        writer.close();
    }
    QByteArray bytes = readFile(path());
    if (!closed)
        bytes.replace(56, 8, QByteArray(8, '\xff')); // as a crash leaves it
    QFile file(path());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes.left(cutAt));
    file.close();

    if (expectedFrames < 0) {
        try {
            CafAudioReader reader(path());
            QFAIL("a cut header must not read as audio");
        } catch (const AudioFileError& error) {
            QVERIFY(!error.errorDescription().isEmpty());
        }
        return;
    }
    QCOMPARE(verifiedFrames(path()), std::int64_t(expectedFrames));
}

void TestPCMRecordingWriter::killedWriterLeavesEverySampleReadable_data()
{
    QTest::addColumn<int>("killAfterFrames"); // 0: as soon as the file exists
    QTest::newRow("just opened") << 0;
    QTest::newRow("first block") << 1;
    QTest::newRow("a second of audio") << 16000;
    QTest::newRow("several seconds") << 100000;
}

void TestPCMRecordingWriter::killedWriterLeavesEverySampleReadable()
{
    QFETCH(int, killAfterFrames);
    QProcess child;
    child.start(QStringLiteral(VELQUIN_AUDIO_WRITER_CHILD), { path() });
    QVERIFY(child.waitForStarted(10000));
    std::int64_t reported = -1;
    QElapsedTimer timer;
    timer.start();
    while (reported < killAfterFrames && timer.elapsed() < 60000) {
        if (!child.canReadLine() && !child.waitForReadyRead(1000))
            continue;
        while (child.canReadLine()) {
            const QByteArray line = child.readLine().trimmed();
            if (line == "opened")
                reported = std::max<std::int64_t>(reported, 0);
            else if (line.startsWith("written "))
                reported = line.mid(8).toLongLong();
        }
    }
    QVERIFY2(reported >= killAfterFrames, "the writer did not get that far");

    // While it runs, recovery must leave its file alone, from this other process too.
    const auto recovered = PipelineRecordingCoordinator::recoverPartialRecordingsNow(m_dir->path());
    QVERIFY(recovered.isEmpty());
    QVERIFY(QFile::exists(path()));

    child.kill(); // SIGKILL
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    const std::int64_t frames = verifiedFrames(path());
    QVERIFY2(frames >= reported, qPrintable(QStringLiteral("%1 of %2 samples").arg(frames).arg(reported)));
}

void TestPCMRecordingWriter::diskFullReachesTheCallerAndKeepsWhatWasWritten()
{
    // The disk fills up in the middle of the fourth block and stays full.
    std::atomic<size_t> budget = kHeaderSize + 3 * 640 + 100;
    auto write = [&](int fd, const void* data, size_t size) -> ssize_t {
        const size_t allowed = std::min(size, budget.load());
        if (allowed == 0) {
            errno = ENOSPC;
            return -1;
        }
        budget -= allowed;
        return ::write(fd, data, allowed);
    };
    std::atomic<int> failures = 0;
    QString reported;
    test::LogCapture log;
    PCMRecordingWriter writer(path(), write, [&](const RecordingWriteError& error) {
        reported = error.errorDescription();
        ++failures;
    });
    for (int b = 0; b < 8; ++b) {
        const std::vector<float> samples = block(b * 320);
        writer.consume(samples.data(), 320);
        // One block per write, so the failure lands inside a block.
        QTRY_VERIFY_WITH_TIMEOUT(
            writer.framesWritten() == std::min(b + 1, 3) * 320 && (b < 3 || failures == 1), 5000);
    }
    try {
        writer.close();
        QFAIL("close() must report the failed writes");
    } catch (const RecordingWriteError& error) {
        QCOMPARE(error.errorDescription(), reported);
    }
    QCOMPARE(failures.load(), 1);
    QVERIFY2(reported.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(reported));
    QCOMPARE(log.messages().filter(QStringLiteral("Write failed:")).size(), 1);
    QCOMPARE(QFileInfo(path()).size(), qint64(kHeaderSize + 3 * 640));
    QCOMPARE(verifiedFrames(path()), std::int64_t(960));
}

void TestPCMRecordingWriter::writingResumesOnSampleBoundariesAfterAFailure()
{
    // Only the fourth block fails, after half of it reached the disk.
    std::atomic<int> call = 0;
    auto write = [&](int fd, const void* data, size_t size) -> ssize_t {
        const int n = call++;
        if (n == 4) // header, three blocks, then this one
            return ::write(fd, data, size / 2 + 1);
        if (n == 5) {
            errno = EIO;
            return -1;
        }
        return ::write(fd, data, size);
    };
    PCMRecordingWriter writer(path(), write);
    for (int b = 0; b < 6; ++b) {
        const std::vector<float> samples = block(b * 320);
        writer.consume(samples.data(), 320);
        QTRY_VERIFY_WITH_TIMEOUT(call.load() >= (b < 3 ? b + 2 : b + 3), 5000);
    }
    QVERIFY_THROWS_EXCEPTION(RecordingWriteError, writer.close());
    QCOMPARE(writer.framesWritten(), std::int64_t(5 * 320));

    CafAudioReader reader(path());
    const std::vector<float> samples = reader.readAll();
    QCOMPARE(samples.size(), size_t(5 * 320));
    std::vector<float> expected;
    for (int b : { 0, 1, 2, 4, 5 }) {
        const std::vector<float> part = block(b * 320);
        expected.insert(expected.end(), part.begin(), part.end());
    }
    QCOMPARE(samples, expected);
}

void TestPCMRecordingWriter::failedFlushReachesTheCaller_data()
{
    // The writer flushes about every second of audio and once more when it closes.
    QTest::addColumn<int>("blocks");
    QTest::newRow("while recording") << 100;
    QTest::newRow("at close") << 10;
}

void TestPCMRecordingWriter::failedFlushReachesTheCaller()
{
    QFETCH(int, blocks);
    // The first flush to the disk fails, as a failing disk reports it.
    std::atomic<int> syncs = 0;
    auto sync = [&](int fd) {
        if (syncs++ == 0) {
            errno = EIO;
            return -1;
        }
        return ::fdatasync(fd);
    };
    test::LogCapture log;
    PCMRecordingWriter writer(path(), {}, {}, sync);
    for (int b = 0; b < blocks; ++b) {
        const std::vector<float> samples = block(b * 320);
        writer.consume(samples.data(), 320);
    }
    try {
        writer.close();
        QFAIL("close() must report the failed flush");
    } catch (const RecordingWriteError& error) {
        QVERIFY2(error.errorDescription().contains(QString::fromLocal8Bit(std::strerror(EIO))),
            qPrintable(error.errorDescription()));
    }
    QCOMPARE(log.messages().filter(QStringLiteral("Write failed:")).size(), 1);
    QCOMPARE(verifiedFrames(path()), std::int64_t(blocks * 320));
}

void TestPCMRecordingWriter::failedFolderFlushIsRetriedAndReportedIfItLasts_data()
{
    // Until the folder is flushed, a power cut could lose the recording's name: the start goes on
    // (the audio is being written), the flush is tried again with the audio's, and a stop with the
    // name still not on the disk is a failure, so the partial file is kept.
    QTest::addColumn<bool>("lasts");
    QTest::newRow("mended while recording") << false;
    QTest::newRow("still failing at close") << true;
}

void TestPCMRecordingWriter::failedFolderFlushIsRetriedAndReportedIfItLasts()
{
    QFETCH(bool, lasts);
    struct Restore
    {
        ~Restore() { folderSyncFailureForTesting = 0; }
    } restore;
    test::LogCapture log;
    folderSyncFailureForTesting = EIO;
    PCMRecordingWriter writer(path());
    if (!lasts)
        folderSyncFailureForTesting = 0;
    const int blocks = 160; // about three seconds: several flushes of the audio
    for (int b = 0; b < blocks; ++b) {
        const std::vector<float> samples = block(b * 320);
        writer.consume(samples.data(), 320);
    }
    QTRY_COMPARE(writer.framesWritten(), std::int64_t(blocks * 320));
    if (!lasts) {
        // Mended by the flushes while recording, not only by the close.
        QTRY_VERIFY(log.contains(QStringLiteral("is flushed now")));
        writer.close();
        QVERIFY(!writer.writeError());
    } else {
        try {
            writer.close();
            QFAIL("close() must report that the recording's name may not be on the disk");
        } catch (const RecordingWriteError& error) {
            QVERIFY2(error.errorDescription().contains(QStringLiteral("Couldn't flush the folder")),
                qPrintable(error.errorDescription()));
        }
    }
    QCOMPARE(verifiedFrames(path()), std::int64_t(blocks * 320));
}

QTEST_GUILESS_MAIN(TestPCMRecordingWriter)
#include "TestPCMRecordingWriter.moc"
