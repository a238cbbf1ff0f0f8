#include "Detection/AudioProcessController.h"

#include "Detection/AudioProcessDiscovery.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/SoundServer.h"

namespace velquin {

namespace {

const QLoggingCategory& controllerLog()
{
    return logCategory("AudioProcessController");
}

// Carries a change from the sound server's thread to the main thread: a signal emitted on another
// thread reaches a receiver on the main thread queued.
class StreamChangeRelay : public QObject
{
    Q_OBJECT
signals:
    void streamsChanged();
};

} // namespace

SoundServerApplicationsSource::SoundServerApplicationsSource(
    std::shared_ptr<SoundServerConnection> connection,
    std::shared_ptr<const DesktopEntryIndex> desktopEntries, QObject* parent)
    : RunningApplicationsSource(parent)
    , m_connection(std::move(connection))
    , m_desktopEntries(std::move(desktopEntries))
    // Deleted on the main thread whichever thread lets go of it last.
    , m_relay(new StreamChangeRelay, [](QObject* o) { o->deleteLater(); })
{
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(150);
    connect(&m_debounce, &QTimer::timeout, this, &RunningApplicationsSource::changed);
    if (!m_connection)
        return;
    auto* relay = static_cast<StreamChangeRelay*>(m_relay.get());
    connect(relay, &StreamChangeRelay::streamsChanged, this, [this] { m_debounce.start(); });
    std::weak_ptr<QObject> weakRelay = m_relay;
    m_connection->setEventHandler([weakRelay](const SoundServerEvent& event) {
        if (event.kind != SoundServerEvent::Kind::streamChanged)
            return;
        // On the sound server's thread: hand over and return at once.
        if (std::shared_ptr<QObject> r = weakRelay.lock())
            emit static_cast<StreamChangeRelay*>(r.get())->streamsChanged();
    });
}

SoundServerApplicationsSource::~SoundServerApplicationsSource()
{
    if (m_connection)
        m_connection->setEventHandler({});
}

QList<RunningApplication> SoundServerApplicationsSource::current()
{
    return runningApplications(*m_desktopEntries);
}

AudioProcessController::AudioProcessController(
    std::shared_ptr<AudioProcessDetectionServiceType> detectionService,
    RunningApplicationsSource* runningApplications, QObject* parent)
    : QObject(parent)
    , m_detectionService(std::move(detectionService))
    , m_runningApplications(runningApplications)
{
}

void AudioProcessController::activate()
{
    qCDebug(controllerLog) << "activate()";
    connect(m_runningApplications, &RunningApplicationsSource::changed, this,
        [this] { reload(m_runningApplications->current()); });
    reload(m_runningApplications->current());
}

void AudioProcessController::reload(const QList<RunningApplication>& runningApplications)
{
    // We never list ourselves.
    QList<RunningApplication> others;
    others.reserve(runningApplications.size());
    const std::int32_t self = SoundServerConnection::ownProcessID();
    for (const RunningApplication& app : runningApplications) {
        if (app.processIdentifier != self)
            others.append(app);
    }
    QList<AudioProcess> fresh;
    try {
        fresh = m_detectionService->readProcesses(others);
    } catch (const Error& e) {
        qCCritical(controllerLog).noquote() << "Error reading process list:" << e.errorDescription();
        return;
    }
    const bool changed = fresh != m_processes;
    m_processes = std::move(fresh);
    emit processesChanged();
    if (!changed)
        return;
    m_processGroups = makeProcessGroups(m_processes);
    emit processGroupsChanged();
    m_meetingApps.clear();
    for (const AudioProcess& p : m_processes) {
        if (isMeetingApp(p) && p.audioActive)
            m_meetingApps.append(p);
    }
    emit meetingAppsChanged();
}

} // namespace velquin

#include "AudioProcessController.moc"
