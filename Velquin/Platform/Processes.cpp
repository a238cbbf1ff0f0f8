#include "Platform/Processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <unistd.h>

#include <climits>

namespace velquin {

namespace processes {

QString name(std::int32_t pid)
{
    if (pid <= 0)
        return {};
    QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.read(256)).trimmed();
}

QString executablePath(std::int32_t pid)
{
    if (pid <= 0)
        return {};
    const QByteArray link = QStringLiteral("/proc/%1/exe").arg(pid).toUtf8();
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.constData(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    QString path = QFile::decodeName(QByteArray(buffer, static_cast<int>(length)));
    if (path.endsWith(QLatin1String(" (deleted)")))
        path.chop(10);
    return path;
}

QList<std::int32_t> all()
{
    QList<std::int32_t> pids;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : names) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (ok && pid > 0)
            pids.append(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace processes

QList<RunningApplication> runningApplications(const DesktopEntryIndex& index)
{
    QList<RunningApplication> applications;
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    // Many processes share an executable (browser helpers): look each one up once.
    QHash<QString, std::optional<DesktopEntry>> byExecutable;
    for (const std::int32_t pid : processes::all()) {
        if (pid == self)
            continue;
        const QString executable = processes::executablePath(pid);
        if (executable.isEmpty())
            continue;
        auto it = byExecutable.find(executable);
        if (it == byExecutable.end())
            it = byExecutable.insert(executable, index.forExecutable(executable));
        if (!it.value())
            continue;
        const DesktopEntry& entry = *it.value();
        applications.append({ pid, entry.name, entry.id, QUrl::fromLocalFile(entry.path), entry.iconName });
    }
    return applications;
}

} // namespace velquin
