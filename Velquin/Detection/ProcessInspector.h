#pragma once

#include "Detection/AppIdentity.h"
#include "Platform/DesktopEntries.h"

#include <QHash>

#include <memory>

#include <QString>

#include <optional>

namespace velquin {

// What /proc tells about one process. A process that has exited, or whose files we may not read,
// gives empty fields: a reader never fails.
struct ProcessRecord
{
    qint32 pid = 0;
    QString executablePath; // /proc/<pid>/exe
    QString processName; // /proc/<pid>/comm
    QString argv0; // the first argument's base name
    QString sandboxId; // the Flatpak app or Snap the process runs in, from its control group

    bool exists() const { return !processName.isEmpty() || !executablePath.isEmpty(); }
};

ProcessRecord readProcessRecord(qint32 pid, const QString& procRoot = QStringLiteral("/proc"));

// The Flatpak app id or Snap name in a /proc/<pid>/cgroup text, if any.
QString sandboxIdFromCgroup(const QString& cgroup);

// What the sound server says of a stream's program; any field may be empty.
struct StreamHints
{
    QString binary; // application.process.binary
    QString appName; // application.name
    QString appId; // application.id, or the portal's app id
};

// One program as the rest of the detection code sees it.
struct ResolvedApplication
{
    std::optional<QString> bundleID; // the identity table's key, else the desktop-entry id
    QString name; // empty when nothing names the program
    std::optional<QString> bundleURL; // the desktop entry's file
    bool isApplication = false; // a desktop entry or a known application was found
};

// Joins /proc, desktop entries and the identity table.
class ApplicationResolver
{
public:
    explicit ApplicationResolver(
        std::shared_ptr<const DesktopEntryIndex> desktopEntries, QString procRoot = QStringLiteral("/proc"));

    ResolvedApplication resolve(qint32 pid, const StreamHints& hints = {}) const;
    ResolvedApplication resolve(const ProcessRecord& record, const StreamHints& hints = {}) const;
    // The identity table's key for the program, else its desktop-entry id.
    std::optional<QString> bundleIDForPid(qint32 pid, const StreamHints& hints = {}) const;
    // Only the identity table's key.
    std::optional<QString> knownBundleID(qint32 pid, const StreamHints& hints = {}) const;
    // For a window with no owning process: its WM_CLASS instance and class names.
    std::optional<QString> bundleIDForWindowClass(const QString& instance, const QString& windowClass) const;

    const QString& procRoot() const { return m_procRoot; }

private:
    const DesktopEntry* entryById(const QString& id) const;
    const DesktopEntry* entryByProgram(const QString& program) const;
    const DesktopEntry* entryByWindowClass(const QString& windowClass) const;
    const DesktopEntry* entryFor(const ProcessRecord& record, const StreamHints& hints) const;
    ProcessFacts factsFor(
        const ProcessRecord& record, const StreamHints& hints, const DesktopEntry* entry) const;

    std::shared_ptr<const DesktopEntryIndex> m_desktopEntries;
    QString m_procRoot;
    // Positions in m_desktopEntries->entries(); the first entry of a key wins.
    QHash<QString, qsizetype> m_byId;
    QHash<QString, qsizetype> m_byProgram;
    QHash<QString, qsizetype> m_byWindowClass;
};

} // namespace velquin
