#include "Processing/ProcessingCoordinator.h"

#include "LLM/MLXLLMEngine.h"
#include "LLM/SummarizationService.h"
#include "LLM/SummaryReaders.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Log.h"
#include "Store/LLMError.h"
#include "Store/RecordingRepositoryType.h"
#include "Store/UserPreferencesRepositoryType.h"
#include "Transcription/OpenAITranscriptionAPI.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "Transcription/RemoteTranscriptionEngine.h"
#include "Transcription/TranscriptionError.h"
#include "Transcription/TranscriptionService.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>

namespace velquin {

namespace {

const QLoggingCategory& processingLog()
{
    return logCategory("Processing");
}

const QString kStoppedMessage = QStringLiteral("Processing was stopped");
const QString kInterruptedMessage = QStringLiteral("Processing was interrupted (app was closed)");
const QString kLostRecordingMessage
    = QStringLiteral("Recording was interrupted before it could be saved (app was closed)");
const QString kOnThisComputer = QStringLiteral(" on this computer");
const QString kRelayTranscribingLabel = QStringLiteral("faster-whisper large-v3-turbo on the cloud relay");
const QString kRelaySummarizingLabel = QStringLiteral("Qwen3.5-4B on the cloud relay");
const QString kInstructionsHeader = QStringLiteral("ADDITIONAL INSTRUCTIONS FROM THE USER (highest priority, "
                                                   "follow exactly, e.g. corrected names or spellings):\n");
const QString kTranscriptSeparator = QStringLiteral("\n\n--- MEETING TRANSCRIPT ---\n");
const QString kEmptyLocalSummary = QStringLiteral(
    "The LLM returned an empty summary. The model may have refused, hit a rate limit, or run out of context. "
    "Try again or pick a different model.");
const QString kEmptyCloudSummary
    = QStringLiteral("Cloud returned an empty summary. Try again or fall back to local processing.");
const QString kNoSpeech = QStringLiteral("No speech was found in the recording.");
const QString kNoCloudTranscript
    = QStringLiteral("Cloud returned no transcript. Try again or fall back to local processing.");

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancellationError();
}

std::optional<double> durationOf(const RecordingInfo& recording)
{
    if (!recording.endDate)
        return std::nullopt;
    return recording.startDate.msecsTo(*recording.endDate) / 1000.0;
}

RecordingProcessingState failedStateFor(ProcessingPhase phase)
{
    return phase == ProcessingPhase::transcribing ? RecordingProcessingState::transcriptionFailed
                                                  : RecordingProcessingState::summarizationFailed;
}

} // namespace

ProcessingCoordinator::ProcessingCoordinator(RecordingRepositoryType& recordingRepository,
    SummarizationServiceType& summarizationService, TranscriptionServiceType& transcriptionService,
    UserPreferencesRepositoryType& userPreferencesRepository, Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_recordingRepository(recordingRepository)
    , m_summarizationService(summarizationService)
    , m_transcriptionService(transcriptionService)
    , m_userPreferencesRepository(userPreferencesRepository)
    , m_deps(std::move(dependencies))
    , m_estimator(m_deps.defaults ? *m_deps.defaults : Defaults::standard())
    , m_idle(Gate::make())
    , m_repairDone(Gate::make())
    , m_recordingRecoveryDone(Gate::make())
{
    if (!m_deps.speakerStore)
        m_deps.speakerStore = &RecordingSpeakerStore::shared();
    if (!m_deps.modelDisplayName)
        m_deps.modelDisplayName = [](const QString& name) { return name; };
    if (!m_deps.sleep)
        m_deps.sleep = sleepFor;
    if (!m_deps.releaseLanguageModelCache)
        m_deps.releaseLanguageModelCache = [] { MLXLLMEngine::shared().clearCache(); };
    m_idle->open();
    // Runs until its first wait for the store, then goes on from the event loop.
    recoverStaleStates();
}

ProcessingCoordinator::~ProcessingCoordinator()
{
    if (m_active)
        m_active->stop.request_stop();
}

std::optional<QString> ProcessingCoordinator::pendingInstructions(const QString& recordingID) const
{
    auto found = m_pendingInstructions.constFind(recordingID);
    if (found == m_pendingInstructions.constEnd())
        return std::nullopt;
    return *found;
}

QMetaObject::Connection ProcessingCoordinator::subscribeToActivities(
    QObject* context, std::function<void(const ProcessingActivities&)> receiver)
{
    receiver(m_activities);
    return connect(this, &ProcessingCoordinator::activitiesChanged, context, std::move(receiver));
}

void ProcessingCoordinator::recordingRecoveryFinished(QHash<QString, QDateTime> recoveredEndDates)
{
    if (m_recordingRecoveryDone->isOpen())
        return;
    m_recoveredEndDates = std::move(recoveredEndDates);
    m_recordingRecoveryDone->open();
}

QCoro::Task<void> ProcessingCoordinator::waitForRepair()
{
    co_await Gate::wait(m_repairDone);
}

QCoro::Task<void> ProcessingCoordinator::waitUntilIdle()
{
    for (;;) {
        auto idle = m_idle;
        co_await Gate::wait(idle);
        // A request that arrived while the waiters were being woken starts a new driver.
        if (m_idle->isOpen())
            co_return;
    }
}

// ---- The start-up repair ----

QCoro::Task<void> ProcessingCoordinator::recoverStaleStates()
{
    QPointer<ProcessingCoordinator> self(this);
    auto repairDone = m_repairDone;
    auto logFailure = [](const std::exception& error) {
        qCCritical(processingLog()).noquote()
            << QStringLiteral("Failed to recover stale processing states: %1")
                   .arg(QString::fromUtf8(error.what()));
    };
    // Each row's repair stands alone: a row whose change fails keeps its state until the next
    // start, and the others are still repaired.
    auto logRowFailure = [](const QString& id, const std::exception& error) {
        qCCritical(processingLog()).noquote()
            << QStringLiteral("Failed to recover the processing state of %1: %2")
                   .arg(id, QString::fromUtf8(error.what()));
    };

    // Meeting audio that relay and transcription jobs killed mid-upload left in the private
    // temporary folder goes first; a folder a live job holds stays.
    try {
        auto sweeping = async::runInBackground(
            [] { return RemoteTranscriptionEngine::removeAbandonedUploadFolders(); });
        co_await std::move(sweeping);
    } catch (const std::exception& error) {
        qCWarning(processingLog()).noquote()
            << QStringLiteral("Could not remove abandoned upload folders: %1")
                   .arg(QString::fromUtf8(error.what()));
    }
    if (!self) {
        repairDone->open();
        co_return;
    }

    QList<RecordingListing> first;
    try {
        auto fetching = m_recordingRepository.fetchListing();
        first = co_await std::move(fetching);
    } catch (const std::exception& error) {
        logFailure(error);
        repairDone->open();
        co_return;
    }
    if (!self) {
        repairDone->open();
        co_return;
    }
    QSet<QString> wasRecording;
    QSet<QString> wasRecorded;
    for (const RecordingListing& row : std::as_const(first)) {
        if (row.state == RecordingProcessingState::recording)
            wasRecording.insert(row.id);
        else if (row.state == RecordingProcessingState::recorded)
            wasRecorded.insert(row.id);
    }
    for (const RecordingListing& row : std::as_const(first)) {
        std::optional<RecordingProcessingState> failed;
        if (row.state == RecordingProcessingState::transcribing)
            failed = RecordingProcessingState::transcriptionFailed;
        else if (row.state == RecordingProcessingState::transcribed
            || row.state == RecordingProcessingState::summarizing)
            // A relay job shows "summarizing" by its estimate before any transcript is back: a
            // row with no transcript failed to transcribe, as a live failure of that job says.
            failed = row.hasTranscript ? RecordingProcessingState::summarizationFailed
                                       : RecordingProcessingState::transcriptionFailed;
        if (!failed)
            continue;
        try {
            auto updating = m_recordingRepository.updateState(row.id, *failed, kInterruptedMessage);
            co_await std::move(updating);
        } catch (const std::exception& error) {
            logRowFailure(row.id, error);
        }
        if (!self) {
            repairDone->open();
            co_return;
        }
    }

    auto recoveryDone = m_recordingRecoveryDone;
    co_await Gate::wait(recoveryDone);
    if (!self) {
        repairDone->open();
        co_return;
    }

    QList<RecordingListing> second;
    try {
        auto refetching = m_recordingRepository.fetchListing();
        second = co_await std::move(refetching);
    } catch (const std::exception& error) {
        logFailure(error);
        repairDone->open();
        co_return;
    }
    for (const RecordingListing& row : std::as_const(second)) {
        if (!self) {
            repairDone->open();
            co_return;
        }
        if (row.state == RecordingProcessingState::recorded && wasRecorded.contains(row.id)) {
            // Stopped but never started processing before the quit: queue it again.
            auto queueing = enqueue(ProcessingRequest::missing, row.id);
            co_await std::move(queueing);
            continue;
        }
        if (row.state != RecordingProcessingState::recording || !wasRecording.contains(row.id))
            continue;
        try {
            const QString path = row.recordingURL.toLocalFile();
            const QFileInfo file(path);
            if (!path.isEmpty() && file.exists()) {
                // A file the launch's recovery has just written carries the time of that write:
                // the recovery's own end date stands in for it.
                QDateTime endDate = m_recoveredEndDates.value(row.id);
                if (!endDate.isValid())
                    endDate = file.lastModified();
                if (!endDate.isValid())
                    endDate = QDateTime::currentDateTime();
                auto settingEnd = m_recordingRepository.updateEndDate(row.id, endDate);
                co_await std::move(settingEnd);
                auto settingState
                    = m_recordingRepository.updateState(row.id, RecordingProcessingState::recorded);
                co_await std::move(settingState);
                if (!self) {
                    repairDone->open();
                    co_return;
                }
                auto queueing = enqueue(ProcessingRequest::missing, row.id);
                co_await std::move(queueing);
            } else {
                auto failing = m_recordingRepository.updateState(
                    row.id, RecordingProcessingState::transcriptionFailed, kLostRecordingMessage);
                co_await std::move(failing);
            }
        } catch (const std::exception& error) {
            logRowFailure(row.id, error);
        }
    }
    repairDone->open();
}

// ---- The queue ----

QCoro::Task<void> ProcessingCoordinator::enqueue(
    ProcessingRequest request, QString recordingID, std::optional<QString> instructions)
{
    QPointer<ProcessingCoordinator> self(this);
    if (instructions) {
        const QString trimmed = instructions->trimmed();
        if (!trimmed.isEmpty())
            m_pendingInstructions.insert(recordingID, trimmed);
    }
    // A stop for the recording that comes while this request waits on a service drops it.
    const quint64 stopsBefore = m_stops.value(recordingID);
    auto dropped = [&] {
        if (!self)
            return true;
        if (m_stops.value(recordingID) == stopsBefore)
            return false;
        qCInfo(processingLog()).noquote() << QStringLiteral("[Queue] %1 %2 dropped: stopped meanwhile")
                                                 .arg(recordingID, description(request));
        return true;
    };
    std::optional<QString> model;
    if (request == ProcessingRequest::everything) {
        auto naming = m_transcriptionService.currentModelName();
        model = co_await std::move(naming);
        if (dropped())
            co_return;
    }
    ProcessingPhase firstPhase = ProcessingPhase::transcribing;
    try {
        auto fetching = m_recordingRepository.fetchRecording(recordingID);
        const std::optional<RecordingInfo> row = co_await std::move(fetching);
        if (row && !needsTranscription(request, *row))
            firstPhase = ProcessingPhase::summarizing;
    } catch (const std::exception&) {
        // Queued to start with transcription; the job skips a recording it cannot read.
    }
    if (dropped())
        co_return;

    const QString words = description(request);
    for (Job& waiting : m_waiting) {
        if (waiting.recordingID != recordingID)
            continue;
        if (waiting.request < request) {
            waiting.request = request;
            waiting.firstPhase = firstPhase;
        }
        qCInfo(processingLog()).noquote() << QStringLiteral("[Queue] %1 %2 merged into its waiting job (%3)")
                                                 .arg(recordingID, words, description(waiting.request));
        publishActivities();
        startDriver();
        co_return;
    }

    if (m_active && m_active->job.recordingID == recordingID && !m_active->isStopping) {
        bool replace = mustReplaceRunningPass(*m_active, request, model);
        if (!replace && request == ProcessingRequest::summary
            && m_active->job.request != ProcessingRequest::summary) {
            // The summary is covered only when the running job will summarise.
            bool autoSummarize = true;
            try {
                auto reading = m_userPreferencesRepository.fetchPreferences();
                autoSummarize = (co_await std::move(reading)).autoSummarizeEnabled;
            } catch (const std::exception&) {
                // Unreadable preferences mean the job summarises anyway.
            }
            if (dropped())
                co_return;
            if (!autoSummarize) {
                m_waiting.append(Job { QUuid::createUuid(), recordingID, request, firstPhase });
                qCInfo(processingLog()).noquote() << QStringLiteral("[Queue] %1 %2 queued (%3 waiting)")
                                                         .arg(recordingID, words)
                                                         .arg(m_waiting.size());
                publishActivities();
                startDriver();
                co_return;
            }
            // The running job is still the one that was asked (it may have ended meanwhile).
            if (m_active && m_active->job.recordingID == recordingID && !m_active->isStopping)
                m_active->mustSummarize = true;
        }
        if (replace) {
            qCInfo(processingLog()).noquote()
                << QStringLiteral("[Queue] %1 %2 replaces the running pass").arg(recordingID, words);
            stopRunningJob();
            m_waiting.prepend(Job { QUuid::createUuid(), recordingID, request, firstPhase });
            publishActivities();
            startDriver();
        } else {
            qCInfo(processingLog()).noquote()
                << QStringLiteral("[Queue] %1 %2 already covered by the running pass")
                       .arg(recordingID, words);
            publishActivities();
        }
        co_return;
    }

    m_waiting.append(Job { QUuid::createUuid(), recordingID, request, firstPhase });
    qCInfo(processingLog()).noquote()
        << QStringLiteral("[Queue] %1 %2 queued (%3 waiting)").arg(recordingID, words).arg(m_waiting.size());
    publishActivities();
    startDriver();
}

bool ProcessingCoordinator::mustReplaceRunningPass(
    const ActiveJob& running, ProcessingRequest request, const std::optional<QString>& model) const
{
    switch (request) {
    case ProcessingRequest::summary:
        return running.phase == ProcessingPhase::summarizing;
    case ProcessingRequest::missing:
        return false;
    case ProcessingRequest::everything:
        return !(running.job.request == ProcessingRequest::everything
            && running.phase == ProcessingPhase::transcribing && running.transcriptionModel && model
            && *running.transcriptionModel == *model);
    }
    return false;
}

void ProcessingCoordinator::stopRunningJob()
{
    if (!m_active || m_active->isStopping)
        return;
    m_active->isStopping = true;
    m_active->stop.request_stop();
}

QCoro::Task<void> ProcessingCoordinator::stop(QString recordingID)
{
    QPointer<ProcessingCoordinator> self(this);
    ++m_stops[recordingID];
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                        [&](const Job& job) { return job.recordingID == recordingID; }),
        m_waiting.end());
    m_pendingInstructions.remove(recordingID);
    if (!m_active || m_active->job.recordingID != recordingID) {
        publishActivities();
        co_return;
    }
    auto finished = m_active->finished;
    stopRunningJob();
    publishActivities();
    co_await Gate::wait(finished);
    if (!self || m_activities.contains(recordingID))
        co_return;

    std::optional<RecordingInfo> row;
    try {
        auto fetching = m_recordingRepository.fetchRecording(recordingID);
        row = co_await std::move(fetching);
    } catch (const std::exception&) {
        co_return;
    }
    if (!self || !row)
        co_return;
    std::optional<RecordingProcessingState> next;
    if (row->state == RecordingProcessingState::transcribing)
        next = RecordingProcessingState::transcriptionFailed;
    else if (row->state == RecordingProcessingState::transcribed
        || row->state == RecordingProcessingState::summarizing)
        next = RecordingProcessingState::summarizationFailed;
    if (!next)
        co_return;
    try {
        auto updating = m_recordingRepository.updateState(recordingID, *next, kStoppedMessage);
        co_await std::move(updating);
    } catch (const std::exception& error) {
        // The delegate hears only of states that were stored.
        qCWarning(processingLog()).noquote()
            << QStringLiteral("[Queue] %1 stopped, but its state could not be stored: %2")
                   .arg(recordingID, QString::fromUtf8(error.what()));
        co_return;
    }
    if (!self)
        co_return;
    const RecordingProcessingState state = *next;
    tellDelegate([recordingID, state](
                     ProcessingCoordinatorDelegate& d) { d.processingStateDidChange(recordingID, state); });
}

void ProcessingCoordinator::updateActivePhase(
    ProcessingPhase phase, const std::optional<QString>& model, const QUuid& jobID)
{
    if (!m_active || m_active->job.id != jobID || m_active->isStopping)
        return;
    if (m_active->phase.value_or(m_active->job.firstPhase) != phase)
        m_active->phaseStartedAt = QDateTime::currentDateTimeUtc();
    m_active->phase = phase;
    if (model)
        m_active->transcriptionModel = model;
    publishActivities();
}

void ProcessingCoordinator::publishActivities()
{
    ProcessingActivities next;
    for (const Job& job : std::as_const(m_waiting))
        next.insert(job.recordingID, ProcessingActivity { job.firstPhase, true });
    if (m_active && !m_active->isStopping)
        next.insert(m_active->job.recordingID,
            ProcessingActivity {
                m_active->phase.value_or(m_active->job.firstPhase), false, m_active->phaseStartedAt });
    if (next == m_activities)
        return;
    m_activities = next;
    emit activitiesChanged(m_activities);
}

void ProcessingCoordinator::setProcessingState(ProcessingState state)
{
    if (state == m_currentProcessingState)
        return;
    m_currentProcessingState = state;
    emit currentProcessingStateChanged();
}

void ProcessingCoordinator::tellDelegate(std::function<void(ProcessingCoordinatorDelegate&)> call)
{
    if (!m_delegate)
        return;
    QTimer::singleShot(0, this, [this, call = std::move(call)] {
        if (m_delegate)
            call(*m_delegate);
    });
}

double ProcessingCoordinator::secondsSince(qint64 startedMs) const
{
    return (QDateTime::currentMSecsSinceEpoch() - startedMs) / 1000.0;
}

void ProcessingCoordinator::startDriver()
{
    if (m_driverRunning)
        return;
    m_driverRunning = true;
    m_idle = Gate::make();
    drive();
}

QCoro::Task<void> ProcessingCoordinator::drive()
{
    QPointer<ProcessingCoordinator> self(this);
    auto repairDone = m_repairDone;
    co_await Gate::wait(repairDone);
    while (self) {
        if (m_waiting.isEmpty()) {
            m_driverRunning = false;
            m_idle->open();
            co_return;
        }
        const Job job = m_waiting.takeFirst();
        auto finished = Gate::make();
        m_active.emplace();
        m_active->job = job;
        m_active->finished = finished;
        m_active->phaseStartedAt = QDateTime::currentDateTimeUtc();
        const std::stop_token stop = m_active->stop.get_token();
        setProcessingState(ProcessingState::processing(job.recordingID));
        publishActivities();
        const QString id = job.recordingID;
        tellDelegate([id](ProcessingCoordinatorDelegate& d) { d.processingDidStart(id); });
        runJobAndSignal(job, stop, finished);
        co_await Gate::wait(finished);
        if (!self)
            co_return;
        m_active.reset();
        setProcessingState(ProcessingState::idle());
        publishActivities();
        if (m_waiting.isEmpty()) {
            auto unloading = m_transcriptionService.unloadModel();
            co_await std::move(unloading);
            if (!self)
                co_return;
            m_deps.releaseLanguageModelCache();
            qCInfo(processingLog()) << "Idle: models unloaded";
        }
    }
}

QCoro::Task<void> ProcessingCoordinator::runJobAndSignal(
    Job job, std::stop_token stop, std::shared_ptr<Gate> finished)
{
    try {
        auto running = runJob(job, stop);
        co_await std::move(running);
    } catch (const std::exception& error) {
        qCCritical(processingLog()).noquote() << QStringLiteral("[Queue] %1 ended unexpectedly: %2")
                                                     .arg(job.recordingID, QString::fromUtf8(error.what()));
    }
    finished->open();
}

// ---- One job ----

QCoro::Task<void> ProcessingCoordinator::runJob(Job job, std::stop_token stop)
{
    QPointer<ProcessingCoordinator> self(this);
    const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
    const QString id = job.recordingID;
    std::optional<RecordingInfo> row;
    try {
        auto fetching = m_recordingRepository.fetchRecording(id);
        row = co_await std::move(fetching);
    } catch (const std::exception&) {
        row.reset();
    }
    if (!self)
        co_return;
    if (!row) {
        qCInfo(processingLog()).noquote() << QStringLiteral("[Queue] %1 is gone, skipping").arg(id);
    } else {
        qCInfo(processingLog()).noquote()
            << QStringLiteral("[Queue] %1 start %2").arg(id, description(job.request));
        std::optional<ProcessingError> failure;
        bool stopped = false;
        try {
            throwIfStopped(stop);
            if (m_cloudPreferences && m_cloudPreferences->useCloud() && m_cloudService) {
                qCInfo(processingLog()).noquote()
                    << QStringLiteral("[Cloud] routing id=%1 through relay").arg(id);
                auto routing = processInCloud(*row, job, startedMs, stop);
                co_await std::move(routing);
            } else {
                QString transcript;
                if (needsTranscription(job.request, *row)) {
                    auto transcribing = transcribe(*row, job, stop);
                    transcript = co_await std::move(transcribing);
                } else {
                    transcript = *row->transcriptionText;
                }
                throwIfStopped(stop);
                bool summarizePass = true;
                if (job.request != ProcessingRequest::summary) {
                    try {
                        auto reading = m_userPreferencesRepository.fetchPreferences();
                        summarizePass = (co_await std::move(reading)).autoSummarizeEnabled;
                    } catch (const std::exception&) {
                        summarizePass = true;
                    }
                    if (m_active && m_active->job.id == job.id && m_active->mustSummarize)
                        summarizePass = true;
                }
                QString summary;
                if (summarizePass) {
                    auto summarizing = summarize(*row, transcript, job, stop);
                    summary = co_await std::move(summarizing);
                }
                auto completing = setState(id, RecordingProcessingState::completed, stop);
                co_await std::move(completing);
                const ProcessingResult result { id, transcript, summary, secondsSince(startedMs) };
                tellDelegate(
                    [id, result](ProcessingCoordinatorDelegate& d) { d.processingDidComplete(id, result); });
                qCInfo(processingLog()).noquote() << QStringLiteral("[Queue] %1 done in %2s")
                                                         .arg(id)
                                                         .arg(result.processingDuration, 0, 'f', 1);
            }
        } catch (const CancellationError&) {
            stopped = true;
        } catch (const ProcessingError& error) {
            if (error.errorCase() == ProcessingError::Case::cancelled)
                stopped = true;
            else
                failure = error;
        } catch (const CloudTransferError& error) {
            failure = ProcessingError::networkError(error.errorDescription());
        } catch (const std::exception& error) {
            failure = ProcessingError::coreDataError(QString::fromUtf8(error.what()));
        }
        if (self && (stopped || stop.stop_requested())) {
            qCInfo(processingLog()).noquote() << QStringLiteral("[Queue] %1 stopped").arg(id);
        } else if (self && failure) {
            auto handling = handleFailure(*failure, *row, job);
            co_await std::move(handling);
        }
    }
    if (self && m_tracker) {
        m_tracker->finish(id);
        m_tracker->clearModel(id);
    }
}

QCoro::Task<QString> ProcessingCoordinator::transcribe(RecordingInfo recording, Job job, std::stop_token stop)
{
    const QString id = recording.id;
    auto marking = setState(id, RecordingProcessingState::transcribing, stop);
    co_await std::move(marking);
    auto naming = m_transcriptionService.currentModelName();
    const std::optional<QString> model = co_await std::move(naming);
    updateActivePhase(ProcessingPhase::transcribing, model, job.id);
    std::optional<QString> label;
    if (model)
        label = m_deps.modelDisplayName(*model) + kOnThisComputer;
    if (m_tracker) {
        m_tracker->setModel(label, model, id);
        m_tracker->track(id);
    }

    QPointer<TranscriptionProgressTracker> tracker = m_tracker;
    QPointer<ProcessingCoordinator> self(this);
    ProgressCallback progress = [tracker, id, self](double fraction) {
        // Reports may come from a worker thread; the tracker lives on the main thread.
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [tracker, id, fraction] {
                if (tracker)
                    tracker->update(fraction, id);
            },
            Qt::AutoConnection);
    };
    TranscriptionOutcome outcome;
    try {
        auto transcribing
            = m_transcriptionService.transcribe(recording.recordingURL.toLocalFile(), progress, stop);
        outcome = co_await std::move(transcribing);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        if (stop.stop_requested())
            throw CancellationError();
        throw ProcessingError::transcriptionFailed(QString::fromUtf8(error.what()));
    }
    throwIfStopped(stop);
    if (m_tracker)
        m_tracker->complete(id);
    // Nothing heard is a failed pass the user can retry, never a transcript: the stored transcript
    // and speaker file stay, and nothing is summarised.
    if (outcome.combinedText.trimmed().isEmpty()) {
        qCWarning(processingLog()).noquote() << QStringLiteral("[Transcribe] empty transcript id=%1").arg(id);
        throw ProcessingError::transcriptionFailed(kNoSpeech);
    }
    auto storing = m_recordingRepository.updateTranscription(id, outcome.combinedText);
    co_await std::move(storing);
    if (outcome.speakers)
        m_deps.speakerStore->save(*outcome.speakers, id);
    else
        m_deps.speakerStore->remove(id);
    auto marked = setState(id, RecordingProcessingState::transcribed, stop);
    co_await std::move(marked);
    co_return outcome.combinedText;
}

QCoro::Task<QString> ProcessingCoordinator::summarize(
    RecordingInfo recording, QString transcript, Job job, std::stop_token stop)
{
    const QString id = recording.id;
    auto marking = setState(id, RecordingProcessingState::summarizing, stop);
    co_await std::move(marking);
    updateActivePhase(ProcessingPhase::summarizing, std::nullopt, job.id);
    const std::optional<LLMModelInfo> model = m_summarizationService.currentModel();
    const std::optional<QString> modelName = model ? std::optional<QString>(model->name) : std::nullopt;
    if (m_tracker)
        m_tracker->setModel(m_summarizationService.modelDisplayLabel(), modelName, id);
    const std::optional<QString> instructions = pendingInstructions(id);

    SummarizationRequest request;
    SummarizationRequest::TranscriptMetadata metadata;
    metadata.duration = durationOf(recording).value_or(0);
    metadata.participants = recording.hasMicrophoneAudio
        ? QStringList { QStringLiteral("User"), QStringLiteral("System Audio") }
        : QStringList { QStringLiteral("System Audio") };
    metadata.recordingDate = recording.startDate;
    metadata.applicationName = recording.applicationName;
    request.transcriptText = transcript;
    request.metadata = metadata;
    request.options.style = SummarizationRequest::SummarizationOptions::SummarizationStyle::concise;
    request.options.includeActionItems = true;
    request.options.includeKeyPoints = true;
    request.additionalInstructions = instructions;
    request.stop = stop;
    qCInfo(processingLog()).noquote()
        << QStringLiteral("[Summarize] start id=%1 transcriptChars=%2").arg(id).arg(transcript.size());

    SummarizationResult result;
    try {
        auto summarizing = m_summarizationService.summarize(request);
        result = co_await std::move(summarizing);
    } catch (const CancellationError&) {
        throw;
    } catch (const LLMError& error) {
        if (stop.stop_requested())
            throw CancellationError();
        throw ProcessingError::summarizationFailed(error.errorDescription());
    } catch (const std::exception& error) {
        // Whatever the summary service throws is a failed summary, never a store error.
        if (stop.stop_requested())
            throw CancellationError();
        throw ProcessingError::summarizationFailed(QString::fromUtf8(error.what()));
    }
    throwIfStopped(stop);
    const QString trimmed = result.summary.trimmed();
    qCInfo(processingLog()).noquote()
        << QStringLiteral("[Summarize] returned id=%1 chars=%2 model=%3 duration=%4s")
               .arg(id)
               .arg(trimmed.size())
               .arg(result.modelUsed)
               .arg(result.processingTime, 0, 'f', 2);
    m_estimator.calibrate(ProcessingPhase::summarizing, modelName, transcript.size(), result.processingTime);
    // A blank reply never replaces the summary the recording has.
    if (trimmed.isEmpty()) {
        qCCritical(processingLog()).noquote()
            << QStringLiteral("[Summarize] empty summary id=%1 — treating as failure so user can retry")
                   .arg(id);
        throw ProcessingError::summarizationFailed(kEmptyLocalSummary);
    }
    auto storing = m_recordingRepository.updateSummary(id, result.summary);
    co_await std::move(storing);
    consumeInstructions(instructions, id);
    auto titling = applyParsedTitle(recording, result.summary);
    co_await std::move(titling);
    co_return result.summary;
}

QCoro::Task<void> ProcessingCoordinator::setState(
    QString recordingID, RecordingProcessingState state, std::stop_token stop)
{
    throwIfStopped(stop);
    auto updating = m_recordingRepository.updateState(recordingID, state, std::nullopt);
    co_await std::move(updating);
    tellDelegate([recordingID, state](
                     ProcessingCoordinatorDelegate& d) { d.processingStateDidChange(recordingID, state); });
}

QCoro::Task<void> ProcessingCoordinator::handleFailure(
    ProcessingError error, RecordingInfo recording, Job job)
{
    RecordingProcessingState failed;
    switch (error.errorCase()) {
    case ProcessingError::Case::transcriptionFailed:
        failed = RecordingProcessingState::transcriptionFailed;
        break;
    case ProcessingError::Case::summarizationFailed:
        failed = RecordingProcessingState::summarizationFailed;
        break;
    default:
        // A relay job that has not brought its transcript back failed to transcribe, whatever
        // phase its estimate shows.
        if (m_active && m_active->job.id == job.id && m_active->awaitingRelayTranscript)
            failed = RecordingProcessingState::transcriptionFailed;
        else if (m_active && m_active->job.id == job.id && m_active->phase)
            failed = failedStateFor(*m_active->phase);
        else
            failed = failedStateFor(job.firstPhase);
        break;
    }
    const QString id = recording.id;
    qCCritical(processingLog()).noquote()
        << QStringLiteral("[Queue] %1 failed: %2").arg(id, error.errorDescription());
    bool stored = true;
    try {
        auto updating = m_recordingRepository.updateState(id, failed, error.errorDescription());
        co_await std::move(updating);
    } catch (const std::exception& storeError) {
        stored = false;
        qCCritical(processingLog()).noquote()
            << QStringLiteral("Failed to update recording state after error: %1")
                   .arg(QString::fromUtf8(storeError.what()));
    }
    if (stored)
        tellDelegate(
            [id, failed](ProcessingCoordinatorDelegate& d) { d.processingStateDidChange(id, failed); });
    tellDelegate([id, error](ProcessingCoordinatorDelegate& d) { d.processingDidFail(id, error); });
}

void ProcessingCoordinator::consumeInstructions(
    const std::optional<QString>& used, const QString& recordingID)
{
    if (!used)
        return;
    auto found = m_pendingInstructions.find(recordingID);
    if (found != m_pendingInstructions.end() && *found == *used)
        m_pendingInstructions.erase(found);
}

QCoro::Task<void> ProcessingCoordinator::applyParsedTitle(RecordingInfo recording, QString summary)
{
    const std::optional<QString> title = parseSummaryTitle(summary);
    if (!title)
        co_return;
    try {
        auto updating = m_recordingRepository.updateTitle(recording.id, *title);
        co_await std::move(updating);
    } catch (const std::exception& error) {
        qCCritical(processingLog()).noquote()
            << QStringLiteral("[Summarize] failed to apply parsed title id=%1: %2")
                   .arg(recording.id, QString::fromUtf8(error.what()));
    }
}

// ---- The relay route ----

QCoro::Task<void> ProcessingCoordinator::processInCloud(
    RecordingInfo recording, Job job, qint64 startedMs, std::stop_token stop)
{
    if (!m_cloudService)
        throw ProcessingError::transcriptionFailed(QStringLiteral("Cloud service not configured"));
    QPointer<ProcessingCoordinator> self(this);
    const QString id = recording.id;
    const std::optional<QString> instructions = pendingInstructions(id);
    const bool needs = needsTranscription(job.request, recording);

    std::optional<QString> audio;
    std::optional<QString> transcript;
    std::stop_source timerStop;
    std::shared_ptr<Gate> timerDone;
    if (!needs) {
        transcript = recording.transcriptionText.value_or(QString());
        if (instructions && !instructions->isEmpty())
            transcript = kInstructionsHeader + *instructions + kTranscriptSeparator + *transcript;
        auto marking = setState(id, RecordingProcessingState::summarizing, stop);
        co_await std::move(marking);
        updateActivePhase(ProcessingPhase::summarizing, std::nullopt, job.id);
        if (m_tracker)
            m_tracker->setModel(kRelaySummarizingLabel, std::nullopt, id);
    } else {
        audio = recording.recordingURL.toLocalFile();
        auto marking = setState(id, RecordingProcessingState::transcribing, stop);
        co_await std::move(marking);
        updateActivePhase(ProcessingPhase::transcribing, QStringLiteral("cloud"), job.id);
        if (m_active && m_active->job.id == job.id)
            m_active->awaitingRelayTranscript = true;
        if (m_tracker)
            m_tracker->setModel(kRelayTranscribingLabel, std::nullopt, id);
        const double audioSeconds = durationOf(recording).value_or(60.0);
        const double delay = std::max(
            3.0, m_estimator.estimate(ProcessingPhase::transcribing, true, std::nullopt, audioSeconds));
        timerDone = Gate::make();
        cloudPhaseTimer(delay, id, job, timerStop.get_token(), timerDone);
    }

    // Ends the phase timer and waits until it has stopped, so that a late "summarizing" can never
    // land after what the route stores.
    auto endTimer = [&timerStop, &timerDone]() -> QCoro::Task<void> {
        if (!timerDone)
            co_return;
        timerStop.request_stop();
        co_await Gate::wait(timerDone);
    };

    CloudProcessingServiceType::Answer answer;
    std::exception_ptr failure;
    try {
        const CloudProcessingServiceType::JobKind kind = needs
            ? CloudProcessingServiceType::JobKind::transcribeAndSummarize
            : CloudProcessingServiceType::JobKind::summarize;
        auto processing = m_cloudService->process(
            audio, transcript, kind, recording.applicationName, durationOf(recording), stop);
        answer = co_await std::move(processing);
    } catch (const CloudError& error) {
        failure
            = std::make_exception_ptr(needs ? ProcessingError::transcriptionFailed(error.errorDescription())
                                            : ProcessingError::summarizationFailed(error.errorDescription()));
    } catch (const RecordingFileError& error) {
        // The audio is gone or unreadable: a failed transcription, as on the local route.
        failure = std::make_exception_ptr(ProcessingError::transcriptionFailed(error.errorDescription()));
    } catch (...) {
        failure = std::current_exception();
    }
    auto ending = endTimer();
    co_await std::move(ending);
    if (failure)
        std::rethrow_exception(failure);
    if (!self)
        co_return;
    throwIfStopped(stop);

    QString transcriptText = recording.transcriptionText.value_or(QString());
    if (needs) {
        // A transcription job that brings back no transcript failed: what the row holds stays.
        if (!answer.transcript)
            throw ProcessingError::transcriptionFailed(kNoCloudTranscript);
        if (answer.transcript->trimmed().isEmpty())
            throw ProcessingError::transcriptionFailed(kNoSpeech);
        transcriptText = *answer.transcript;
        auto storing = m_recordingRepository.updateTranscription(id, transcriptText);
        co_await std::move(storing);
        m_deps.speakerStore->remove(id);
        if (m_active && m_active->job.id == job.id)
            m_active->awaitingRelayTranscript = false;
        throwIfStopped(stop);
    }
    // A summary-only job keeps the stored transcript whatever the relay sends back, and a blank
    // summary never replaces the one the row has.
    if (answer.summary.trimmed().isEmpty())
        throw ProcessingError::summarizationFailed(kEmptyCloudSummary);
    auto storingSummary = m_recordingRepository.updateSummary(id, answer.summary);
    co_await std::move(storingSummary);
    // Instructions travel only with a summary-only job; a transcription job keeps them for the
    // summary they were written for.
    consumeInstructions(needs ? std::nullopt : instructions, id);
    auto titling = applyParsedTitle(recording, answer.summary);
    co_await std::move(titling);
    auto completing = setState(id, RecordingProcessingState::completed, stop);
    co_await std::move(completing);
    const ProcessingResult result { id, transcriptText, answer.summary, secondsSince(startedMs) };
    tellDelegate([id, result](ProcessingCoordinatorDelegate& d) { d.processingDidComplete(id, result); });
}

QCoro::Task<void> ProcessingCoordinator::cloudPhaseTimer(
    double delaySeconds, QString recordingID, Job job, std::stop_token stop, std::shared_ptr<Gate> done)
{
    QPointer<ProcessingCoordinator> self(this);
    try {
        auto sleeping = m_deps.sleep(delaySeconds, stop);
        co_await std::move(sleeping);
    } catch (const std::exception&) {
    }
    if (!stop.stop_requested() && self) {
        try {
            auto marking = setState(recordingID, RecordingProcessingState::summarizing, stop);
            co_await std::move(marking);
        } catch (const std::exception&) {
        }
        if (self && !stop.stop_requested()) {
            updateActivePhase(ProcessingPhase::summarizing, std::nullopt, job.id);
            if (m_tracker)
                m_tracker->setModel(kRelaySummarizingLabel, std::nullopt, recordingID);
        }
    }
    done->open();
}

} // namespace velquin
