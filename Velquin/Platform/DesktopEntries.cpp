#include "Platform/DesktopEntries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

namespace velquin {

namespace {

// Folders that hold many unrelated programs: never taken as an application's own folder.
bool isSharedFolder(const QString& folder)
{
    static const QSet<QString> shared = { QStringLiteral("/"), QStringLiteral("/usr"),
        QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin"), QStringLiteral("/usr/lib"),
        QStringLiteral("/usr/lib64"), QStringLiteral("/usr/libexec"), QStringLiteral("/usr/local"),
        QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/local/lib"), QStringLiteral("/usr/share"),
        QStringLiteral("/usr/games"), QStringLiteral("/bin"), QStringLiteral("/sbin"), QStringLiteral("/lib"),
        QStringLiteral("/lib64"), QStringLiteral("/opt"), QStringLiteral("/snap"),
        QStringLiteral("/snap/bin"), QStringLiteral("/app"), QStringLiteral("/app/bin"),
        QStringLiteral("/home"), QStringLiteral("/tmp"), QStringLiteral("/var/lib/flatpak/exports/bin") };
    if (shared.contains(folder) || folder.contains(QLatin1String("-linux-gnu")))
        return true;
    const QString home = QDir::homePath();
    return folder == home || folder == home + QStringLiteral("/.local")
        || folder == home + QStringLiteral("/.local/bin") || folder == home + QStringLiteral("/bin");
}

// The first word of an Exec= line, with the desktop-entry format's double quotes taken off.
QString execProgram(const QString& exec)
{
    const QString line = exec.trimmed();
    if (line.startsWith(QLatin1Char('"'))) {
        QString word;
        for (int i = 1; i < line.size(); ++i) {
            const QChar c = line.at(i);
            if (c == QLatin1Char('\\') && i + 1 < line.size()) {
                word += line.at(++i);
                continue;
            }
            if (c == QLatin1Char('"'))
                break;
            word += c;
        }
        return word;
    }
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    return space < 0 ? line : line.left(space);
}

// The file a program name stands for: itself when absolute, else the first match on $PATH.
QString resolveProgram(const QString& program)
{
    if (program.isEmpty())
        return {};
    if (program.startsWith(QLatin1Char('/')))
        return QFileInfo(program).canonicalFilePath();
    const QString found = QStandardPaths::findExecutable(program);
    return found.isEmpty() ? QString() : QFileInfo(found).canonicalFilePath();
}

} // namespace

std::optional<QString> lastDotComponent(const QString& text)
{
    const QString last = text.section(QLatin1Char('.'), -1);
    if (last.isEmpty())
        return std::nullopt;
    return last;
}

QStringList DesktopEntryIndex::applicationDirectories()
{
    QStringList folders;
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    folders << dataHome + QStringLiteral("/applications");
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << dir + QStringLiteral("/applications");
    return folders;
}

std::optional<DesktopEntry> DesktopEntryIndex::read(const QString& path, const QString& id)
{
    QFile file(path);
    // A desktop entry is small; anything huge is not one.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 1024 * 1024)
        return std::nullopt;
    DesktopEntry entry;
    entry.id = id;
    entry.path = path;
    bool inMainGroup = false;
    bool sawMainGroup = false;
    QString type;
    bool hidden = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Name"))
            entry.name = value;
        else if (key == QLatin1String("Icon"))
            entry.iconName = value;
        else if (key == QLatin1String("Exec"))
            entry.program = execProgram(value);
        else if (key == QLatin1String("TryExec"))
            entry.tryExec = value;
        else if (key == QLatin1String("StartupWMClass"))
            entry.startupWMClass = value;
        else if (key == QLatin1String("Type"))
            type = value;
        else if (key == QLatin1String("Hidden"))
            hidden = value == QLatin1String("true");
    }
    if (!sawMainGroup)
        return std::nullopt;
    entry.isApplication = type == QLatin1String("Application") && !hidden;
    return entry;
}

DesktopEntryIndex DesktopEntryIndex::load(const QStringList& directories)
{
    DesktopEntryIndex index;
    QSet<QString> seen;
    for (const QString& root : directories) {
        const QDir rootDir(root);
        if (!rootDir.exists())
            continue;
        QDirIterator it(root, { QStringLiteral("*.desktop") }, QDir::Files, QDirIterator::Subdirectories);
        QStringList paths;
        while (it.hasNext())
            paths << it.next();
        paths.sort();
        for (const QString& path : paths) {
            QString id = rootDir.relativeFilePath(path);
            id.chop(int(sizeof(".desktop") - 1));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (seen.contains(id))
                continue;
            seen.insert(id);
            if (std::optional<DesktopEntry> entry = read(path, id))
                index.m_entries.append(*entry);
        }
    }
    return index;
}

std::optional<DesktopEntry> DesktopEntryIndex::byID(const QString& id) const
{
    for (const DesktopEntry& entry : m_entries)
        if (entry.id == id)
            return entry;
    return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntryIndex::byPath(const QString& path) const
{
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (const DesktopEntry& entry : m_entries)
        if (QFileInfo(entry.path).absoluteFilePath() == wanted)
            return entry;
    return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntryIndex::forExecutable(const QString& executablePath, int depth) const
{
    if (executablePath.isEmpty())
        return std::nullopt;
    const QFileInfo executable(executablePath);
    const QString canonical = executable.canonicalFilePath().isEmpty() ? executable.absoluteFilePath()
                                                                       : executable.canonicalFilePath();

    // The programs the entries launch.
    QList<QPair<const DesktopEntry*, QString>> programs;
    for (const DesktopEntry& entry : m_entries) {
        if (!entry.isApplication)
            continue;
        for (const QString& program : { entry.program, entry.tryExec }) {
            const QString resolved = resolveProgram(program);
            if (!resolved.isEmpty())
                programs.append({ &entry, resolved });
        }
    }
    for (const auto& [entry, program] : programs)
        if (program == canonical)
            return *entry;

    // An application installed in a folder of its own: the executable lies below the folder of
    // the entry's program (or the parent of its "bin" folder), never in a shared one.
    for (const auto& [entry, program] : programs) {
        QString root = QFileInfo(program).absolutePath();
        if (QFileInfo(root).fileName() == QLatin1String("bin"))
            root = QFileInfo(root).absolutePath();
        if (isSharedFolder(root) || !canonical.startsWith(root + QLatin1Char('/')))
            continue;
        if (canonical.mid(root.size() + 1).count(QLatin1Char('/')) <= depth)
            return *entry;
    }
    return std::nullopt;
}

std::optional<QUrl> enclosingBundleURL(const DesktopEntryIndex& index, const QUrl& executable, int depth)
{
    if (!executable.isLocalFile())
        return std::nullopt;
    const std::optional<DesktopEntry> entry = index.forExecutable(executable.toLocalFile(), depth);
    if (!entry)
        return std::nullopt;
    return QUrl::fromLocalFile(entry->path);
}

bool isApplicationBundle(const DesktopEntryIndex& index, const QUrl& url)
{
    if (!url.isLocalFile())
        return false;
    const std::optional<DesktopEntry> entry = index.byPath(url.toLocalFile());
    return entry && entry->isApplication;
}

} // namespace velquin
