#include "Detection/DesktopEntries.h"

#include "Platform/Log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>
#include <QStringDecoder>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("DesktopEntryCatalog");
}

constexpr qint64 kMaxEntrySize = 256 * 1024;

// Splits an Exec value into arguments, following the quoting rules of desktop entries.
QStringList splitExec(const QString& exec)
{
    QStringList args;
    QString current;
    bool inQuotes = false;
    bool haveArg = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (inQuotes) {
            if (c == u'"') {
                inQuotes = false;
            } else if (c == u'\\' && i + 1 < exec.size()) {
                current.append(exec.at(++i));
            } else {
                current.append(c);
            }
        } else if (c == u'"') {
            inQuotes = true;
            haveArg = true;
        } else if (c.isSpace()) {
            if (haveArg)
                args.append(current);
            current.clear();
            haveArg = false;
        } else {
            current.append(c);
            haveArg = true;
        }
    }
    if (haveArg)
        args.append(current);
    return args;
}

void readProgram(const QString& exec, DesktopEntry& entry)
{
    QStringList args = splitExec(exec);
    // "env VAR=value program ..." runs program.
    if (!args.isEmpty() && QFileInfo(args.first()).fileName() == u"env") {
        args.removeFirst();
        while (!args.isEmpty() && (args.first().contains(u'=') || args.first().startsWith(u'-')))
            args.removeFirst();
    }
    if (args.isEmpty())
        return;
    const QString program = QFileInfo(args.first()).fileName();
    if (program == u"flatpak") {
        const qsizetype run = args.indexOf(QStringLiteral("run"));
        if (run >= 0) {
            for (qsizetype i = run + 1; i < args.size(); ++i) {
                if (!args.at(i).startsWith(u'-')) {
                    entry.sandboxId = args.at(i);
                    break;
                }
            }
        }
    } else if (args.first().startsWith(QStringLiteral("/snap/bin/"))) {
        entry.sandboxId = program.section(u'.', 0, 0);
    }
    entry.program = program;
}

QStringList userLanguages()
{
    QStringList languages;
    for (const QString& ui : QLocale::system().uiLanguages()) {
        QString l = ui;
        l.replace(u'-', u'_');
        if (!languages.contains(l))
            languages.append(l);
        const QString base = l.section(u'_', 0, 0);
        if (!languages.contains(base))
            languages.append(base);
    }
    return languages;
}

} // namespace

std::optional<DesktopEntry> parseDesktopEntry(const QByteArray& content, const QString& id,
    const QString& path, const QStringList& languages, QString* error)
{
    auto fail = [error](const QString& why) -> std::optional<DesktopEntry> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(content);
    if (decoder.hasError())
        return fail(QStringLiteral("not UTF-8"));

    bool sawGroup = false;
    bool inMainGroup = false;
    QHash<QString, QString> keys;
    int lineNumber = 0;
    for (QStringView line : QStringView(text).split(u'\n')) {
        ++lineNumber;
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                return fail(QStringLiteral("broken group header on line %1").arg(lineNumber));
            const QStringView group = line.mid(1, line.size() - 2);
            if (!sawGroup && group != u"Desktop Entry")
                return fail(QStringLiteral("the first group is not [Desktop Entry]"));
            if (sawGroup && group == u"Desktop Entry")
                return fail(QStringLiteral("[Desktop Entry] appears twice"));
            sawGroup = true;
            inMainGroup = group == u"Desktop Entry";
            continue;
        }
        if (!sawGroup)
            return fail(QStringLiteral("a key before the first group on line %1").arg(lineNumber));
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0)
            return fail(QStringLiteral("line %1 is not a key").arg(lineNumber));
        if (!inMainGroup)
            continue;
        const QString key = line.left(eq).trimmed().toString();
        if (!keys.contains(key))
            keys.insert(key, line.mid(eq + 1).trimmed().toString());
    }
    if (!sawGroup)
        return fail(QStringLiteral("no [Desktop Entry] group"));
    if (keys.value(QStringLiteral("Type")) != u"Application")
        return fail(QStringLiteral("not an application entry"));
    if (keys.value(QStringLiteral("Hidden")) == u"true")
        return fail(QStringLiteral("hidden"));

    DesktopEntry entry;
    entry.id = id;
    entry.path = path;
    for (const QString& language : languages) {
        const QString localized = keys.value(QStringLiteral("Name[%1]").arg(language));
        if (!localized.isEmpty()) {
            entry.name = localized;
            break;
        }
    }
    if (entry.name.isEmpty())
        entry.name = keys.value(QStringLiteral("Name"));
    if (entry.name.isEmpty())
        return fail(QStringLiteral("no Name"));
    const QString exec = keys.value(QStringLiteral("Exec"));
    if (exec.isEmpty())
        return fail(QStringLiteral("no Exec"));
    readProgram(exec, entry);
    if (entry.program.isEmpty())
        return fail(QStringLiteral("Exec names no program"));
    entry.icon = keys.value(QStringLiteral("Icon"));
    entry.startupWMClass = keys.value(QStringLiteral("StartupWMClass"));
    return entry;
}

QStringList DesktopEntryCatalog::defaultFolders()
{
    QStringList folders;
    const QString dataHome
        = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
    folders.append(dataHome + QStringLiteral("/applications"));
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts))
        folders.append(dir + QStringLiteral("/applications"));
    folders.append(QStringLiteral("/var/lib/snapd/desktop/applications"));
    folders.removeDuplicates();
    return folders;
}

DesktopEntryCatalog::DesktopEntryCatalog(QStringList folders)
    : m_folders(std::move(folders))
{
    reload();
}

void DesktopEntryCatalog::reload()
{
    m_entries.clear();
    m_byId.clear();
    m_byProgram.clear();
    m_bySandbox.clear();
    m_byWindowClass.clear();
    const QStringList languages = userLanguages();
    for (const QString& folder : m_folders) {
        const QDir root(folder);
        QDirIterator it(folder, { QStringLiteral("*.desktop") }, QDir::Files | QDir::Readable,
            QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QString id = root.relativeFilePath(path);
            id.chop(int(sizeof(".desktop") - 1));
            id.replace(u'/', u'-');
            if (m_byId.contains(id))
                continue; // an earlier folder's entry of the same id wins
            QFile file(path);
            if (file.size() > kMaxEntrySize || !file.open(QIODevice::ReadOnly)) {
                qCDebug(lc) << "Skipping desktop entry" << path << "(unreadable or too large)";
                continue;
            }
            QString error;
            std::optional<DesktopEntry> entry
                = parseDesktopEntry(file.read(kMaxEntrySize), id, path, languages, &error);
            if (!entry) {
                qCDebug(lc) << "Skipping desktop entry" << path << ":" << error;
                continue;
            }
            const size_t index = m_entries.size();
            m_byId.insert(entry->id, index);
            if (!m_byProgram.contains(entry->program))
                m_byProgram.insert(entry->program, index);
            if (!entry->sandboxId.isEmpty() && !m_bySandbox.contains(entry->sandboxId))
                m_bySandbox.insert(entry->sandboxId, index);
            const QString wmClass = entry->startupWMClass.toLower();
            if (!wmClass.isEmpty() && !m_byWindowClass.contains(wmClass))
                m_byWindowClass.insert(wmClass, index);
            m_entries.push_back(std::move(*entry));
        }
    }
}

namespace {

const DesktopEntry* lookup(
    const QHash<QString, size_t>& index, const std::vector<DesktopEntry>& entries, const QString& key)
{
    if (key.isEmpty())
        return nullptr;
    const auto it = index.constFind(key);
    return it == index.cend() ? nullptr : &entries[it.value()];
}

} // namespace

const DesktopEntry* DesktopEntryCatalog::byId(const QString& id) const
{
    return lookup(m_byId, m_entries, id);
}
const DesktopEntry* DesktopEntryCatalog::byProgram(const QString& program) const
{
    return lookup(m_byProgram, m_entries, program);
}
const DesktopEntry* DesktopEntryCatalog::bySandboxId(const QString& sandboxId) const
{
    return lookup(m_bySandbox, m_entries, sandboxId);
}
const DesktopEntry* DesktopEntryCatalog::byWindowClass(const QString& windowClass) const
{
    return lookup(m_byWindowClass, m_entries, windowClass.toLower());
}

} // namespace velquin
