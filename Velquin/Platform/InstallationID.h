#pragma once

#include <QString>

namespace velquin {

class Defaults;

// The random id that counts installations ("velquin.installationID", 32 lower-case hexadecimal
// digits). Made once, on first use, by whichever needs it first (the update check or the cloud
// relay), and never changed afterwards. Creation happens under a lock (threads of this process
// and other processes of this user), and the settings file is read again under it, so two first
// uses at once agree on one id. A stored value of another form is replaced.
QString installationID(Defaults& defaults);

inline const QString kInstallationIDKey = QStringLiteral("velquin.installationID");

} // namespace velquin
