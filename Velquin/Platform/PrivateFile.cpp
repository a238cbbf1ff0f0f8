#include "Platform/PrivateFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin::files {

namespace {

bool ensurePrivateFolder(const QString& folder, QString* error)
{
    if (QFileInfo(folder).isDir())
        return true;
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create the folder %1").arg(folder);
        return false;
    }
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

void syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

bool writePrivateFile(const QString& path, const QByteArray& data, QString* error)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!ensurePrivateFolder(folder, error))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // A new file would otherwise get 0666 less the umask, and an old one's looser mode would carry on.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *error = QStringLiteral("cannot make the file private: ") + file.errorString();
        file.cancelWriting();
        return false;
    }
    if (file.write(data) != data.size()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    syncFolder(folder);
    return true;
}

ReadResult readSmallFile(const QString& path, qint64 maxBytes)
{
    ReadResult result;
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        result.status = ReadResult::Status::Failed;
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    result.status = ReadResult::Status::Failed;
    if (!S_ISREG(st.st_mode)) {
        result.error = QStringLiteral("not a regular file");
        return result;
    }
    if (st.st_size > maxBytes) {
        result.error = QStringLiteral("file of %1 bytes is larger than the limit of %2 bytes")
                           .arg(qint64(st.st_size))
                           .arg(maxBytes);
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return result;
    }
    // The file may have grown since stat: never read past the cap.
    result.data = file.read(maxBytes + 1);
    if (result.data.size() > maxBytes) {
        result.data.clear();
        result.error = QStringLiteral("file is larger than the limit of %1 bytes").arg(maxBytes);
        return result;
    }
    if (file.error() != QFileDevice::NoError) {
        result.data.clear();
        result.error = file.errorString();
        return result;
    }
    result.status = ReadResult::Status::Read;
    return result;
}

std::optional<QString> setAside(const QString& path)
{
    const QString stem = path + QStringLiteral(".unreadable-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
    // Another file set aside in the same millisecond is not replaced: link() never overwrites.
    QString aside = stem;
    const QByteArray from = QFile::encodeName(path);
    for (int n = 1; ::link(from.constData(), QFile::encodeName(aside).constData()) != 0; ++n) {
        if (errno != EEXIST || n > 100)
            return std::nullopt;
        aside = stem + QLatin1Char('-') + QString::number(n);
    }
    if (::unlink(from.constData()) != 0) {
        ::unlink(QFile::encodeName(aside).constData());
        return std::nullopt;
    }
    syncFolder(QFileInfo(path).absolutePath());
    return aside;
}

KeptRead readOrSetAside(
    const QString& path, qint64 maxBytes, const std::function<QString(const QByteArray& data)>& accept)
{
    KeptRead result;
    const ReadResult read = readSmallFile(path, maxBytes);
    if (read.status == ReadResult::Status::Missing)
        return result;
    result.problem = read.error;
    if (read.status == ReadResult::Status::Read) {
        result.problem = accept(read.data);
        if (result.problem.isEmpty()) {
            result.status = KeptRead::Status::Read;
            return result;
        }
    }
    if (const std::optional<QString> aside = setAside(path)) {
        result.status = KeptRead::Status::SetAside;
        result.asidePath = *aside;
    } else {
        result.status = KeptRead::Status::InTheWay;
    }
    return result;
}

} // namespace velquin::files
