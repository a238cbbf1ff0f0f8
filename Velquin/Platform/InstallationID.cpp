#include "Platform/InstallationID.h"

#include "Platform/Defaults.h"

#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QRegularExpression>
#include <QUuid>

namespace velquin {

namespace {

bool isHexID(const QString& value)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(value).hasMatch();
}

} // namespace

QString installationID(Defaults& defaults)
{
    if (auto stored = defaults.stringValue(kInstallationIDKey); stored && isHexID(*stored))
        return *stored;

    static QMutex mutex;
    QMutexLocker threads(&mutex);
    QLockFile processes(defaults.filePath() + QStringLiteral(".id-lock"));
    const bool locked = processes.tryLock(5000);
    // Another process may have made it meanwhile.
    if (locked)
        defaults.reload();
    if (auto stored = defaults.stringValue(kInstallationIDKey); stored && isHexID(*stored))
        return *stored;
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    defaults.setString(kInstallationIDKey, id);
    // On disk before the lock goes, so the next process to take it reads this id.
    defaults.flush();
    return id;
}

} // namespace velquin
