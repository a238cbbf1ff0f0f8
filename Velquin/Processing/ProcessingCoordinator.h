#pragma once

#include "Processing/CloudProcessingService.h"
#include "Processing/Gate.h"
#include "Processing/ProcessingTypes.h"
#include "Processing/TranscriptionProgressTracker.h"
#include "Transcription/ProcessingEstimator.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stop_token>

namespace velquin {

class Defaults;
class RecordingRepositoryType;
class RecordingSpeakerStore;
class SummarizationServiceType;
class TranscriptionServiceType;
class UserPreferencesRepositoryType;

// Told about the queue's jobs. Every call arrives in its own turn of the main event loop.
class ProcessingCoordinatorDelegate
{
public:
    virtual ~ProcessingCoordinatorDelegate() = default;
    virtual void processingDidStart(const QString& recordingID) = 0;
    virtual void processingDidComplete(const QString& recordingID, const ProcessingResult& result) = 0;
    virtual void processingDidFail(const QString& recordingID, const ProcessingError& error) = 0;
    virtual void processingStateDidChange(const QString& recordingID, RecordingProcessingState state) = 0;
};

using ProcessingActivities = QHash<QString, ProcessingActivity>;

// What the rest of the program holds the processing queue as.
class ProcessingCoordinatorType
{
public:
    virtual ~ProcessingCoordinatorType() = default;

    virtual ProcessingCoordinatorDelegate* delegate() const = 0;
    virtual void setDelegate(ProcessingCoordinatorDelegate* delegate) = 0;
    virtual CloudPreferences* cloudPreferences() const = 0;
    virtual CloudProcessingServiceType* cloudService() const = 0;
    virtual ProcessingState currentProcessingState() const = 0;
    // Calls `receiver` with the current activities at once and then with every map that differs
    // from the one before, in `context`'s thread, until `context` goes away or the connection is
    // broken.
    virtual QMetaObject::Connection subscribeToActivities(
        QObject* context, std::function<void(const ProcessingActivities&)> receiver)
        = 0;

    virtual QCoro::Task<void> enqueue(
        ProcessingRequest request, QString recordingID, std::optional<QString> instructions = std::nullopt)
        = 0;
    virtual QCoro::Task<void> stop(QString recordingID) = 0;
    virtual QCoro::Task<void> waitUntilIdle() = 0;
};

// The one queue through which every stopped recording is processed: requests for the same
// recording merge, one job runs at a time (transcript, speakers, summary and title, locally or
// through the cloud relay), and when the queue runs empty the models are released.
//
// At start it repairs rows that a quit or crash left mid-way; the queue runs no job before that
// repair has ended. Rows still marked as recording are examined only after the shell has called
// recordingRecoveryFinished() (once per launch, after the recovery of interrupted recordings,
// whether or not that recovery succeeded; RecordingRecoveryNotice makes sure of it).
//
// Main thread only. The owner keeps the coordinator until the program ends.
class ProcessingCoordinator : public QObject, public ProcessingCoordinatorType
{
    Q_OBJECT
public:
    struct Dependencies
    {
        RecordingSpeakerStore* speakerStore = nullptr; // default: RecordingSpeakerStore::shared()
        Defaults* defaults = nullptr; // the estimator's store; default: Defaults::standard()
        // The display name of a transcription model; default: the name itself.
        std::function<QString(const QString&)> modelDisplayName;
        // Gives back the on-device language model's buffers when the queue runs empty.
        std::function<void()> releaseLanguageModelCache;
        // Waits the given seconds, ending early with CancellationError on a stop; default:
        // sleepFor. Tests end the relay's phase estimate at will.
        std::function<QCoro::Task<void>(double seconds, std::stop_token stop)> sleep;
    };

    struct Job
    {
        QUuid id;
        QString recordingID;
        ProcessingRequest request = ProcessingRequest::missing;
        ProcessingPhase firstPhase = ProcessingPhase::transcribing;
    };

    ProcessingCoordinator(RecordingRepositoryType& recordingRepository,
        SummarizationServiceType& summarizationService, TranscriptionServiceType& transcriptionService,
        UserPreferencesRepositoryType& userPreferencesRepository, Dependencies dependencies,
        QObject* parent = nullptr);
    ~ProcessingCoordinator() override;

    void setDelegate(ProcessingCoordinatorDelegate* delegate) override { m_delegate = delegate; }
    ProcessingCoordinatorDelegate* delegate() const override { return m_delegate; }
    void setCloudService(CloudProcessingServiceType* service) { m_cloudService = service; }
    CloudProcessingServiceType* cloudService() const override { return m_cloudService; }
    void setCloudPreferences(CloudPreferences* preferences) { m_cloudPreferences = preferences; }
    CloudPreferences* cloudPreferences() const override { return m_cloudPreferences; }
    void setTranscriptionProgressTracker(TranscriptionProgressTracker* tracker) { m_tracker = tracker; }

    ProcessingState currentProcessingState() const override { return m_currentProcessingState; }
    QMetaObject::Connection subscribeToActivities(
        QObject* context, std::function<void(const ProcessingActivities&)> receiver) override;
    ProcessingActivities activities() const { return m_activities; }
    ProcessingEstimator& estimator() { return m_estimator; }
    QList<Job> waitingJobs() const { return m_waiting; }
    std::optional<QString> pendingInstructions(const QString& recordingID) const;
    // The name a transcription model goes by in the progress texts.
    QString modelDisplayName(const QString& modelName) const { return m_deps.modelDisplayName(modelName); }

    // Merges the request into the queue and makes sure the queue runs. Never fails.
    QCoro::Task<void> enqueue(ProcessingRequest request, QString recordingID,
        std::optional<QString> instructions = std::nullopt) override;
    // Drops what is queued for the recording and stops its running job, waiting for its end.
    QCoro::Task<void> stop(QString recordingID) override;

    // The launch's recovery of interrupted recordings has ended (successfully or not), with the
    // approximate end of each recording it salvaged (by recording id).
    void recordingRecoveryFinished(QHash<QString, QDateTime> recoveredEndDates = {});
    // Ends when the start-up repair has ended.
    QCoro::Task<void> waitForRepair();
    // Ends when no job runs or waits (for the shell at quit, and for tests).
    QCoro::Task<void> waitUntilIdle() override;

signals:
    void activitiesChanged(const velquin::ProcessingActivities& activities);
    void currentProcessingStateChanged();

private:
    struct ActiveJob
    {
        Job job;
        std::stop_source stop;
        std::shared_ptr<Gate> finished;
        std::optional<ProcessingPhase> phase;
        QDateTime phaseStartedAt; // the job's start, then each phase change
        std::optional<QString> transcriptionModel;
        bool isStopping = false;
        // A summary request arrived while this job transcribed and was left to it.
        bool mustSummarize = false;
        // A relay job that transcribes has not stored its transcript yet.
        bool awaitingRelayTranscript = false;
    };

    QCoro::Task<void> recoverStaleStates();
    void startDriver();
    QCoro::Task<void> drive();
    QCoro::Task<void> runJobAndSignal(Job job, std::stop_token stop, std::shared_ptr<Gate> finished);
    QCoro::Task<void> runJob(Job job, std::stop_token stop);
    QCoro::Task<QString> transcribe(RecordingInfo recording, Job job, std::stop_token stop);
    QCoro::Task<QString> summarize(
        RecordingInfo recording, QString transcript, Job job, std::stop_token stop);
    QCoro::Task<void> processInCloud(
        RecordingInfo recording, Job job, qint64 startedMs, std::stop_token stop);
    QCoro::Task<void> cloudPhaseTimer(
        double delaySeconds, QString recordingID, Job job, std::stop_token stop, std::shared_ptr<Gate> done);
    QCoro::Task<void> setState(QString recordingID, RecordingProcessingState state, std::stop_token stop);
    QCoro::Task<void> handleFailure(ProcessingError error, RecordingInfo recording, Job job);
    void consumeInstructions(const std::optional<QString>& used, const QString& recordingID);
    QCoro::Task<void> applyParsedTitle(RecordingInfo recording, QString summary);

    void updateActivePhase(ProcessingPhase phase, const std::optional<QString>& model, const QUuid& jobID);
    bool mustReplaceRunningPass(
        const ActiveJob& running, ProcessingRequest request, const std::optional<QString>& model) const;
    void stopRunningJob();
    void publishActivities();
    void setProcessingState(ProcessingState state);
    void tellDelegate(std::function<void(ProcessingCoordinatorDelegate&)> call);
    double secondsSince(qint64 startedMs) const;

    RecordingRepositoryType& m_recordingRepository;
    SummarizationServiceType& m_summarizationService;
    TranscriptionServiceType& m_transcriptionService;
    UserPreferencesRepositoryType& m_userPreferencesRepository;
    Dependencies m_deps;
    ProcessingCoordinatorDelegate* m_delegate = nullptr;
    CloudProcessingServiceType* m_cloudService = nullptr;
    QPointer<CloudPreferences> m_cloudPreferences;
    QPointer<TranscriptionProgressTracker> m_tracker;
    ProcessingEstimator m_estimator;

    ProcessingState m_currentProcessingState;
    QList<Job> m_waiting;
    std::optional<ActiveJob> m_active;
    bool m_driverRunning = false;
    std::shared_ptr<Gate> m_idle;
    std::shared_ptr<Gate> m_repairDone;
    std::shared_ptr<Gate> m_recordingRecoveryDone;
    QHash<QString, QDateTime> m_recoveredEndDates;
    ProcessingActivities m_activities;
    QHash<QString, QString> m_pendingInstructions;
    // How often each recording was stopped: an enqueue that waited through a stop is dropped.
    QHash<QString, quint64> m_stops;
};

// Tells the coordinator that the recovery of interrupted recordings has ended when it goes out of
// scope, so every way out of that recovery (errors included) lets the repair go on.
class RecordingRecoveryNotice
{
public:
    explicit RecordingRecoveryNotice(ProcessingCoordinator* coordinator)
        : m_coordinator(coordinator)
    {
    }
    ~RecordingRecoveryNotice()
    {
        if (m_coordinator)
            m_coordinator->recordingRecoveryFinished(m_endDates);
    }
    RecordingRecoveryNotice(const RecordingRecoveryNotice&) = delete;
    RecordingRecoveryNotice& operator=(const RecordingRecoveryNotice&) = delete;

    // A recording the recovery salvaged, with the time its last audio was written.
    void noteRecovered(const QString& recordingID, const QDateTime& approximateEndDate)
    {
        m_endDates.insert(recordingID, approximateEndDate);
    }

private:
    QPointer<ProcessingCoordinator> m_coordinator;
    QHash<QString, QDateTime> m_endDates;
};

} // namespace velquin
