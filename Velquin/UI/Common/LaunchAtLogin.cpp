#include "UI/Common/LaunchAtLogin.h"

#include "Platform/Defaults.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "UI/Common/WarningManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

namespace velquin::launchAtLogin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("LaunchAtLogin");
}

QString configHome()
{
    const QByteArray env = qgetenv("XDG_CONFIG_HOME");
    return env.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : QString::fromLocal8Bit(env);
}

int statusNumber(Status s)
{
    return int(s);
}

} // namespace

QString autostartEntryPath()
{
    return configHome() + QStringLiteral("/autostart/velquin.desktop");
}

Status status()
{
    QFile file(autostartEntryPath());
    if (!file.open(QIODevice::ReadOnly))
        return Status::notRegistered;
    const QByteArray text = file.read(64 * 1024);
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed == "Hidden=true" || trimmed == "X-GNOME-Autostart-enabled=false")
            return Status::notRegistered;
    }
    return Status::enabled;
}

bool isLaunchAtLoginEnabled(Defaults& defaults)
{
    return defaults.boolOr(kPreferenceKey, true);
}

QString execLine(const QString& program)
{
    // Inside double quotes, ", `, $ and \ are escaped with a backslash; every \ is then doubled
    // once more, as the desktop entry format reads the value as a string first.
    QString quoted;
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // A percent sign would start a field code.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QStringLiteral("\" ") + kLoginFlag;
}

std::optional<QString> setLaunchAtLogin(bool enabled, const QString& program)
{
    const QString path = autostartEntryPath();
    std::optional<QString> failure;
    if (enabled) {
        const QString target = program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            failure = QStringLiteral("The autostart folder %1 cannot be created.")
                          .arg(QFileInfo(path).absolutePath());
        } else {
            QSaveFile file(path);
            const QByteArray entry = QByteArrayLiteral("[Desktop Entry]\n"
                                                       "Type=Application\n"
                                                       "Name=Velquin\n"
                                                       "Comment=Records meetings and writes their minutes\n"
                                                       "Icon=velquin\n"
                                                       "Exec=")
                + execLine(target).toUtf8()
                + QByteArrayLiteral("\n"
                                    "Terminal=false\n"
                                    "X-GNOME-Autostart-enabled=true\n");
            if (!file.open(QIODevice::WriteOnly) || file.write(entry) != entry.size() || !file.commit())
                failure = QStringLiteral("The autostart entry %1 cannot be written: %2")
                              .arg(path, file.errorString());
        }
    } else if (QFile::exists(path) && !QFile::remove(path)) {
        failure = QStringLiteral("The autostart entry %1 cannot be removed.").arg(path);
    }
    const char* word = enabled ? "register" : "unregister";
    if (failure)
        qCCritical(lc()).noquote()
            << QStringLiteral("login item %1 failed: %2").arg(QLatin1String(word), *failure);
    else
        qCInfo(lc()).noquote() << QStringLiteral("login item %1 status=%2")
                                      .arg(QLatin1String(enabled ? "registered" : "unregistered"))
                                      .arg(statusNumber(status()));
    return failure;
}

std::optional<QString> applyLaunchAtLoginChoice(bool enabled, Defaults& defaults, const QString& program)
{
    const QJsonValue previous = defaults.value(kPreferenceKey);
    // The preference says what the desktop does, never what was merely wished for.
    auto restore = [&] {
        if (previous.isUndefined())
            defaults.remove(kPreferenceKey);
        else
            defaults.setValue(kPreferenceKey, previous);
    };
    if (!defaults.setBool(kPreferenceKey, enabled))
        return QStringLiteral("The setting could not be saved.");
    // The desktop changes only once the choice is on disk: a choice lost at the next start would
    // leave the desktop starting the program, or no longer starting it, against the switch.
    if (!defaults.flush()) {
        restore();
        return QStringLiteral("The setting could not be saved.");
    }
    std::optional<QString> failure = setLaunchAtLogin(enabled, program);
    if (failure)
        restore();
    return failure;
}

void syncLaunchAtLoginAtStartup(Defaults& defaults, WarningManagerType* warnings, const QString& program)
{
    const std::optional<bool> stored = defaults.boolValue(kPreferenceKey);
    const Status current = status();
    const bool registered = current == Status::enabled || current == Status::requiresApproval;
    if (!stored) {
        if (registered)
            return;
        defaults.setBool(kPreferenceKey, true);
        if (const std::optional<QString> failure = setLaunchAtLogin(true, program)) {
            defaults.remove(kPreferenceKey);
            if (warnings)
                warnings->updateWarning({ kWarningId, QStringLiteral("Launch at Login Unavailable"),
                    QStringLiteral("Velquin could not add itself to the programs started at login: ")
                        + *failure,
                    QStringLiteral("dialog-warning"), WarningSeverity::warning });
        }
        return;
    }
    if (*stored && !registered) {
        defaults.setBool(kPreferenceKey, false);
        qCInfo(lc()) << "login item was removed from the autostart folder; preference set to off";
    }
}

bool wasLaunchedAsLoginItem(const QStringList& arguments)
{
    return arguments.mid(1).contains(kLoginFlag);
}

} // namespace velquin::launchAtLogin
