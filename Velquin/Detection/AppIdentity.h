#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velquin {

// How one application, known by its bundle identifier, is recognised on a Linux desktop. An identifier
// with no Linux program has empty lists and never matches.
struct LinuxAppIdentity
{
    QString bundleID;
    // Names of the executable file (/proc/<pid>/exe), of the process, or of the sound-server stream's
    // binary.
    QStringList executables;
    // Desktop-entry ids: the entry's file name without ".desktop".
    QStringList desktopIds;
    // Flatpak application ids and Snap names.
    QStringList sandboxIds;
};

// Every application the detectors and the meeting-application list name, in lookup order: where two
// identifiers could claim one program, the earlier one wins.
const std::vector<LinuxAppIdentity>& linuxAppIdentities();

// What is known of a running program, from /proc, its desktop entry and its sound-server streams.
struct ProcessFacts
{
    QStringList executables; // most specific first; empty entries are ignored
    QString desktopId;
    QString sandboxId; // Flatpak app id or Snap name
};

// The bundle identifier of the table that the program is, if any: a sandbox id decides first, then
// a desktop id, then the executable names in order.
std::optional<QString> bundleIDForFacts(const ProcessFacts& facts);

} // namespace velquin
