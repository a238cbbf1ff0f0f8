#include "Audio/RecordingFileManager.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin {

namespace {

const QLoggingCategory& filesLog()
{
    return logCategory("RecordingFiles");
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Copies a regular file that cannot be renamed across file systems (the private temporary folder is
// often on tmpfs). The copy is complete and flushed before it takes its name, and never replaces a
// file that appeared there meanwhile. Returns an empty string on success, else the reason.
QString copyAcross(const QByteArray& source, const QByteArray& destination, const struct stat& expected)
{
    const int in = ::open(source.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return systemError(errno);
    struct stat st
    {
    };
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != expected.st_ino
        || st.st_dev != expected.st_dev) {
        ::close(in);
        return QStringLiteral("the file changed while it was being moved");
    }
    const QByteArray temporary = destination + ".migrating";
    ::unlink(temporary.constData());
    const int out = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return systemError(error);
    }
    QString failure;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure = systemError(errno);
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                failure = systemError(w < 0 ? errno : ENOSPC);
                break;
            }
            done += w;
        }
        if (!failure.isEmpty())
            break;
    }
    if (failure.isEmpty() && ::fsync(out) != 0)
        failure = systemError(errno);
    ::close(out);
    ::close(in);
    // link() fails rather than replace a destination that appeared in the meantime.
    if (failure.isEmpty() && ::link(temporary.constData(), destination.constData()) != 0)
        failure = systemError(errno);
    ::unlink(temporary.constData());
    if (failure.isEmpty() && ::unlink(source.constData()) != 0)
        failure = systemError(errno);
    return failure;
}

// True when both are regular files with the same bytes.
bool sameContent(const QByteArray& first, const QByteArray& second)
{
    const int a = ::open(first.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int b = ::open(second.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool same = false;
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    if (a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISREG(sa.st_mode)
        && S_ISREG(sb.st_mode) && sa.st_size == sb.st_size) {
        static constexpr size_t kChunk = 1 << 16;
        std::vector<char> bufferA(kChunk);
        std::vector<char> bufferB(kChunk);
        auto fill = [](int fd, char* out, size_t size) {
            size_t done = 0;
            while (done < size) {
                const ssize_t n = ::read(fd, out + done, size - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            return done;
        };
        for (;;) {
            const size_t na = fill(a, bufferA.data(), kChunk);
            const size_t nb = fill(b, bufferB.data(), kChunk);
            if (na != nb || std::memcmp(bufferA.data(), bufferB.data(), na) != 0)
                break;
            if (na < kChunk) {
                same = true;
                break;
            }
        }
    }
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
    return same;
}

// Makes a moved recording owner-only, as every other audio file is: only while `path` is still
// the file that was moved.
void makeOwnerOnly(const QByteArray& path, const struct stat& moved)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == moved.st_ino && st.st_dev == moved.st_dev
        && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        qCWarning(filesLog()).noquote()
            << "Cannot make" << QFile::decodeName(path) << "private:" << systemError(errno);
    ::close(fd);
}

// Creates the recordings folder owner-only, and tightens one that others can read. A folder that
// cannot be tightened (someone else's, say) is still used: every recording in it is owner-only.
bool makeRecordingsFolder(const QString& folder)
{
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        return false;
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st
    {
    };
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        qCWarning(filesLog()).noquote()
            << "Cannot make the recordings folder" << folder << "private:" << systemError(errno);
    return true;
}

} // namespace

RecordingFileManager::RecordingFileManager(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentSecsSinceEpoch(); }))
{
}

QString RecordingFileManager::recordingsDirectory()
{
    return paths::applicationSupportDirectory() + QStringLiteral("/Velquin/Recordings");
}

QString RecordingFileManager::legacyRecordingsDirectory()
{
    const QString temporary = paths::privateTemporaryDirectory();
    return temporary.isEmpty() ? QString() : temporary + QStringLiteral("/Recordings");
}

QString RecordingFileManager::recordingID(const QString& fileName)
{
    QString stem = fileName;
    if (stem.endsWith(QLatin1String(kPartialSuffix)))
        stem.chop(static_cast<int>(std::strlen(kPartialSuffix)));
    else if (stem.endsWith(QLatin1String(kFinalSuffix)))
        stem.chop(static_cast<int>(std::strlen(kFinalSuffix)));
    const qsizetype underscore = stem.lastIndexOf(QLatin1Char('_'));
    return underscore <= 0 ? QString() : stem.left(underscore);
}

QUrl RecordingFileManager::recordingURL(const QString& recordingID) const
{
    // The id becomes part of a path: it must not climb out of the folder or name a subfolder.
    QString safeID = recordingID;
    safeID.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1String(".."), QLatin1String("_"));
    safeID.remove(QChar(0));
    const QString name = safeID + QLatin1Char('_') + QString::number(m_clock());
    return QUrl::fromLocalFile(recordingsDirectory() + QLatin1Char('/') + name);
}

void RecordingFileManager::ensureRecordingsDirectory() const
{
    const QString folder = recordingsDirectory();
    if (!makeRecordingsFolder(folder))
        throw RecordingFolderError(QStringLiteral("Couldn't create the recordings folder %1.").arg(folder));
}

QList<QPair<QUrl, QUrl>> RecordingFileManager::migrateLegacyRecordings() const
{
    QList<QPair<QUrl, QUrl>> moved;
    const QString legacy = legacyRecordingsDirectory();
    if (legacy.isEmpty())
        return moved;
    const QStringList names = QDir(legacy).entryList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    if (names.isEmpty())
        return moved;

    const QString destinationFolder = recordingsDirectory();
    makeRecordingsFolder(destinationFolder);

    for (const QString& name : names) {
        if (name.startsWith(QLatin1Char('.')))
            continue;
        const QString sourcePath = legacy + QLatin1Char('/') + name;
        const QString destinationPath = destinationFolder + QLatin1Char('/') + name;
        const QByteArray source = QFile::encodeName(sourcePath);
        const QByteArray destination = QFile::encodeName(destinationPath);

        // Regular files only, never through a link: nothing planted here may be carried into the
        // data folder.
        struct stat st
        {
        };
        if (::lstat(source.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
            continue;

        QString failure;
        struct stat existing
        {
        };
        if (::lstat(destination.constData(), &existing) == 0) {
            // The copy already in the recordings folder stays. The old one goes only when it is
            // the same recording byte for byte; anything else may be the only copy of a meeting.
            if (!sameContent(source, destination))
                failure = QStringLiteral("a different file of that name is already in the recordings folder");
            else if (::unlink(source.constData()) != 0)
                failure = systemError(errno);
        } else if (::renameat2(
                       AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(), RENAME_NOREPLACE)
            != 0) {
            const int error = errno;
            failure = error == EXDEV ? copyAcross(source, destination, st) : systemError(error);
        } else {
            makeOwnerOnly(destination, st);
        }
        if (!failure.isEmpty()) {
            qCCritical(filesLog()).noquote() << QString::asprintf(
                "Migration of %s failed: %s", qUtf8Printable(name), qUtf8Printable(failure));
            continue;
        }
        moved.append({ QUrl::fromLocalFile(sourcePath), QUrl::fromLocalFile(destinationPath) });
    }
    if (!moved.isEmpty())
        qCInfo(filesLog()).noquote() << QString::asprintf(
            "Moved %lld recording file(s) out of tmp into Application Support",
            static_cast<long long>(moved.size()));
    return moved;
}

} // namespace velquin
