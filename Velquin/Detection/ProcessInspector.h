#pragma once

#include "Detection/AppIdentity.h"
#include "Detection/DesktopEntries.h"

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
        const DesktopEntryCatalog& catalog, QString procRoot = QStringLiteral("/proc"));

    ResolvedApplication resolve(qint32 pid, const StreamHints& hints = {}) const;
    ResolvedApplication resolve(const ProcessRecord& record, const StreamHints& hints = {}) const;
    // Only the bundle identifier: no name lookup.
    std::optional<QString> bundleIDForPid(qint32 pid, const StreamHints& hints = {}) const;
    // For a window with no owning process: its WM_CLASS instance and class names.
    std::optional<QString> bundleIDForWindowClass(const QString& instance, const QString& windowClass) const;

    const QString& procRoot() const { return m_procRoot; }

private:
    const DesktopEntry* entryFor(const ProcessRecord& record, const StreamHints& hints) const;
    ProcessFacts factsFor(
        const ProcessRecord& record, const StreamHints& hints, const DesktopEntry* entry) const;

    const DesktopEntryCatalog& m_catalog;
    QString m_procRoot;
};

} // namespace velquin
