#include "Audio/RecordingFileManager.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    if (!QDir().mkpath(folder))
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
    QDir().mkpath(destinationFolder);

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
            // The copy already in the recordings folder wins.
            if (::unlink(source.constData()) != 0)
                failure = systemError(errno);
        } else if (::renameat2(
                       AT_FDCWD, source.constData(), AT_FDCWD, destination.constData(), RENAME_NOREPLACE)
            != 0) {
            const int error = errno;
            failure = error == EXDEV ? copyAcross(source, destination, st) : systemError(error);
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
