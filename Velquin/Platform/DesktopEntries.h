#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace velquin {

// The desktop's application entries (".desktop" files in the XDG applications folders). On this
// desktop an application is known by its desktop-entry id ("org.mozilla.firefox" for
// ".../applications/org.mozilla.firefox.desktop"): it plays the part of a bundle identifier, and
// the entry's file plays the part of the application bundle.
struct DesktopEntry
{
    QString id; // file path below the applications folder, "/" as "-", without ".desktop"
    QString path; // the .desktop file
    QString name; // Name= (the untranslated one)
    QString iconName; // Icon=
    QString program; // the first word of Exec= (a bare name or an absolute path)
    QString tryExec; // TryExec=
    QString startupWMClass; // StartupWMClass=
    bool isApplication = false; // Type=Application and not Hidden=true
};

class DesktopEntryIndex
{
public:
    // $XDG_DATA_HOME/applications, then each $XDG_DATA_DIRS entry + "/applications"; an entry id
    // found in an earlier folder hides the same id in later ones.
    static QStringList applicationDirectories();

    // Reads every entry below `directories` (default: applicationDirectories()). Unreadable or
    // malformed files are skipped.
    static DesktopEntryIndex load(const QStringList& directories = applicationDirectories());

    // Parses one file; nothing when it has no [Desktop Entry] group.
    static std::optional<DesktopEntry> read(const QString& path, const QString& id);

    const QList<DesktopEntry>& entries() const { return m_entries; }
    std::optional<DesktopEntry> byID(const QString& id) const;
    std::optional<DesktopEntry> byPath(const QString& path) const;

    // The entry that launches `executablePath`: its Exec/TryExec program is that file (directly
    // or through $PATH, links resolved), or, failing that, the executable lies at most `depth`
    // folders below the folder of that program (or of its "bin" folder's parent): an application
    // installed in a folder of its own, such as /opt/<app>/ or /usr/lib/<app>/, with its helpers.
    // Shared folders (/, /usr, /usr/bin, /usr/lib, /opt, ...) never count as an application's own.
    std::optional<DesktopEntry> forExecutable(const QString& executablePath, int depth = 8) const;

private:
    QList<DesktopEntry> m_entries;
};

// The last "."-separated piece of `text` when it is not empty ("com.zoom.Zoom" gives "Zoom");
// nothing for an empty string or one ending in ".".
std::optional<QString> lastDotComponent(const QString& text);

// The desktop entry (as a file URL) of the application an executable belongs to; see
// DesktopEntryIndex::forExecutable.
std::optional<QUrl> enclosingBundleURL(const DesktopEntryIndex& index, const QUrl& executable, int depth);

// True when `url` is a desktop entry of an application (Type=Application, not hidden).
bool isApplicationBundle(const DesktopEntryIndex& index, const QUrl& url);

} // namespace velquin
