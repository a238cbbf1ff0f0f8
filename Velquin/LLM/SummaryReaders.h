#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace velquin {

// Read facts back out of minutes written under the meeting-notes prompt. Pure functions.
// Lines are cut at "\n"; a "\r" before it is trimmed with the other blanks, so Windows line ends
// read the same.

// The "# " title among the first six non-empty lines; none when it is empty or starts with "(".
std::optional<QString> parseSummaryTitle(const QString& summary);
// The names of the "Attendees:" line among the first eight non-empty lines.
std::optional<QStringList> parseSummaryAttendees(const QString& summary);

} // namespace velquin
