#pragma once

#include "Audio/AudioRecordingCoordinatorType.h"
#include "Detection/MeetingDetectionService.h"

#include "Store/Records.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace velquin {

class Defaults;
class ProcessingCoordinatorType;
class RecordingCoordinator;
class RecordingRepositoryType;
class RecordingSpeakerStore;

// The recording in progress as the screens and the overlay see it: starting, stopping and
// discarding it (with the store writes and the hand-over to the processing queue around the
// capture), the live duration and levels, and the meeting that detection reports. The main view
// model of the panel holds one; the overlay binds to it. Main thread only.
//
// It always knows the id of the capture it runs: a stop or discard asked for while the start still
// waits for the sound server is carried out by that start as soon as the capture runs, and a row
// that cannot be finished is kept, marked failed with the reason, never deleted while its audio is
// on disk.
class RecordingController : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(double duration READ duration NOTIFY liveChanged)
    Q_PROPERTY(float systemLevel READ systemLevel NOTIFY liveChanged)
    Q_PROPERTY(float microphoneLevel READ microphoneLevel NOTIFY liveChanged)
    Q_PROPERTY(bool meetingDetected READ meetingDetected NOTIFY detectedMeetingChanged)
    Q_PROPERTY(QString detectedMeetingApp READ detectedMeetingApp NOTIFY detectedMeetingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QString currentRecordingID READ currentRecordingIDText NOTIFY isRecordingChanged)
    // What keeps a source from being recorded as it should, while recording (empty otherwise).
    Q_PROPERTY(QString sourceProblem READ sourceProblem NOTIFY sourceProblemChanged)
public:
    // Why a start did not lead to a recording, so the screens can offer the right way out.
    enum class StartFailure { screenRecording, microphonePermission, other };
    Q_ENUM(StartFailure)

    struct Dependencies
    {
        RecordingCoordinator* recordingCoordinator = nullptr;
        RecordingRepositoryType* recordingRepository = nullptr;
        ProcessingCoordinatorType* processingCoordinator = nullptr;
        Defaults* defaults = nullptr; // "microphoneEnabled"; default: Defaults::standard()
        RecordingSpeakerStore* speakerStore = nullptr; // default: RecordingSpeakerStore::shared()
    };

    explicit RecordingController(Dependencies dependencies, QObject* parent = nullptr);
    ~RecordingController() override;

    bool isRecording() const { return m_isRecording; }
    double duration() const { return m_duration; }
    float systemLevel() const { return m_systemLevel; }
    float microphoneLevel() const { return m_microphoneLevel; }
    const std::optional<ActiveMeetingInfo>& detectedMeeting() const { return m_detectedMeeting; }
    bool meetingDetected() const { return m_detectedMeeting.has_value(); }
    QString detectedMeetingApp() const { return m_detectedMeeting ? m_detectedMeeting->appName : QString(); }
    QString errorMessage() const { return m_errorMessage; }
    std::optional<QString> currentRecordingID() const { return m_currentRecordingID; }
    QString currentRecordingIDText() const { return m_currentRecordingID.value_or(QString()); }
    bool isMicrophoneEnabled() const;
    // Whether meeting detection runs at all (a missing meeting then means it ended).
    bool isMeetingDetectionRunning() const;
    QString sourceProblem() const { return m_sourceProblem; }

    // Follows the meeting that detection reports. A second call for the same service does nothing.
    void followMeetingDetection(MeetingDetectionServiceType& service);
    void handleMeetingState(const MeetingState& state);

    QCoro::Task<void> startRecording();
    QCoro::Task<void> stopRecording();
    QCoro::Task<void> discardRecording();
    // Waits for a start or stop that is under way (the quit path uses it).
    QCoro::Task<void> waitUntilSettled();

    // For the screens: each starts the operation without waiting for it.
    Q_INVOKABLE void requestStart();
    Q_INVOKABLE void requestStop();
    Q_INVOKABLE void requestDiscard();

    // Timer ticks, also for tests.
    void tickDuration();
    void updateLevels();

signals:
    void isRecordingChanged();
    void liveChanged();
    void detectedMeetingChanged();
    void errorMessageChanged();
    void sourceProblemChanged();
    // A recording has started and its row exists.
    void recordingStarted(const QString& recordingID);
    void recordingRowCreated(const velquin::RecordingInfo& row);
    // A stop has finished (the final file is written, or the failure is stored on the row).
    void recordingStopped(const QString& recordingID);
    // A start asked for no longer leads to a recording; nothing of it is left (no row, no file).
    void startFailed(velquin::RecordingController::StartFailure failure, const QString& description);
    // A recording could not be finished or discarded as asked; `message` is for the user. The row
    // stays, marked failed with the reason where the store allowed it, so nothing on disk is lost.
    void recordingFailed(const QString& recordingID, const QString& message);
    // A discard has ended; `rowDeleted` is false when the row had to stay (see recordingFailed).
    void recordingDiscarded(const QString& recordingID, bool rowDeleted);

private:
    // What to do with a capture whose start is still waiting for the sound server, once it runs.
    enum class AfterStart { record, stop, discard };

    bool syncRecordingState();
    void setRecording(bool recording);
    void resetLive();
    void startTimers();
    void stopTimers();
    void setErrorMessage(const QString& message);
    void handleStartFailure(StartFailure failure, const QString& description);
    QCoro::Task<void> finishStop(QString id);
    QCoro::Task<void> finishDiscard(QString id);
    QCoro::Task<void> finalizeStoppedRecording(QString id, StoppedRecording stopped, bool rowMarked);
    QCoro::Task<bool> rowIsGone(QString id);
    void removeAudioOfDeleted(const QString& id, const StoppedRecording& stopped);
    QCoro::Task<void> keepAsFailed(QString id, QString reason, QString message);

    Dependencies m_deps;
    bool m_isRecording = false;
    std::optional<QString> m_currentRecordingID;
    double m_duration = 0;
    float m_systemLevel = 0;
    float m_microphoneLevel = 0;
    std::optional<ActiveMeetingInfo> m_detectedMeeting;
    std::optional<QString> m_lastNotifiedMeetingKey;
    MeetingDetectionServiceType* m_detection = nullptr;
    QString m_errorMessage;
    QString m_sourceProblem;
    bool m_startPending = false;
    AfterStart m_afterStart = AfterStart::record;
    QTimer m_durationTimer;
    QTimer m_levelTimer;
    int m_operationsRunning = 0;
};

} // namespace velquin
