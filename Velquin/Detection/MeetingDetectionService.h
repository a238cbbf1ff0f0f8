#pragma once

#include "Audio/AudioProcess.h"
#include "Detection/MeetingDetectors.h"

#include <QDateTime>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velquin {

class AudioCaptureActivityProviding;
class AudioProcessControllerType;
class PermissionsHelperType;
class ShareableContentProviding;
struct ContentWindow;

struct ActiveMeetingInfo
{
    QString appName;
    QString title;
    MeetingConfidence confidence = MeetingConfidence::high;
};

// The published meeting. Two active states are equal when their application name and title are:
// a change of confidence or of the detected process alone is not a new state.
struct MeetingState
{
    bool isActive = false;
    ActiveMeetingInfo info;
    std::optional<AudioProcess> detectedApp;

    static MeetingState inactive() { return {}; }
    static MeetingState active(ActiveMeetingInfo info, std::optional<AudioProcess> detectedApp)
    {
        return { true, std::move(info), std::move(detectedApp) };
    }
    bool operator==(const MeetingState& other) const
    {
        if (isActive != other.isActive)
            return false;
        return !isActive || (info.appName == other.info.appName && info.title == other.info.title);
    }
};

class MeetingDetectionServiceType
{
public:
    virtual ~MeetingDetectionServiceType() = default;
    virtual bool isMeetingActive() const = 0;
    virtual std::optional<ActiveMeetingInfo> activeMeetingInfo() const = 0;
    virtual std::optional<AudioProcess> detectedMeetingApp() const = 0;
    virtual bool hasPermission() const = 0;
    virtual bool isMonitoring() const = 0;
    // Calls `handler` with the current state now, then with every new state (repeats dropped), for
    // as long as `context` lives.
    virtual QMetaObject::Connection subscribeMeetingState(
        QObject* context, std::function<void(const MeetingState&)> handler)
        = 0;
    virtual void startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
};

// Watches for meetings while monitoring is on. Each pass first asks cheaply which programs capture
// audio input; only when a supported conferencing application or browser does is the window list
// read (at most every 5 seconds while a meeting goes on) and handed to the detectors. Lives on the
// main thread.
class MeetingDetectionService : public QObject, public MeetingDetectionServiceType
{
    Q_OBJECT
public:
    // `audioProcessController` must outlive the service.
    MeetingDetectionService(AudioProcessControllerType* audioProcessController,
        std::shared_ptr<PermissionsHelperType> permissionsHelper,
        std::shared_ptr<AudioCaptureActivityProviding> audioActivityProvider,
        std::shared_ptr<ShareableContentProviding> shareableContent, QObject* parent = nullptr);
    ~MeetingDetectionService() override;

    bool isMeetingActive() const override { return m_isMeetingActive; }
    std::optional<ActiveMeetingInfo> activeMeetingInfo() const override { return m_activeMeetingInfo; }
    std::optional<AudioProcess> detectedMeetingApp() const override { return m_detectedMeetingApp; }
    bool hasPermission() const override { return m_hasPermission; }
    bool isMonitoring() const override { return m_isMonitoring; }
    MeetingState meetingState() const;
    QMetaObject::Connection subscribeMeetingState(
        QObject* context, std::function<void(const MeetingState&)> handler) override;

    void startMonitoring() override;
    void stopMonitoring() override;

    // One pass of the loop. The sound-server query and the window-list read run on a worker thread,
    // so a slow server never holds up the main thread; everything else happens on the main thread.
    // A pass started while another is still running returns at once.
    QCoro::Task<void> checkForMeetings();
    void clearMeetingState();
    std::optional<AudioProcess> matchDetectedApp(const QSet<QString>& bundleIDs) const;

    const std::vector<std::unique_ptr<MeetingDetectorType>>& detectors() const { return m_detectors; }
    const QSet<QString>& allSupportedBundleIDs() const { return m_allSupportedBundleIDs; }

    double idleCheckInterval = 3.0;
    double activeCheckInterval = 1.0;
    double steadyStateRefreshInterval = 5.0;
    // The clock of the steady-state refresh; tests replace it.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

signals:
    // Each fires on every assignment of its value, equal or not.
    void isMeetingActiveChanged();
    void activeMeetingInfoChanged();
    void detectedMeetingAppChanged();
    void hasPermissionChanged();
    void isMonitoringChanged();

private:
    void setupDetectors();
    void runPass();
    void applyScan(const QSet<QString>& capturing, const std::vector<ContentWindow>& windows);
    static QCoro::Task<void> runLoopPass(QPointer<MeetingDetectionService> self);
    void setIsMeetingActive(bool value);
    void setActiveMeetingInfo(std::optional<ActiveMeetingInfo> value);
    void setDetectedMeetingApp(std::optional<AudioProcess> value);
    void setHasPermission(bool value);
    void setIsMonitoring(bool value);

    bool m_isMeetingActive = false;
    std::optional<ActiveMeetingInfo> m_activeMeetingInfo;
    std::optional<AudioProcess> m_detectedMeetingApp;
    bool m_hasPermission = false;
    bool m_isMonitoring = false;
    QTimer m_monitoringTimer;
    // Changes whenever monitoring stops: a pass still reading when that happens drops its answer, so
    // no meeting appears after monitoring has stopped.
    quint64 m_generation = 0;
    bool m_passRunning = false;
    std::vector<std::unique_ptr<MeetingDetectorType>> m_detectors;
    QSet<QString> m_allSupportedBundleIDs;
    std::optional<QDateTime> m_lastExpensiveCheck; // absent: the distant past
    AudioProcessControllerType* m_audioProcessController;
    std::shared_ptr<PermissionsHelperType> m_permissionsHelper; // held for its users; not called here
    std::shared_ptr<AudioCaptureActivityProviding> m_audioActivityProvider;
    std::shared_ptr<ShareableContentProviding> m_shareableContent;
};

// Holds the process controller the recording coordinator uses.
class MeetingAppDetecting
{
public:
    virtual ~MeetingAppDetecting() = default;
};

class MeetingAppDetectionService : public MeetingAppDetecting
{
public:
    explicit MeetingAppDetectionService(AudioProcessControllerType* processController)
        : processController(processController)
    {
    }
    AudioProcessControllerType* processController;
};

} // namespace velquin
