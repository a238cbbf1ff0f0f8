#include "Detection/AudioProcessDiscovery.h"

#include "Platform/Log.h"
#include "Platform/SoundServer.h"

#include <QHash>

#include <algorithm>

namespace velquin {

namespace {

const QLoggingCategory& discoveryLog()
{
    return logCategory("AudioProcessDetectionService");
}

StreamHints hintsOf(const SoundStream& stream)
{
    return { stream.processBinary, stream.applicationName, stream.applicationID };
}

} // namespace

const QStringList& meetingAppBundleIDs()
{
    static const QStringList ids {
        QStringLiteral("us.zoom.xos"),
        QStringLiteral("com.microsoft.teams"),
        QStringLiteral("com.microsoft.teams2"),
        QStringLiteral("com.tinyspeck.slackmacgap"),
        QStringLiteral("com.google.Chrome"),
        QStringLiteral("com.cisco.webex.meetings"),
        QStringLiteral("com.gotomeeting.GoToMeeting"),
        QStringLiteral("com.ringcentral.ringcentral"),
        QStringLiteral("com.skype.skype"),
        QStringLiteral("com.discord.discord"),
        QStringLiteral("app.around.desktop"),
    };
    return ids;
}

bool isMeetingApp(const AudioProcess& process)
{
    return process.bundleID && meetingAppBundleIDs().contains(*process.bundleID);
}

int localizedStandardCompare(const QString& a, const QString& b)
{
    // As a file manager sorts: letters without regard to case, runs of digits by their value. Done by
    // hand because QCollator ignores its options in the C locale, which services often run in.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        const QChar ca = a.at(i);
        const QChar cb = b.at(j);
        if (ca.isDigit() && cb.isDigit()) {
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < a.size() && a.at(ei).isDigit())
                ++ei;
            while (ej < b.size() && b.at(ej).isDigit())
                ++ej;
            // Compare the values without converting: drop leading zeros, then the longer is larger.
            qsizetype si = i;
            qsizetype sj = j;
            while (si + 1 < ei && a.at(si).digitValue() == 0)
                ++si;
            while (sj + 1 < ej && b.at(sj).digitValue() == 0)
                ++sj;
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            for (; si < ei; ++si, ++sj) {
                const int da = a.at(si).digitValue();
                const int db = b.at(sj).digitValue();
                if (da != db)
                    return da < db ? -1 : 1;
            }
            i = ei;
            j = ej;
            continue;
        }
        const char32_t fa = QChar::toCaseFolded(char32_t(ca.unicode()));
        const char32_t fb = QChar::toCaseFolded(char32_t(cb.unicode()));
        if (fa != fb)
            return fa < fb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

bool processOrdering(const AudioProcess& a, const AudioProcess& b)
{
    const bool aMeeting = isMeetingApp(a);
    const bool bMeeting = isMeetingApp(b);
    if (aMeeting != bMeeting)
        return aMeeting;
    if (a.audioActive != b.audioActive)
        return a.audioActive;
    return localizedStandardCompare(a.name, b.name) < 0;
}

QList<AudioProcessGroup> makeProcessGroups(const QList<AudioProcess>& processes)
{
    QList<AudioProcessGroup> groups;
    auto groupFor = [&groups](const QString& id, const QString& title) -> AudioProcessGroup& {
        for (AudioProcessGroup& g : groups) {
            if (g.id == id)
                return g;
        }
        groups.append({ id, title, {} });
        return groups.last();
    };
    for (const AudioProcess& p : processes) {
        if (p.kind == AudioProcess::Kind::app)
            groupFor(QStringLiteral("app"), QStringLiteral("Apps")).processes.append(p);
        else
            groupFor(QStringLiteral("process"), QStringLiteral("Processes")).processes.append(p);
    }
    std::stable_sort(
        groups.begin(), groups.end(), [](const AudioProcessGroup& a, const AudioProcessGroup& b) {
            return localizedStandardCompare(a.title, b.title) < 0;
        });
    return groups;
}

std::shared_ptr<SoundServerConnection> connectForDetection(
    const std::shared_ptr<SoundServerConnection>& existing)
{
    if (existing && existing->isConnected())
        return existing;
    try {
        return SoundServerConnection::connect(QStringLiteral("Velquin detection"));
    } catch (const SoundServerError& e) {
        qCDebug(discoveryLog) << "No sound server for detection:" << e.errorDescription();
        return nullptr;
    }
}

AudioProcessDetectionService::AudioProcessDetectionService(std::shared_ptr<SoundServerConnection> connection,
    std::shared_ptr<const DesktopEntryIndex> desktopEntries)
    : m_connection(std::move(connection))
    , m_desktopEntries(std::move(desktopEntries))
{
}

std::shared_ptr<SoundServerConnection> AudioProcessDetectionService::connection()
{
    m_connection = connectForDetection(m_connection);
    return m_connection;
}

QList<AudioProcess> AudioProcessDetectionService::readProcesses(
    const QList<RunningApplication>& runningApplications)
{
    const std::shared_ptr<SoundServerConnection> server = connection();
    if (!server)
        throw SoundServerError(SoundServerError::Kind::connectionFailed,
            QStringLiteral(
                "The sound server is not running, so the programs playing audio cannot be listed."));
    QList<SoundStream> streams = server->playbackStreams();
    streams += server->captureStreams();

    const std::int32_t self = SoundServerConnection::ownProcessID();
    const ApplicationResolver resolver(m_desktopEntries);
    QList<AudioProcess> processes;
    QHash<std::int32_t, qsizetype> byPid;
    for (const SoundStream& stream : streams) {
        const std::int32_t pid = stream.processID.value_or(-1);
        // Streams of ours, and those whose client names no process, belong to no program to list.
        if (pid <= 0 || pid == self)
            continue;
        if (const auto it = byPid.constFind(pid); it != byPid.cend()) {
            AudioProcess& known = processes[it.value()];
            known.audioActive = known.audioActive || !stream.corked;
            continue;
        }
        AudioProcess process = AudioProcess::fromStream(stream, runningApplications, *m_desktopEntries);
        if (std::optional<QString> known = resolver.knownBundleID(pid, hintsOf(stream)))
            process.bundleID = known;
        byPid.insert(pid, processes.size());
        processes.append(std::move(process));
    }
    std::stable_sort(processes.begin(), processes.end(), processOrdering);
    return processes;
}

CoreAudioCaptureActivityProvider::CoreAudioCaptureActivityProvider(
    std::shared_ptr<SoundServerConnection> connection, std::shared_ptr<const ApplicationResolver> resolver)
    : m_connection(std::move(connection))
    , m_resolver(std::move(resolver))
{
}

QSet<QString> CoreAudioCaptureActivityProvider::bundleIDsCapturingAudio()
{
    QSet<QString> capturing;
    m_connection = connectForDetection(m_connection);
    if (!m_connection)
        return capturing;
    QList<SoundStream> streams;
    try {
        streams = m_connection->captureStreams();
    } catch (const SoundServerError&) {
        return capturing; // no capture can be seen, which ends any meeting
    }
    return bundleIDsCapturing(streams, *m_resolver, SoundServerConnection::ownProcessID());
}

QSet<QString> bundleIDsCapturing(
    const QList<SoundStream>& captureStreams, const ApplicationResolver& resolver, std::int32_t self)
{
    QSet<QString> capturing;
    // A program often has several streams: read its process once.
    QHash<std::int32_t, QString> byPid;
    for (const SoundStream& stream : captureStreams) {
        const std::int32_t pid = stream.processID.value_or(-1);
        if (stream.deviceIsMonitor || stream.corked || pid == self)
            continue;
        if (pid > 0) {
            if (const auto it = byPid.constFind(pid); it != byPid.cend() && !it.value().isEmpty()) {
                capturing.insert(it.value());
                continue;
            }
        }
        std::optional<QString> id = resolver.bundleIDForPid(pid, hintsOf(stream));
        if (pid > 0)
            byPid.insert(pid, id.value_or(QString()));
        if (id && !id->isEmpty())
            capturing.insert(*id);
    }
    return capturing;
}

} // namespace velquin
