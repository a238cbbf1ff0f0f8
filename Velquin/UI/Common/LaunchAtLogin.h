#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace velquin {

class Defaults;
class WarningManagerType;

// Launch at login through the desktop's autostart folder: an entry
// $XDG_CONFIG_HOME/autostart/velquin.desktop whose command carries --login, so a launch at login
// can be told apart (the panel then stays closed). The preference "velquin.launchAtLogin" (on
// when absent) is kept in step with that entry.
namespace launchAtLogin {

inline const QString kPreferenceKey = QStringLiteral("velquin.launchAtLogin");
inline const QString kLoginFlag = QStringLiteral("--login");
inline const QString kWarningId = QStringLiteral("launch_at_login_failed");

enum class Status { notRegistered, enabled, requiresApproval, notFound };

QString autostartEntryPath();
// An entry that is there and not hidden counts as registered.
Status status();

// The stored Boolean, or true when there is none (or it holds something else).
bool isLaunchAtLoginEnabled(Defaults& defaults);

// Writes (or removes) the autostart entry for `program` (default: this program). Returns the
// reason when it could not; logs the outcome either way.
std::optional<QString> setLaunchAtLogin(bool enabled, const QString& program = {});

// The settings switch: stores the choice and registers it; when registering fails, the preference
// goes back to what it was and the reason is returned for the screen to show.
std::optional<QString> applyLaunchAtLoginChoice(
    bool enabled, Defaults& defaults, const QString& program = {});

// Once per launch: the first launch registers; an entry the user removed turns the preference off;
// a preference of off is never pushed. A failed first registration leaves the preference absent
// and puts a warning up.
void syncLaunchAtLoginAtStartup(
    Defaults& defaults, WarningManagerType* warnings, const QString& program = {});

bool wasLaunchedAsLoginItem(const QStringList& arguments);

// The command line of the entry: the program path quoted as desktop entries want it, then --login.
QString execLine(const QString& program);

} // namespace launchAtLogin
} // namespace velquin
