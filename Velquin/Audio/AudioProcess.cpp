#include "Audio/AudioProcess.h"

#include <QFileInfo>

namespace velquin {

std::optional<AudioProcess::Kind> AudioProcess::kindFromRawValue(const QString& raw)
{
    if (raw == QLatin1String("process"))
        return Kind::process;
    if (raw == QLatin1String("app"))
        return Kind::app;
    return std::nullopt;
}

QString AudioProcess::rawValue(Kind kind)
{
    return kind == Kind::app ? QStringLiteral("app") : QStringLiteral("process");
}

AudioProcess AudioProcess::fromStream(const SoundStream& stream,
    const QList<RunningApplication>& runningApplications, const DesktopEntryIndex& desktopEntries)
{
    const std::int32_t pid = stream.processID.value_or(-1);
    if (pid > 0) {
        for (const RunningApplication& application : runningApplications)
            if (application.processIdentifier == pid)
                return fromApplication(application, stream);
    }
    return fromProcess(stream, pid, desktopEntries);
}

AudioProcess AudioProcess::fromApplication(const RunningApplication& application, const SoundStream& stream)
{
    AudioProcess process;
    if (!application.localizedName.isEmpty())
        process.name = application.localizedName;
    else if (!application.bundleURL.isEmpty())
        process.name = QFileInfo(application.bundleURL.path()).completeBaseName();
    else if (std::optional<QString> last = lastDotComponent(application.bundleIdentifier))
        process.name = *last;
    if (process.name.isEmpty())
        process.name = QStringLiteral("Unknown %1").arg(application.processIdentifier);
    process.id = application.processIdentifier;
    process.kind = Kind::app;
    if (!application.bundleIdentifier.isEmpty())
        process.bundleID = application.bundleIdentifier;
    if (!application.bundleURL.isEmpty())
        process.bundleURL = application.bundleURL;
    process.audioActive = !stream.corked;
    process.objectID = stream.index;
    return process;
}

AudioProcess AudioProcess::fromProcess(
    const SoundStream& stream, std::int32_t pid, const DesktopEntryIndex& desktopEntries)
{
    AudioProcess process;
    process.id = pid;
    process.objectID = stream.index;
    process.audioActive = !stream.corked;
    if (!stream.applicationID.trimmed().isEmpty())
        process.bundleID = stream.applicationID.trimmed();

    const QString name = processes::name(pid);
    const QString executable = processes::executablePath(pid);
    if (name.isEmpty() || executable.isEmpty()) {
        // Gone, or not ours to read: what the stream itself says.
        if (process.bundleID)
            if (std::optional<QString> last = lastDotComponent(*process.bundleID))
                process.name = *last;
        if (process.name.isEmpty())
            process.name = QFileInfo(stream.processBinary.trimmed()).fileName();
        if (process.name.isEmpty())
            process.name = stream.applicationName.trimmed();
        if (process.name.isEmpty())
            process.name = QStringLiteral("Unknown (%1)").arg(pid);
    } else {
        process.name = name;
        if (std::optional<QUrl> bundle
            = enclosingBundleURL(desktopEntries, QUrl::fromLocalFile(executable), 8)) {
            process.bundleURL = bundle;
            if (!process.bundleID)
                if (std::optional<DesktopEntry> entry = desktopEntries.byPath(bundle->toLocalFile()))
                    process.bundleID = entry->id;
        }
    }
    process.kind = process.bundleURL && isApplicationBundle(desktopEntries, *process.bundleURL)
        ? Kind::app
        : Kind::process;
    return process;
}

size_t qHash(const AudioProcess& process, size_t seed)
{
    QtPrivate::QHashCombine hash;
    seed = hash(seed, process.id);
    seed = hash(seed, static_cast<int>(process.kind));
    seed = hash(seed, process.name);
    seed = hash(seed, process.audioActive);
    seed = hash(seed, process.bundleID.has_value());
    if (process.bundleID)
        seed = hash(seed, *process.bundleID);
    seed = hash(seed, process.bundleURL.has_value());
    if (process.bundleURL)
        seed = hash(seed, *process.bundleURL);
    seed = hash(seed, process.objectID);
    return seed;
}

size_t qHash(const SelectableApp& app, size_t seed)
{
    QtPrivate::QHashCombine hash;
    seed = hash(seed, app.id);
    seed = hash(seed, app.name);
    return seed;
}

} // namespace velquin
