#include "Detection/AudioProcessController.h"

#include "Detection/AudioProcessDiscovery.h"
#include "Platform/Async.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/SoundServer.h"

namespace velquin {

namespace {

const QLoggingCategory& controllerLog()
{
    return logCategory("AudioProcessController");
}

// We never list ourselves.
QList<RunningApplication> withoutOurselves(QList<RunningApplication> runningApplications)
{
    const std::int32_t self = SoundServerConnection::ownProcessID();
    runningApplications.removeIf(
        [self](const RunningApplication& app) { return app.processIdentifier == self; });
    return runningApplications;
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

std::function<QList<RunningApplication>()> RunningApplicationsSource::reader()
{
    return [applications = current()] { return applications; };
}

QList<RunningApplication> SoundServerApplicationsSource::current()
{
    return runningApplications(*m_desktopEntries);
}

std::function<QList<RunningApplication>()> SoundServerApplicationsSource::reader()
{
    // Scanning the processes is slow: done on the worker, with shared state only.
    return [entries = m_desktopEntries] { return runningApplications(*entries); };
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
        &AudioProcessController::scheduleReload);
    reload(m_runningApplications->current());
}

void AudioProcessController::reload(const QList<RunningApplication>& runningApplications)
{
    try {
        publish(m_detectionService->readProcesses(withoutOurselves(runningApplications)));
    } catch (const Error& e) {
        qCCritical(controllerLog).noquote() << "Error reading process list:" << e.errorDescription();
    }
}

void AudioProcessController::scheduleReload()
{
    if (m_reloadRunning) {
        m_reloadAgain = true;
        return;
    }
    m_reloadRunning = true;
    reloadInBackground(QPointer<AudioProcessController>(this));
}

QCoro::Task<void> AudioProcessController::reloadInBackground(QPointer<AudioProcessController> self)
{
    std::shared_ptr<AudioProcessDetectionServiceType> detection = self->m_detectionService;
    std::optional<QList<AudioProcess>> fresh;
    try {
        // The source is a main-thread object: only what it hands over here goes to the worker.
        std::function<QList<RunningApplication>()> read = self->m_runningApplications
            ? self->m_runningApplications->reader()
            : [] { return QList<RunningApplication>(); };
        auto task = async::runInBackground(
            [detection, read] { return detection->readProcesses(withoutOurselves(read())); });
        fresh = co_await std::move(task);
    } catch (const Error& e) {
        qCCritical(controllerLog).noquote() << "Error reading process list:" << e.errorDescription();
    }
    if (!self)
        co_return;
    if (fresh)
        self->publish(std::move(*fresh));
    self->m_reloadRunning = false;
    if (self->m_reloadAgain) {
        self->m_reloadAgain = false;
        self->scheduleReload();
    }
}

void AudioProcessController::publish(QList<AudioProcess> fresh)
{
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
