#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velquin {

// The parts of an application's desktop entry that name and recognise it.
struct DesktopEntry
{
    QString id; // file name without ".desktop"; sub-folders joined with "-"
    QString path; // the entry's file
    QString name; // Name, in the user's language where the entry has it
    QString icon;
    QString program; // base name of the program the Exec line starts
    QString sandboxId; // Flatpak app id or Snap name the Exec line runs, if any
    QString startupWMClass;
};

// Reads one desktop entry. Answers nothing, with the reason in `error`, for a file that is not a
// valid application entry (not UTF-8, no "[Desktop Entry]" group first, no Name or Exec, a line that is
// neither a key, a comment nor a group), or one the user has hidden. `languages` are tried for Name[...]
// before the plain Name.
std::optional<DesktopEntry> parseDesktopEntry(const QByteArray& content, const QString& id,
    const QString& path, const QStringList& languages, QString* error = nullptr);

// The desktop entries of the XDG applications folders, indexed by id, program and window class. An
// entry found in an earlier folder hides one of the same id in a later folder; malformed entries are
// logged at debug level and left out.
class DesktopEntryCatalog
{
public:
    // $XDG_DATA_HOME/applications, then each $XDG_DATA_DIRS/applications, then the Snap folder.
    static QStringList defaultFolders();

    explicit DesktopEntryCatalog(QStringList folders = defaultFolders());

    // Reads the folders again.
    void reload();

    const DesktopEntry* byId(const QString& id) const;
    const DesktopEntry* byProgram(const QString& program) const;
    const DesktopEntry* bySandboxId(const QString& sandboxId) const;
    const DesktopEntry* byWindowClass(const QString& windowClass) const; // case-insensitive
    size_t size() const { return m_entries.size(); }

private:
    QStringList m_folders;
    std::vector<DesktopEntry> m_entries;
    QHash<QString, size_t> m_byId;
    QHash<QString, size_t> m_byProgram;
    QHash<QString, size_t> m_bySandbox;
    QHash<QString, size_t> m_byWindowClass;
};

} // namespace velquin
