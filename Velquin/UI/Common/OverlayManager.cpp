#include "UI/Common/OverlayManager.h"

#include "Platform/Log.h"
#include "Store/UserPreferencesRepositoryType.h"
#include "UI/Common/RecordingController.h"

namespace velquin {

void SilenceMonitor::add(float level, const QDateTime& now)
{
    if (!m_startedAt)
        m_startedAt = now;
    m_samples.append({ now, level });
    const QDateTime oldest = now.addMSecs(qint64(-windowSeconds * 1000));
    while (!m_samples.isEmpty() && m_samples.first().first < oldest)
        m_samples.removeFirst();
}

bool SilenceMonitor::isSilent(const QDateTime& now) const
{
    if (!m_startedAt || m_samples.isEmpty() || m_startedAt->msecsTo(now) < qint64(windowSeconds * 1000))
        return false;
    for (const auto& sample : m_samples) {
        if (!(sample.second < threshold))
            return false;
    }
    return true;
}

void SilenceMonitor::reset()
{
    m_samples.clear();
    m_startedAt.reset();
}

OverlayManager::OverlayManager(QObject* parent)
    : QObject(parent)
{
    m_meetingDetectedTimer.setInterval(150);
    connect(&m_meetingDetectedTimer, &QTimer::timeout, this, &OverlayManager::meetingDetectedTick);
}

void OverlayManager::bind(RecordingController* controller, UserPreferencesRepositoryType* preferences)
{
    m_controller = controller;
    m_preferences = preferences;
    auto refresh = [this] {
        if (!m_controller)
            return;
        update(m_controller->detectedMeeting(), m_controller->isRecording(), m_controller->duration(),
            std::max(m_controller->systemLevel(), m_controller->microphoneLevel()),
            m_controller->isMeetingDetectionRunning());
    };
    if (!controller)
        return; // only the preference (tests drive update() themselves)
    connect(controller, &RecordingController::detectedMeetingChanged, this, refresh);
    connect(controller, &RecordingController::isRecordingChanged, this, refresh);
    connect(controller, &RecordingController::liveChanged, this, refresh);
    refresh();
}

void OverlayManager::update(const std::optional<ActiveMeetingInfo>& meeting, bool isRecording,
    double duration, float level, bool detectionRunning)
{
    const QDateTime now = clock();
    OverlayState next;
    if (isRecording) {
        m_silence.add(level, now);
        if (meeting) {
            m_lastMeetingKey = meeting->appName;
            if (m_meetingEndedDuringRecording) {
                m_meetingEndedDuringRecording = false;
                m_meetingEndedAt.reset();
            }
        } else if (!detectionRunning) {
            // Detection was switched off: nobody can tell whether the meeting goes on, so the
            // recording is no longer tied to one (and is never stopped for it).
            m_lastMeetingKey.reset();
            m_meetingEndedDuringRecording = false;
            m_meetingEndedAt.reset();
        } else if (m_lastMeetingKey && !m_meetingEndedDuringRecording) {
            m_meetingEndedDuringRecording = true;
            m_meetingEndedAt = now;
        }
        if (!m_didAutoStop && m_meetingEndedDuringRecording && m_meetingEndedAt
            && m_meetingEndedAt->msecsTo(now) >= qint64(autoStopSeconds * 1000)) {
            m_didAutoStop = true;
            autoStop();
        }
        OverlayState::Attention attention = OverlayState::Attention::normal;
        if (m_meetingEndedDuringRecording)
            attention = OverlayState::Attention::meetingEnded;
        else if (m_silence.isSilent(now))
            attention = OverlayState::Attention::silent;
        next = OverlayState::recording(formatDuration(duration), level, attention);
    } else {
        m_silence.reset();
        m_meetingEndedDuringRecording = false;
        m_lastMeetingKey.reset();
        m_meetingEndedAt.reset();
        m_didAutoStop = false;
        next = meeting ? OverlayState::meetingDetected(meeting->appName, meeting->title)
                       : OverlayState::hidden();
    }
    if (meeting && !isRecording && m_lastTickWasRecording)
        m_dismissedKey = QStringLiteral("meeting:") + meeting->appName; // the meeting just recorded
    m_lastTickWasRecording = isRecording;

    if (!(next == m_state)) {
        if (next.kind == OverlayState::Kind::hidden)
            m_dismissedKey.reset();
        else if (m_dismissedKey && m_dismissedKey != next.cardKey())
            m_dismissedKey.reset();
        m_state = next;
        emit stateChanged();
    }
    show();
    syncMeetingDetectedTimer();
}

QCoro::Task<void> OverlayManager::autoStop()
{
    QPointer<OverlayManager> self(this);
    bool allowed = false;
    if (m_preferences) {
        try {
            auto read = m_preferences->fetchPreferences();
            const UserPreferencesInfo preferences = co_await std::move(read);
            allowed = preferences.autoStopRecording;
        } catch (const std::exception&) {
            allowed = false; // never stop a recording on a guess
        }
    }
    if (!self || !allowed)
        co_return;
    // The meeting may have come back (or the recording ended) while the preference was read.
    if (!m_meetingEndedDuringRecording || !m_lastTickWasRecording
        || (m_controller && !m_controller->isRecording()))
        co_return;
    qCInfo(logCategory("OverlayManager")) << "Meeting ended 20 s ago: stopping the recording";
    emit autoStopIssued();
    if (!m_controller)
        co_return;
    auto stopping = m_controller->stopRecording();
    co_await std::move(stopping);
}

void OverlayManager::show()
{
    const std::optional<QString> key = m_state.cardKey();
    setShown(key && m_dismissedKey != key);
}

void OverlayManager::setShown(bool shown)
{
    if (m_isShown == shown)
        return;
    m_isShown = shown;
    emit shownChanged(shown);
}

void OverlayManager::dismiss()
{
    m_dismissedKey = m_state.cardKey();
    setShown(false);
}

std::optional<double> OverlayManager::dismissProgress() const
{
    if (m_state.kind != OverlayState::Kind::meetingDetected || !m_meetingDetectedStartedAt)
        return std::nullopt;
    const double elapsed = m_meetingDetectedStartedAt->msecsTo(clock()) / 1000.0;
    return std::min(std::max(elapsed / offerSeconds, 0.0), 1.0);
}

void OverlayManager::syncMeetingDetectedTimer()
{
    if (m_state.kind != OverlayState::Kind::meetingDetected) {
        stopMeetingDetectedTimer();
        return;
    }
    if (m_meetingDetectedDismissKey != m_state.cardKey()) {
        m_meetingDetectedDismissKey = m_state.cardKey();
        m_meetingDetectedStartedAt = clock();
    }
    if (!m_meetingDetectedTimer.isActive())
        m_meetingDetectedTimer.start();
}

void OverlayManager::stopMeetingDetectedTimer()
{
    m_meetingDetectedTimer.stop();
    m_meetingDetectedStartedAt.reset();
    m_meetingDetectedDismissKey.reset();
}

void OverlayManager::meetingDetectedTick()
{
    if (m_state.kind != OverlayState::Kind::meetingDetected || !m_meetingDetectedStartedAt) {
        stopMeetingDetectedTimer();
        return;
    }
    if (m_meetingDetectedStartedAt->msecsTo(clock()) >= qint64(offerSeconds * 1000)) {
        stopMeetingDetectedTimer();
        dismiss();
        return;
    }
    emit stateChanged(); // the progress line moves on
}

void OverlayManager::start()
{
    if (m_controller)
        m_controller->requestStart();
}

void OverlayManager::stop()
{
    if (m_controller)
        m_controller->requestStop();
}

void OverlayManager::discard()
{
    if (m_controller)
        m_controller->requestDiscard();
}

} // namespace velquin
