#pragma once

#include "Platform/DesktopEntries.h"
#include "Platform/Processes.h"
#include "Platform/SoundServer.h"

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <variant>

namespace velquin {

// A program that plays or records sound, as the sound server sees one of its streams, joined with
// the running application that owns it when there is one. A snapshot: nothing updates it later.
//
// On this desktop the "bundle identifier" is a desktop-entry id and the "bundle URL" is that
// entry's .desktop file (see DesktopEntries.h). `objectID` is the index of the sound-server stream
// the record was built from. A stream whose client declared no usable process id gets id -1.
struct AudioProcess
{
    enum class Kind { process, app };
    static std::optional<Kind> kindFromRawValue(const QString& raw); // "process", "app"; else nothing
    static QString rawValue(Kind kind);

    std::int32_t id = -1;
    Kind kind = Kind::process;
    QString name;
    bool audioActive = false; // the stream was running (not paused) when the record was built
    std::optional<QString> bundleID;
    std::optional<QUrl> bundleURL;
    std::uint32_t objectID = 0;

    bool operator==(const AudioProcess&) const = default;

    // The record of a stream: the application among `runningApplications` (first with the same
    // process id) when there is one, else the bare process. Never fails: missing or odd
    // properties give fallbacks, a process that has exited gives a name from what the stream says.
    static AudioProcess fromStream(const SoundStream& stream,
        const QList<RunningApplication>& runningApplications, const DesktopEntryIndex& desktopEntries);
    // The record of an application that owns `stream`.
    static AudioProcess fromApplication(const RunningApplication& application, const SoundStream& stream);
    // The record of a process that no running application owns.
    static AudioProcess fromProcess(
        const SoundStream& stream, std::int32_t pid, const DesktopEntryIndex& desktopEntries);
};

size_t qHash(const AudioProcess& process, size_t seed = 0);

struct AudioProcessGroup
{
    QString id;
    QString title;
    QList<AudioProcess> processes;
    bool operator==(const AudioProcessGroup&) const = default;
};

// A row of the application picker. Rows are equal when their process id and name are, so a list
// can be refreshed without disturbing the selection.
struct SelectableApp
{
    std::int32_t id = 0;
    QString name;
    QString iconName; // a theme icon name (QIcon::fromTheme in the screens)
    bool isMeetingApp = false;
    bool isAudioActive = false;
    AudioProcess originalAudioProcess;

    bool operator==(const SelectableApp& other) const { return id == other.id && name == other.name; }
};

size_t qHash(const SelectableApp& app, size_t seed = 0);

struct AppSelectionState
{
    struct NoSelection
    {
    };
    struct ShowingDropdown
    {
    };
    std::variant<NoSelection, ShowingDropdown, SelectableApp> value;
};

} // namespace velquin
