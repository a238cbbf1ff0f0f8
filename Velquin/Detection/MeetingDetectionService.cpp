#include "Detection/MeetingDetectionService.h"

#include "Detection/AudioProcessController.h"
#include "Detection/AudioProcessDiscovery.h"
#include "Detection/ShareableContent.h"
#include "Platform/Async.h"
#include "Platform/Error.h"
#include "Platform/Log.h"

#include <memory>

namespace velquin {

namespace {

const QLoggingCategory& serviceLog()
{
    return logCategory("MeetingDetectionService");
}

struct DetectorResult
{
    const MeetingDetectorType* detector = nullptr;
    MeetingDetectionResult result;
};

} // namespace

MeetingDetectionService::MeetingDetectionService(AudioProcessControllerType* audioProcessController,
    std::shared_ptr<PermissionsHelperType> permissionsHelper,
    std::shared_ptr<AudioCaptureActivityProviding> audioActivityProvider,
    std::shared_ptr<ShareableContentProviding> shareableContent, QObject* parent)
    : QObject(parent)
    , m_audioProcessController(audioProcessController)
    , m_permissionsHelper(std::move(permissionsHelper))
    , m_audioActivityProvider(std::move(audioActivityProvider))
    , m_shareableContent(std::move(shareableContent))
{
    m_monitoringTimer.setSingleShot(true);
    connect(&m_monitoringTimer, &QTimer::timeout, this, &MeetingDetectionService::runPass);
    setupDetectors();
}

MeetingDetectionService::~MeetingDetectionService() = default;

void MeetingDetectionService::setupDetectors()
{
    m_detectors.push_back(std::make_unique<TeamsMeetingDetector>());
    m_detectors.push_back(std::make_unique<ZoomMeetingDetector>());
    m_detectors.push_back(std::make_unique<GenericMeetingAppDetector>(QStringLiteral("Meeting")));
    m_detectors.push_back(std::make_unique<BrowserMeetingDetector>());
    for (const auto& detector : m_detectors)
        m_allSupportedBundleIDs.unite(detector->supportedBundleIdentifiers());
}

MeetingState MeetingDetectionService::meetingState() const
{
    if (m_isMeetingActive && m_activeMeetingInfo)
        return MeetingState::active(*m_activeMeetingInfo, m_detectedMeetingApp);
    return MeetingState::inactive();
}

QMetaObject::Connection MeetingDetectionService::subscribeMeetingState(
    QObject* context, std::function<void(const MeetingState&)> handler)
{
    // Every assignment of one of the three values yields the state of all three; a subscriber sees
    // only states that differ from the last one it saw.
    auto last = std::make_shared<MeetingState>(meetingState());
    auto shared = std::make_shared<std::function<void(const MeetingState&)>>(std::move(handler));
    (*shared)(*last);
    auto deliver = [this, last, shared] {
        MeetingState state = meetingState();
        if (state == *last)
            return;
        *last = state;
        (*shared)(state);
    };
    // One connection is returned; the other two share the context's lifetime.
    connect(this, &MeetingDetectionService::activeMeetingInfoChanged, context, deliver);
    connect(this, &MeetingDetectionService::detectedMeetingAppChanged, context, deliver);
    return connect(this, &MeetingDetectionService::isMeetingActiveChanged, context, deliver);
}

void MeetingDetectionService::startMonitoring()
{
    if (m_isMonitoring)
        return;
    setIsMonitoring(true);
    m_monitoringTimer.stop();
    m_monitoringTimer.start(0);
}

void MeetingDetectionService::stopMonitoring()
{
    ++m_generation;
    m_monitoringTimer.stop();
    setIsMonitoring(false);
    setIsMeetingActive(false);
    setActiveMeetingInfo(std::nullopt);
}

void MeetingDetectionService::runPass()
{
    runLoopPass(QPointer<MeetingDetectionService>(this));
}

QCoro::Task<void> MeetingDetectionService::runLoopPass(QPointer<MeetingDetectionService> self)
{
    if (!self || !self->m_isMonitoring)
        co_return;
    const quint64 generation = self->m_generation;
    QCoro::Task<void> pass = self->checkForMeetings();
    co_await std::move(pass);
    if (!self || !self->m_isMonitoring || self->m_generation != generation)
        co_return;
    const double seconds = self->m_isMeetingActive ? self->activeCheckInterval : self->idleCheckInterval;
    self->m_monitoringTimer.start(int(seconds * 1000));
}

QCoro::Task<void> MeetingDetectionService::checkForMeetings()
{
    if (m_passRunning)
        co_return;
    m_passRunning = true;
    QPointer<MeetingDetectionService> self(this);
    const quint64 generation = m_generation;
    // Whatever happens below, the next pass may run once this one is over.
    struct PassGuard
    {
        QPointer<MeetingDetectionService> service;
        ~PassGuard()
        {
            if (service)
                service->m_passRunning = false;
        }
    } guard { self };
    auto stillWanted = [&self, generation] { return self && self->m_generation == generation; };

    std::shared_ptr<AudioCaptureActivityProviding> activity = m_audioActivityProvider;
    auto capturingTask = async::runInBackground([activity] { return activity->bundleIDsCapturingAudio(); });
    const QSet<QString> capturing = co_await std::move(capturingTask);
    if (!stillWanted())
        co_return;
    if (!capturing.intersects(m_allSupportedBundleIDs)) {
        clearMeetingState();
        m_lastExpensiveCheck.reset();
        co_return;
    }
    const QDateTime now = this->now();
    if (m_isMeetingActive && m_lastExpensiveCheck
        && m_lastExpensiveCheck->msecsTo(now) < qint64(steadyStateRefreshInterval * 1000))
        co_return;

    m_lastExpensiveCheck = now;
    std::shared_ptr<ShareableContentProviding> content = m_shareableContent;
    std::vector<ContentWindow> windows;
    std::optional<QString> failure;
    try {
        auto windowsTask = async::runInBackground([content] { return content->currentWindows(); });
        windows = co_await std::move(windowsTask);
    } catch (const Error& e) {
        failure = e.errorDescription();
    }
    if (!stillWanted())
        co_return;
    if (failure) {
        qCCritical(serviceLog).noquote() << QStringLiteral("Failed to check for meetings: %1").arg(*failure);
        setHasPermission(false);
        co_return;
    }
    setHasPermission(true);
    applyScan(capturing, windows);
}

void MeetingDetectionService::applyScan(
    const QSet<QString>& capturing, const std::vector<ContentWindow>& windows)
{
    std::optional<DetectorResult> best;
    std::vector<const WindowTitleProviding*> detectorWindows;
    detectorWindows.reserve(windows.size());
    for (const auto& detector : m_detectors) {
        const QSet<QString>& ids = detector->supportedBundleIdentifiers();
        QSet<QString> capturingIds;
        for (const QString& id : capturing) {
            if (ids.contains(id))
                capturingIds.insert(id);
        }
        if (capturingIds.isEmpty())
            continue;
        // All windows of the detector's applications, not only of those capturing: a browser
        // that captures makes every browser's windows eligible.
        detectorWindows.clear();
        for (const ContentWindow& w : windows) {
            if (w.owningBundleID && ids.contains(*w.owningBundleID))
                detectorWindows.push_back(&w);
        }
        MeetingDetectionResult result = detector->detectMeeting(detectorWindows, true, capturingIds);
        if (!result.isActive)
            continue;
        qCInfo(serviceLog).noquote() << QStringLiteral("[MeetingDetection] MATCH: [%1] \"%2\" confidence=%3")
                                            .arg(detector->meetingAppName(),
                                                result.title.value_or(QStringLiteral("nil")),
                                                confidenceName(result.confidence));
        if (!best || result.confidence > best->result.confidence)
            best = DetectorResult { detector.get(), std::move(result) };
    }

    if (!best) {
        clearMeetingState();
        return;
    }
    ActiveMeetingInfo info {
        best->result.appName.value_or(best->detector->meetingAppName()),
        best->result.title.value_or(QStringLiteral("Meeting in progress")),
        best->result.confidence,
    };
    std::optional<AudioProcess> detectedApp = matchDetectedApp(best->detector->supportedBundleIdentifiers());
    setActiveMeetingInfo(std::move(info));
    setDetectedMeetingApp(std::move(detectedApp));
    setIsMeetingActive(true);
}

void MeetingDetectionService::clearMeetingState()
{
    if (!m_isMeetingActive && !m_activeMeetingInfo && !m_detectedMeetingApp)
        return;
    setActiveMeetingInfo(std::nullopt);
    setDetectedMeetingApp(std::nullopt);
    setIsMeetingActive(false);
}

std::optional<AudioProcess> MeetingDetectionService::matchDetectedApp(const QSet<QString>& bundleIDs) const
{
    if (!m_audioProcessController)
        return std::nullopt;
    for (const AudioProcess& p : m_audioProcessController->processes()) {
        if (p.bundleID && bundleIDs.contains(*p.bundleID))
            return p;
    }
    return std::nullopt;
}

void MeetingDetectionService::setIsMeetingActive(bool value)
{
    m_isMeetingActive = value;
    emit isMeetingActiveChanged();
}

void MeetingDetectionService::setActiveMeetingInfo(std::optional<ActiveMeetingInfo> value)
{
    m_activeMeetingInfo = std::move(value);
    emit activeMeetingInfoChanged();
}

void MeetingDetectionService::setDetectedMeetingApp(std::optional<AudioProcess> value)
{
    m_detectedMeetingApp = std::move(value);
    emit detectedMeetingAppChanged();
}

void MeetingDetectionService::setHasPermission(bool value)
{
    m_hasPermission = value;
    emit hasPermissionChanged();
}

void MeetingDetectionService::setIsMonitoring(bool value)
{
    m_isMonitoring = value;
    emit isMonitoringChanged();
}

} // namespace velquin
