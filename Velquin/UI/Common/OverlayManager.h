#pragma once

#include "Detection/MeetingDetectionService.h"
#include "UI/Common/OverlayState.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <utility>

namespace velquin {

class RecordingController;
class UserPreferencesRepositoryType;

// Tells a recording that has been quiet for a whole minute: every level of the last 60 s below
// 0.015, and at least 60 s since the first level.
class SilenceMonitor
{
public:
    double windowSeconds = 60;
    float threshold = 0.015f;

    void add(float level, const QDateTime& now);
    bool isSilent(const QDateTime& now) const;
    void reset();

private:
    QList<std::pair<QDateTime, float>> m_samples;
    std::optional<QDateTime> m_startedAt;
};

// Decides what the floating overlay card shows and when: an offer to record a detected meeting
// (withdrawn after 60 s), the running recording with its level and duration (flagged when its
// meeting ended or it has been silent for a minute), or nothing. When the user allows it (the
// auto-stop preference), it stops a recording 20 s after the meeting detected during it has
// really ended; detection being switched off is not a meeting's end. The window itself only
// follows `state` and `isShown`. Main thread only.
class OverlayManager : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    explicit OverlayManager(QObject* parent = nullptr);

    // Follows the controller's meeting, recording flag, duration and levels; the auto-stop
    // preference is read from `preferences` when a stop is due.
    void bind(RecordingController* controller, UserPreferencesRepositoryType* preferences);

    // One update; `detectionRunning` false means no meeting can be seen at all.
    void update(const std::optional<ActiveMeetingInfo>& meeting, bool isRecording, double duration,
        float level, bool detectionRunning = true);
    void dismiss();
    // Offer timer tick (every 0.15 s while an offer is up).
    void meetingDetectedTick();

    const OverlayState& state() const { return m_state; }
    bool isShown() const { return m_isShown; }
    // While a meeting offer is timed: the share of its 60 s that has passed, 0...1.
    std::optional<double> dismissProgress() const;
    bool hasPendingAutoStop() const { return m_meetingEndedAt.has_value() && !m_didAutoStop; }

    Clock clock = [] { return QDateTime::currentDateTimeUtc(); };
    double autoStopSeconds = 20;
    double offerSeconds = 60;

signals:
    void stateChanged();
    void shownChanged(bool shown);
    // The recording is being stopped because its meeting ended (and the user allows it).
    void autoStopIssued();

public slots:
    // The card asks for a start, stop or discard (the bound controller's operations).
    void start();
    void stop();
    void discard();

private:
    void show();
    void setShown(bool shown);
    void syncMeetingDetectedTimer();
    void stopMeetingDetectedTimer();
    QCoro::Task<void> autoStop();

    QPointer<RecordingController> m_controller;
    UserPreferencesRepositoryType* m_preferences = nullptr;
    OverlayState m_state;
    bool m_isShown = false;
    SilenceMonitor m_silence;
    bool m_meetingEndedDuringRecording = false;
    std::optional<QString> m_lastMeetingKey;
    std::optional<QDateTime> m_meetingEndedAt;
    bool m_didAutoStop = false;
    std::optional<QString> m_dismissedKey;
    bool m_lastTickWasRecording = false;
    std::optional<QDateTime> m_meetingDetectedStartedAt;
    std::optional<QString> m_meetingDetectedDismissKey;
    QTimer m_meetingDetectedTimer;
};

} // namespace velquin
