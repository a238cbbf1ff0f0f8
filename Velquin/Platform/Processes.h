#pragma once

#include "Platform/DesktopEntries.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace velquin {

// What /proc tells about a process. Every read may fail (the process exited, or belongs to someone
// else): the answer is then empty.
namespace processes {

// The kernel's short name of the process (/proc/<pid>/comm, at most 15 bytes).
QString name(std::int32_t pid);
// The executable's path (/proc/<pid>/exe); empty when unreadable. A path whose file was replaced
// since the start ends in " (deleted)" in the kernel's answer; that suffix is removed.
QString executablePath(std::int32_t pid);
// Every process id, in ascending order.
QList<std::int32_t> all();

} // namespace processes

// A running program that the desktop knows as an application: a process whose executable one of
// the desktop entries launches.
struct RunningApplication
{
    std::int32_t processIdentifier = 0;
    QString localizedName; // the entry's Name=, may be empty
    QString bundleIdentifier; // the desktop-entry id, may be empty
    QUrl bundleURL; // the desktop entry's file, may be empty
    QString iconName;
};

// The running applications, in ascending process-id order, leaving out this process.
QList<RunningApplication> runningApplications(const DesktopEntryIndex& index);

} // namespace velquin
