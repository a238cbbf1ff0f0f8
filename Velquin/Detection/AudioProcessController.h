#pragma once

#include "Audio/AudioProcess.h"
#include "Platform/Processes.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace velquin {

class AudioProcessDetectionServiceType;
class SoundServerConnection;

// The running applications, and a signal whenever the set of programs using audio may have changed.
class RunningApplicationsSource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QList<RunningApplication> current() = 0;
    // A function that reads the list on a worker thread. It never touches this object, which lives
    // on the main thread and may be gone by the time the function runs. By default it gives the
    // list current() gives now.
    virtual std::function<QList<RunningApplication>()> reader();

signals:
    void changed();
};

// Follows the sound server's streams: a program that starts or stops playing or recording is what
// changes the list of audio programs. Changes arriving close together are reported once.
class SoundServerApplicationsSource : public RunningApplicationsSource
{
    Q_OBJECT
public:
    // Takes over `connection`'s event handler, so give it a connection of its own. `connection` may be
    // null (no sound server): then nothing is ever reported as changed.
    SoundServerApplicationsSource(std::shared_ptr<SoundServerConnection> connection,
        std::shared_ptr<const DesktopEntryIndex> desktopEntries, QObject* parent = nullptr);
    ~SoundServerApplicationsSource() override;

    QList<RunningApplication> current() override;
    std::function<QList<RunningApplication>()> reader() override;

private:
    std::shared_ptr<SoundServerConnection> m_connection;
    std::shared_ptr<const DesktopEntryIndex> m_desktopEntries;
    QTimer m_debounce;
    // Reached from the sound server's event thread; see the constructor.
    std::shared_ptr<QObject> m_relay;
};

class AudioProcessControllerType
{
public:
    virtual ~AudioProcessControllerType() = default;
    virtual const QList<AudioProcess>& processes() const = 0;
    virtual const QList<AudioProcessGroup>& processGroups() const = 0;
    virtual const QList<AudioProcess>& meetingApps() const = 0;
    virtual void activate() = 0;
};

// Keeps the live list of audio programs: on every change of the running applications it asks the
// detection service for a fresh list and publishes it, split into groups, and the meeting
// applications now running audio. Lives on the main thread.
class AudioProcessController : public QObject, public AudioProcessControllerType
{
    Q_OBJECT
public:
    AudioProcessController(std::shared_ptr<AudioProcessDetectionServiceType> detectionService,
        RunningApplicationsSource* runningApplications, QObject* parent = nullptr);

    const QList<AudioProcess>& processes() const override { return m_processes; }
    const QList<AudioProcessGroup>& processGroups() const override { return m_processGroups; }
    const QList<AudioProcess>& meetingApps() const override { return m_meetingApps; }

    // Loads the list now and follows every later change. Each call adds one more subscription.
    void activate() override;
    // Reads the list for these running applications now, on this thread, and publishes it.
    void reload(const QList<RunningApplication>& runningApplications);
    // Reads the list on a worker thread and publishes it here: scanning the processes takes tens of
    // milliseconds on a busy desktop. One read at a time; changes meanwhile cause one more read.
    void scheduleReload();

signals:
    // Every assignment of the list, equal or not.
    void processesChanged();
    void processGroupsChanged();
    void meetingAppsChanged();

private:
    static QCoro::Task<void> reloadInBackground(QPointer<AudioProcessController> self);
    void publish(QList<AudioProcess> fresh);

    std::shared_ptr<AudioProcessDetectionServiceType> m_detectionService;
    QPointer<RunningApplicationsSource> m_runningApplications;
    bool m_reloadRunning = false;
    bool m_reloadAgain = false;
    QList<AudioProcess> m_processes;
    QList<AudioProcessGroup> m_processGroups;
    QList<AudioProcess> m_meetingApps;
};

} // namespace velquin
