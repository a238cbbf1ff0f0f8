#include "Detection/ProcessInspector.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace velquin {

namespace {

// Plain system calls: this runs for every window owner on every detection pass, and QFile costs
// several times more for these tiny files.
QByteArray readSmallFile(const QByteArray& path, int limit = 4096)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray data(limit, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < limit) {
        const ssize_t n = ::read(fd, data.data() + filled, size_t(limit - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += n;
    }
    ::close(fd);
    data.truncate(filled);
    return data;
}

QString baseName(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

QString sandboxIdFromCgroup(const QString& cgroup)
{
    for (QStringView line : QStringView(cgroup).split(u'\n')) {
        for (QStringView part : line.split(u'/')) {
            // app-flatpak-<app id>-<number>.scope
            static const QString flatpak = QStringLiteral("app-flatpak-");
            if (part.startsWith(flatpak) && part.endsWith(u".scope")) {
                QStringView rest = part.mid(flatpak.size());
                rest.chop(6);
                const qsizetype dash = rest.lastIndexOf(u'-');
                if (dash > 0)
                    return rest.left(dash).toString();
            }
            // snap.<name>.<app>-<uuid>.scope (or .<uuid>.scope)
            static const QString snap = QStringLiteral("snap.");
            if (part.startsWith(snap) && part.endsWith(u".scope")) {
                const QStringView rest = part.mid(snap.size());
                const qsizetype dot = rest.indexOf(u'.');
                if (dot > 0)
                    return rest.left(dot).toString();
            }
        }
    }
    return {};
}

ProcessRecord readProcessRecord(qint32 pid, const QString& procRoot)
{
    ProcessRecord record;
    record.pid = pid;
    if (pid <= 0)
        return record;
    const QByteArray dir = QFile::encodeName(procRoot) + '/' + QByteArray::number(pid);
    char target[PATH_MAX];
    const QByteArray exeLink = dir + "/exe";
    const ssize_t n = ::readlink(exeLink.constData(), target, sizeof(target) - 1);
    if (n > 0) {
        QString path = QFile::decodeName(QByteArray(target, int(n)));
        // A replaced executable reads "<path> (deleted)"; the name still tells the program.
        if (path.endsWith(QStringLiteral(" (deleted)")))
            path.chop(10);
        record.executablePath = path;
    }
    record.processName = QString::fromUtf8(readSmallFile(dir + "/comm", 64)).trimmed();
    const QByteArray cmdline = readSmallFile(dir + "/cmdline");
    if (!cmdline.isEmpty())
        record.argv0 = baseName(QFile::decodeName(cmdline.left(cmdline.indexOf('\0'))));
    record.sandboxId = sandboxIdFromCgroup(QString::fromUtf8(readSmallFile(dir + "/cgroup")));
    return record;
}

ApplicationResolver::ApplicationResolver(
    std::shared_ptr<const DesktopEntryIndex> desktopEntries, QString procRoot)
    : m_desktopEntries(std::move(desktopEntries))
    , m_procRoot(std::move(procRoot))
{
    if (!m_desktopEntries)
        m_desktopEntries = std::make_shared<const DesktopEntryIndex>();
    const QList<DesktopEntry>& entries = m_desktopEntries->entries();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const DesktopEntry& e = entries.at(i);
        if (!e.isApplication)
            continue;
        m_byId.insert(e.id, i);
        const QString program = baseName(e.program);
        if (!program.isEmpty() && !m_byProgram.contains(program))
            m_byProgram.insert(program, i);
        const QString wmClass = e.startupWMClass.toLower();
        if (!wmClass.isEmpty() && !m_byWindowClass.contains(wmClass))
            m_byWindowClass.insert(wmClass, i);
    }
}

namespace {

const DesktopEntry* lookup(
    const QHash<QString, qsizetype>& index, const QList<DesktopEntry>& entries, const QString& key)
{
    if (key.isEmpty())
        return nullptr;
    const auto it = index.constFind(key);
    return it == index.cend() ? nullptr : &entries.at(it.value());
}

} // namespace

const DesktopEntry* ApplicationResolver::entryById(const QString& id) const
{
    return lookup(m_byId, m_desktopEntries->entries(), id);
}

const DesktopEntry* ApplicationResolver::entryByProgram(const QString& program) const
{
    // Launchers such as "flatpak" or "env" say nothing about the program they start.
    if (program == u"flatpak" || program == u"env")
        return nullptr;
    return lookup(m_byProgram, m_desktopEntries->entries(), program);
}

const DesktopEntry* ApplicationResolver::entryByWindowClass(const QString& windowClass) const
{
    return lookup(m_byWindowClass, m_desktopEntries->entries(), windowClass.toLower());
}

const DesktopEntry* ApplicationResolver::entryFor(const ProcessRecord& record, const StreamHints& hints) const
{
    // A Flatpak's entry is named after its app id.
    if (const DesktopEntry* e = entryById(record.sandboxId))
        return e;
    if (const DesktopEntry* e = entryById(hints.appId))
        return e;
    for (const QString& program :
        { baseName(record.executablePath), record.argv0, hints.binary, record.processName }) {
        if (const DesktopEntry* e = entryByProgram(program))
            return e;
    }
    return nullptr;
}

ProcessFacts ApplicationResolver::factsFor(
    const ProcessRecord& record, const StreamHints& hints, const DesktopEntry* entry) const
{
    ProcessFacts facts;
    facts.executables = { baseName(record.executablePath), record.argv0, hints.binary, record.processName };
    facts.sandboxId = record.sandboxId;
    facts.desktopId = entry ? entry->id : hints.appId;
    return facts;
}

ResolvedApplication ApplicationResolver::resolve(qint32 pid, const StreamHints& hints) const
{
    return resolve(readProcessRecord(pid, m_procRoot), hints);
}

ResolvedApplication ApplicationResolver::resolve(const ProcessRecord& record, const StreamHints& hints) const
{
    const DesktopEntry* entry = entryFor(record, hints);
    ResolvedApplication app;
    app.bundleID = bundleIDForFacts(factsFor(record, hints, entry));
    if (!app.bundleID && entry)
        app.bundleID = entry->id;
    if (entry && !entry->name.isEmpty()) {
        app.name = entry->name;
        app.bundleURL = entry->path;
    } else if (entry) {
        app.name = record.processName;
        app.bundleURL = entry->path;
    } else if (!hints.appName.isEmpty()) {
        app.name = hints.appName;
    } else if (!record.processName.isEmpty()) {
        app.name = record.processName;
    } else {
        app.name = hints.binary;
    }
    app.isApplication = entry != nullptr;
    return app;
}

std::optional<QString> ApplicationResolver::bundleIDForPid(qint32 pid, const StreamHints& hints) const
{
    const ProcessRecord record = readProcessRecord(pid, m_procRoot);
    const DesktopEntry* entry = entryFor(record, hints);
    if (std::optional<QString> id = bundleIDForFacts(factsFor(record, hints, entry)))
        return id;
    if (entry)
        return entry->id;
    return std::nullopt;
}

std::optional<QString> ApplicationResolver::knownBundleID(qint32 pid, const StreamHints& hints) const
{
    const ProcessRecord record = readProcessRecord(pid, m_procRoot);
    return bundleIDForFacts(factsFor(record, hints, entryFor(record, hints)));
}

std::optional<QString> ApplicationResolver::bundleIDForWindowClass(
    const QString& instance, const QString& windowClass) const
{
    const DesktopEntry* entry = entryByWindowClass(windowClass);
    if (!entry)
        entry = entryByWindowClass(instance);
    ProcessFacts facts;
    facts.executables = { instance, windowClass, windowClass.toLower() };
    facts.desktopId = entry ? entry->id : QString();
    if (std::optional<QString> id = bundleIDForFacts(facts))
        return id;
    if (entry)
        return entry->id;
    return std::nullopt;
}

} // namespace velquin
