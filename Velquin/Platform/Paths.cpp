#include "Platform/Paths.h"

#include "Platform/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace velquin::paths {

namespace {

QString fromEnvironmentOr(const char* name, const QString& fallback)
{
    const QString value = qEnvironmentVariable(name);
    // XDG: a relative path is invalid and must be ignored.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return fallback;
}

bool isPrivateDirectory(const QString& path, QString* why)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        *why = QStringLiteral("cannot be read");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("is not a folder (or is a link)");
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *why = QStringLiteral("belongs to another user");
        return false;
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(QFile::encodeName(path).constData(), 0700) != 0) {
        *why = QStringLiteral("is readable by others and cannot be made private");
        return false;
    }
    return true;
}

} // namespace

QString applicationSupportDirectory()
{
    return fromEnvironmentOr("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
}

QString dataDirectory()
{
    return applicationSupportDirectory() + QStringLiteral("/Velquin");
}

QString configDirectory()
{
    return fromEnvironmentOr("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config"))
        + QStringLiteral("/Velquin");
}

QString privateTemporaryDirectory()
{
    QString path;
    if (const QString explicitDir = qEnvironmentVariable("VELQUIN_TMPDIR"); !explicitDir.isEmpty())
        path = QDir::cleanPath(explicitDir);
    else if (const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
             !runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        path = QDir::cleanPath(runtime) + QStringLiteral("/velquin");
    else
        path = QDir::tempPath() + QStringLiteral("/velquin-") + QString::number(::getuid());

    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        qCWarning(logCategory("Paths")) << "Cannot create the private temporary folder" << path;
        return {};
    }
    QString why;
    if (!isPrivateDirectory(path, &why)) {
        qCWarning(logCategory("Paths")) << "Refusing the temporary folder" << path << ":" << why;
        return {};
    }
    return path;
}

bool ensureDirectory(const QString& path)
{
    return QDir().mkpath(path);
}

} // namespace velquin::paths
