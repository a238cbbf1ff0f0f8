#include "Audio/PipelineRecordingCoordinator.h"

#include "Audio/CafAudioReader.h"
#include "Audio/OpusEncoder.h"
#include "Audio/RecordingFileManager.h"
#include "Platform/Async.h"
#include "Platform/Log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin {

namespace {

const QLoggingCategory& recoveryLog()
{
    return logCategory("RecordingRecovery");
}

// Deletes `path` only while it is still the file we examined (open as `fd`); true when it did.
bool unlinkIfSame(const QByteArray& path, int fd)
{
    struct stat opened
    {
    };
    struct stat named
    {
    };
    if (::fstat(fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0 && opened.st_ino == named.st_ino
        && opened.st_dev == named.st_dev)
        return ::unlink(path.constData()) == 0;
    return false;
}

// The hidden names our own writers give a file until it is complete: the recording writer's
// ".<id>_<seconds>.partial.caf.creating-<pid>" and the transcoder's ".<id>_<seconds>.caf.XXXXXX".
bool isOurTemporaryName(const QString& name)
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^\.(.+)(\.partial\.caf\.creating-[0-9]+|\.caf\.[A-Za-z0-9]{6})$)"));
    const QRegularExpressionMatch match = pattern.match(name);
    return match.hasMatch() && !RecordingFileManager::recordingID(match.captured(1)).isEmpty();
}

// Removes what a crash left of our own temporary files: a recording writer's file that never got
// its header and name, a transcoder's unfinished Opus file. Neither holds audio found nowhere else
// (the writer names its file before the first sample; the partial file outlives the transcode).
// Each writer holds an exclusive lock on its temporary file from the moment it creates it until it
// names it, so a file we can lock has no live writer. An empty file may have a writer that has not
// locked it yet: it is left until it is a minute old, and not even locked to look at it (a writer
// that found it locked in that moment would fail to start). A writer writes only once it holds the
// lock, so a file with data in it is locked by its writer for as long as that writer lives.
void removeLeftoverTemporaryFiles(const QDir& dir)
{
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        if (!isOurTemporaryName(name))
            continue;
        const QByteArray path = QFile::encodeName(dir.filePath(name));
        struct stat st
        {
        };
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
            continue;
        const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        const bool removable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
            && (st.st_size > 0 || ::time(nullptr) - st.st_ctim.tv_sec > 60)
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (removable && unlinkIfSame(path, fd))
            qCInfo(recoveryLog()).noquote() << "Removed the unfinished temporary file" << name;
        ::close(fd);
    }
}

} // namespace

QList<PipelineRecordingCoordinator::RecoveredRecording>
PipelineRecordingCoordinator::recoverPartialRecordingsNow(const QString& folder)
{
    QList<RecoveredRecording> recovered;
    const QDir dir(folder);
    if (!dir.exists())
        return recovered;
    removeLeftoverTemporaryFiles(dir);
    const QString suffix = QLatin1String(RecordingFileManager::kPartialSuffix);
    const QStringList names
        = dir.entryList({ QLatin1Char('*') + suffix }, QDir::Files | QDir::System, QDir::Name);

    for (const QString& name : names) {
        if (name.startsWith(QLatin1Char('.')) || !name.endsWith(suffix))
            continue;
        const QString partialPath = dir.filePath(name);
        const QByteArray partial = QFile::encodeName(partialPath);

        // Nothing is deleted for a name we cannot attribute to a recording.
        const QString id = RecordingFileManager::recordingID(name);
        if (id.isEmpty()) {
            qCCritical(recoveryLog()).noquote() << QString::asprintf(
                "Couldn't parse recording id from %s; skipping DB repair", qUtf8Printable(name));
            continue;
        }

        // Regular files only: opening a FIFO or a device named like a recording could block
        // start-up forever or do worse. The check is repeated on the open file, and the open never
        // waits, should the entry be swapped in between.
        struct stat st
        {
        };
        if (::lstat(partial.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const int fd = ::open(partial.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue; // gone, a link, or unreadable: not ours to touch
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        // A running recording's writer holds this lock for its whole life.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            qCInfo(recoveryLog()).noquote() << "Skipping" << name << "while it is being recorded";
            ::close(fd);
            continue;
        }

        if (st.st_size < kRecoverySizeThreshold) {
            unlinkIfSame(partial, fd);
            ::close(fd);
            continue;
        }

        const QDateTime endDate
            = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec).addMSecs(st.st_mtim.tv_nsec / 1000000);
        const QString stem = name.left(name.size() - suffix.size());
        const QString finalPath = dir.filePath(stem + QLatin1String(RecordingFileManager::kFinalSuffix));
        try {
            // What the partial file holds; the transcoder explains a file it cannot read.
            std::int64_t expected = -1;
            try {
                expected = CafAudioReader(partialPath).frameCount();
            } catch (const AudioFileError&) {
            }
            // The transcoder decodes its new file through, packet by packet, before it replaces a
            // stale final file with it, and returns the samples it holds. The partial file is the
            // only other copy: it goes only when that is exactly what the partial file holds.
            const std::int64_t encoded = OpusEncoder::encodeFile(partialPath, finalPath, kOpusBitrate);
            if (expected < 0 || encoded != expected)
                throw OpusEncoder::EncoderError::writeFailed(
                    QStringLiteral("the recording did not read back whole"));
            // The final file keeps the time of the last audio, not of this transcode: a launch that
            // ends before the row is updated still dates the recording's end by its file.
            const struct timespec times[2] = { { 0, UTIME_OMIT }, st.st_mtim };
            if (::utimensat(AT_FDCWD, QFile::encodeName(finalPath).constData(), times, 0) != 0)
                qCWarning(recoveryLog()).noquote()
                    << "Could not date" << finalPath << ":" << std::strerror(errno);
            unlinkIfSame(partial, fd);
            qCInfo(recoveryLog()).noquote() << QString::asprintf(
                "Recovered %s → %s", qUtf8Printable(name), qUtf8Printable(QFileInfo(finalPath).fileName()));
            recovered.append({ id, QUrl::fromLocalFile(finalPath), endDate });
        } catch (const Error& error) {
            qCCritical(recoveryLog()).noquote() << QString::asprintf(
                "Recovery failed for %s: %s", qUtf8Printable(name), qUtf8Printable(error.errorDescription()));
        } catch (const std::exception& error) {
            // Out of memory on a huge file, say: that file waits for the next launch, the others
            // are still salvaged, and the caller never sees an exception.
            qCCritical(recoveryLog()).noquote()
                << QString::asprintf("Recovery failed for %s: %s", qUtf8Printable(name), error.what());
        }
        ::close(fd);
    }
    return recovered;
}

QCoro::Task<QList<PipelineRecordingCoordinator::RecoveredRecording>>
PipelineRecordingCoordinator::recoverPartialRecordings(QString folder)
{
    // Closure and task are built in statements of their own: g++ 12 may destroy temporaries of a
    // co_await expression twice.
    auto work = [folder] { return recoverPartialRecordingsNow(folder); };
    auto task = async::runInBackground(std::move(work));
    co_return co_await std::move(task);
}

} // namespace velquin
