#include "UI/Common/RecordingController.h"

#include "Audio/AudioCaptureError.h"
#include "Audio/RecordingCoordinator.h"
#include "Platform/Defaults.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Processing/ProcessingCoordinator.h"
#include "Processing/ProcessingTypes.h"
#include "Store/RecordingRepositoryType.h"
#include "Transcription/RecordingSpeakerStore.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QFile>
#include <QUuid>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("VelquinViewModel");
}

// Counts an operation as running for as long as it lives.
struct Running
{
    explicit Running(int& counter)
        : counter(counter)
    {
        ++counter;
    }
    ~Running() { --counter; }
    int& counter;
};

} // namespace

RecordingController::RecordingController(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    if (!m_deps.defaults)
        m_deps.defaults = &Defaults::standard();
    if (!m_deps.speakerStore)
        m_deps.speakerStore = &RecordingSpeakerStore::shared();
    m_durationTimer.setInterval(1000);
    m_levelTimer.setInterval(100);
    connect(&m_durationTimer, &QTimer::timeout, this, &RecordingController::tickDuration);
    connect(&m_levelTimer, &QTimer::timeout, this, &RecordingController::updateLevels);
}

RecordingController::~RecordingController() = default;

bool RecordingController::isMicrophoneEnabled() const
{
    return m_deps.defaults->boolOr(QStringLiteral("microphoneEnabled"), false);
}

bool RecordingController::isMeetingDetectionRunning() const
{
    return m_detection && m_detection->isMonitoring();
}

void RecordingController::followMeetingDetection(MeetingDetectionServiceType& service)
{
    if (m_detection == &service)
        return;
    m_detection = &service;
    if (auto* object = dynamic_cast<MeetingDetectionService*>(&service))
        connect(object, &MeetingDetectionService::isMonitoringChanged, this,
            &RecordingController::detectedMeetingChanged);
    service.subscribeMeetingState(this, [this](const MeetingState& state) { handleMeetingState(state); });
}

void RecordingController::handleMeetingState(const MeetingState& state)
{
    if (!state.isActive) {
        if (m_detectedMeeting)
            qCInfo(lc()) << "[MeetingDetection] meeting ended";
        m_detectedMeeting.reset();
        m_lastNotifiedMeetingKey.reset();
        emit detectedMeetingChanged();
        return;
    }
    m_detectedMeeting = state.info;
    emit detectedMeetingChanged();
    if (m_lastNotifiedMeetingKey == state.info.appName)
        return;
    qCInfo(lc()).noquote() << "[MeetingDetection] active:" << state.info.appName << "-" << state.info.title;
    m_lastNotifiedMeetingKey = state.info.appName;
}

bool RecordingController::syncRecordingState()
{
    const bool running = m_deps.recordingCoordinator->state().isRecording();
    if (running == m_isRecording)
        return m_isRecording;
    if (!running) {
        m_currentRecordingID.reset();
    } else if (!m_currentRecordingID) {
        // A capture we did not start here: its id is in its file name ("<id>_<time>"), so it can
        // still be stopped and its row found.
        if (const std::optional<QUrl> url = m_deps.recordingCoordinator->currentRecordingURL()) {
            const QString name = url->fileName();
            const qsizetype cut = name.lastIndexOf(QLatin1Char('_'));
            m_currentRecordingID = cut > 0 ? name.left(cut) : name;
        }
    }
    setRecording(running);
    return m_isRecording;
}

void RecordingController::setRecording(bool recording)
{
    resetLive();
    if (recording)
        startTimers();
    else
        stopTimers();
    if (m_isRecording != recording) {
        m_isRecording = recording;
        emit isRecordingChanged();
    }
}

void RecordingController::resetLive()
{
    m_duration = 0;
    m_systemLevel = 0;
    m_microphoneLevel = 0;
    emit liveChanged();
    if (!m_sourceProblem.isEmpty()) {
        m_sourceProblem.clear();
        emit sourceProblemChanged();
    }
}

void RecordingController::startTimers()
{
    m_durationTimer.start();
    m_levelTimer.start();
}

void RecordingController::stopTimers()
{
    m_durationTimer.stop();
    m_levelTimer.stop();
}

void RecordingController::tickDuration()
{
    m_duration += 1.0;
    emit liveChanged();
}

void RecordingController::updateLevels()
{
    const RecordingState state = m_deps.recordingCoordinator->state();
    QString problem;
    if (state.kind == RecordingState::Kind::recording && state.pipeline) {
        m_microphoneLevel = state.pipeline->microphoneLevel();
        m_systemLevel = state.pipeline->systemLevel();
        QStringList problems;
        for (const QString& text :
            { state.pipeline->systemAudioProblem(), state.pipeline->microphoneProblem() }) {
            if (!text.isEmpty())
                problems.append(text);
        }
        problem = problems.join(QLatin1Char(' '));
    } else {
        m_microphoneLevel = 0;
        m_systemLevel = 0;
    }
    emit liveChanged();
    if (problem != m_sourceProblem) {
        m_sourceProblem = problem;
        emit sourceProblemChanged();
    }
}

void RecordingController::setErrorMessage(const QString& message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

void RecordingController::handleStartFailure(StartFailure failure, const QString& description)
{
    qCCritical(lc()).noquote() << "Failed to start recording:" << description;
    setErrorMessage(description);
    emit startFailed(failure, description);
}

namespace {

RecordingController::StartFailure classify(const std::exception& error)
{
    if (const auto* capture = dynamic_cast<const AudioCaptureError*>(&error)) {
        if (capture->kind() == AudioCaptureError::Kind::microphonePermissionDenied)
            return RecordingController::StartFailure::microphonePermission;
        if (capture->kind() == AudioCaptureError::Kind::coreAudioError
            && capture->text().contains(QLatin1String("screen"), Qt::CaseInsensitive))
            return RecordingController::StartFailure::screenRecording;
    }
    return RecordingController::StartFailure::other;
}

void removeFiles(const StoppedRecording& stopped)
{
    QFile::remove(stopped.recordingURL.toLocalFile());
    QFile::remove(stopped.partialURL.toLocalFile());
}

} // namespace

QCoro::Task<void> RecordingController::startRecording()
{
    Running running(m_operationsRunning);
    // The flags are taken before the first wait: a second press, or the overlay's button, finds
    // the recording already under way.
    if (m_isRecording || m_startPending || syncRecordingState())
        co_return;
    setRecording(true);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    m_currentRecordingID = id;
    emit isRecordingChanged();
    setErrorMessage({});
    m_startPending = true;
    m_afterStart = AfterStart::record;

    QPointer<RecordingController> self(this);
    RecordingCoordinator* coordinator = m_deps.recordingCoordinator;
    RecordingRepositoryType* repository = m_deps.recordingRepository;
    RecordedFiles files;
    std::optional<std::pair<StartFailure, QString>> startFailure;
    try {
        coordinator->fileManager()->ensureRecordingsDirectory();
        RecordingConfiguration configuration;
        configuration.id = id;
        configuration.enableMicrophone = isMicrophoneEnabled();
        configuration.baseURL = coordinator->fileManager()->recordingURL(id);
        auto start = coordinator->startRecording(configuration);
        files = co_await std::move(start);
    } catch (const std::exception& error) {
        startFailure = std::make_pair(classify(error), describe(error));
    }
    if (!self)
        co_return;
    m_startPending = false;
    const AfterStart after = m_afterStart;
    m_afterStart = AfterStart::record;
    if (startFailure) {
        if (m_currentRecordingID == id) {
            m_currentRecordingID.reset();
            setRecording(false);
        }
        handleStartFailure(startFailure->first, startFailure->second);
        co_return;
    }

    std::optional<QString> title = files.applicationName;
    if (!title && m_detectedMeeting)
        title = m_detectedMeeting->appName;
    std::optional<RecordingInfo> row;
    std::optional<QString> createFailure;
    try {
        auto create = repository->createRecording(id, QDateTime::currentDateTimeUtc(), files.recordingURL,
            std::nullopt, files.hasMicrophoneAudio, title);
        row = co_await std::move(create);
    } catch (const std::exception& error) {
        createFailure = describe(error);
    }
    if (createFailure) {
        // No row, no recording: the capture stops again and its few seconds of audio go with it,
        // so no file is left that nothing lists.
        auto stop = coordinator->stopRecording();
        const std::optional<StoppedRecording> stopped = co_await std::move(stop);
        if (stopped)
            removeFiles(*stopped);
        if (!self)
            co_return;
        if (m_currentRecordingID == id) {
            m_currentRecordingID.reset();
            setRecording(false);
        }
        handleStartFailure(StartFailure::other, *createFailure);
        co_return;
    }
    if (!self)
        co_return;
    qCInfo(lc()).noquote() << "Recording started:" << files.recordingURL.toLocalFile()
                           << "(mic enabled:" << files.hasMicrophoneAudio << ")";
    emit recordingRowCreated(*row);
    emit recordingStarted(id);
    // A stop or discard asked for while the capture was starting is carried out now.
    if (after == AfterStart::stop) {
        auto finish = finishStop(id);
        co_await std::move(finish);
    } else if (after == AfterStart::discard) {
        auto finish = finishDiscard(id);
        co_await std::move(finish);
    }
}

QCoro::Task<void> RecordingController::stopRecording()
{
    Running running(m_operationsRunning);
    if (!m_isRecording) {
        qCCritical(lc()) << "stopRecording called while isRecording is already false — ignoring";
        co_return;
    }
    if (!m_currentRecordingID) {
        qCCritical(lc()) << "stopRecording called with isRecording=true but currentRecordingID is nil — "
                            "resetting UI state";
        setRecording(false);
        co_return;
    }
    const QString id = *m_currentRecordingID;
    m_currentRecordingID.reset();
    setRecording(false);
    if (m_startPending) {
        m_afterStart = AfterStart::stop;
        co_return;
    }
    auto finish = finishStop(id);
    co_await std::move(finish);
}

QCoro::Task<void> RecordingController::finishStop(QString id)
{
    QPointer<RecordingController> self(this);
    RecordingRepositoryType* repository = m_deps.recordingRepository;
    // Whether the row existed when the user stopped: if it is gone once the final file is written,
    // the user deleted the recording meanwhile.
    bool rowMarked = false;
    try {
        auto end = repository->updateEndDate(id, QDateTime::currentDateTimeUtc());
        co_await std::move(end);
        rowMarked = true;
        auto state = repository->updateState(id, RecordingProcessingState::recorded, std::nullopt);
        co_await std::move(state);
    } catch (const std::exception& error) {
        qCCritical(lc()).noquote() << "Failed to mark recording finalized on stop:" << describe(error);
    }

    auto stop = m_deps.recordingCoordinator->stopRecording();
    const std::optional<StoppedRecording> stopped = co_await std::move(stop);
    bool deleted = false;
    if (stopped && !stopped->succeeded() && rowMarked) {
        auto check = rowIsGone(id);
        deleted = co_await std::move(check);
    }
    if (deleted) {
        removeAudioOfDeleted(id, *stopped);
    } else if (!stopped) {
        const QString reason = RecordingError::failedToStop().errorDescription();
        auto keep = keepAsFailed(id, reason, reason);
        co_await std::move(keep);
    } else if (!stopped->succeeded()) {
        // The final file could not be written, but the audio is safe in the partial file, which the
        // next launch's recovery turns into the final file; then the row can be retried.
        qCCritical(lc()).noquote() << "Recording could not be finished; kept for recovery:"
                                   << *stopped->error;
        auto keep = keepAsFailed(id, *stopped->error,
            QStringLiteral("The recording could not be finished: ") + *stopped->error
                + QStringLiteral(" Its audio is kept and will be recovered at the next start."));
        co_await std::move(keep);
    } else {
        auto finalize = finalizeStoppedRecording(id, *stopped, rowMarked);
        co_await std::move(finalize);
    }
    if (self)
        emit recordingStopped(id);
}

QCoro::Task<bool> RecordingController::rowIsGone(QString id)
{
    try {
        auto fetch = m_deps.recordingRepository->fetchRecording(id);
        co_return !(co_await std::move(fetch)).has_value();
    } catch (const std::exception&) {
        co_return false; // unknown: the audio stays
    }
}

void RecordingController::removeAudioOfDeleted(const QString& id, const StoppedRecording& stopped)
{
    // The user deleted the recording while its file was being finished: it stays deleted, and the
    // audio written since goes with it.
    qCInfo(lc()).noquote() << "Recording" << id
                           << "was deleted while it was being finished; its audio is removed";
    removeFiles(stopped);
}

QCoro::Task<void> RecordingController::finalizeStoppedRecording(
    QString id, StoppedRecording stopped, bool rowMarked)
{
    const QUrl finalURL = stopped.recordingURL;
    qCInfo(lc()).noquote() << "Recording stopped:" << finalURL.toLocalFile();
    RecordingRepositoryType* repository = m_deps.recordingRepository;
    ProcessingCoordinatorType* processing = m_deps.processingCoordinator;
    std::optional<RecordingInfo> row;
    std::optional<QString> failure;
    // Once the row has been seen, its absence means the user deleted the recording.
    bool rowSeen = rowMarked;
    bool deleted = false;
    try {
        auto existing = repository->fetchRecording(id);
        if (co_await std::move(existing)) {
            rowSeen = true;
        } else if (rowSeen) {
            deleted = true;
        } else {
            // A capture adopted without a row still gets one: its audio is on disk.
            auto create = repository->createRecording(
                id, QDateTime::currentDateTimeUtc(), finalURL, std::nullopt, false, std::nullopt);
            co_await std::move(create);
            rowSeen = true;
        }
        if (!deleted) {
            auto files = repository->updateFiles(id, finalURL, std::nullopt);
            co_await std::move(files);
            auto end = repository->updateEndDate(id, QDateTime::currentDateTimeUtc());
            co_await std::move(end);
            auto state = repository->updateState(id, RecordingProcessingState::recorded, std::nullopt);
            co_await std::move(state);
            auto fetch = repository->fetchRecording(id);
            row = co_await std::move(fetch);
            deleted = !row;
        }
    } catch (const RecordingRepositoryError& error) {
        // Only a missing row is reported this way.
        if (rowSeen)
            deleted = true;
        else
            failure = describe(error);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (deleted) {
        removeAudioOfDeleted(id, stopped);
        co_return;
    }
    if (failure) {
        qCCritical(lc()).noquote() << "Failed to update recording after stop:" << *failure;
        auto keep = keepAsFailed(id, *failure,
            QStringLiteral("The recording was saved, but its entry could not be updated: ") + *failure);
        co_await std::move(keep);
        co_return;
    }
    if (!row || !processing)
        co_return;
    auto enqueue = processing->enqueue(ProcessingRequest::missing, row->id, std::nullopt);
    co_await std::move(enqueue);
}

QCoro::Task<void> RecordingController::keepAsFailed(QString id, QString reason, QString message)
{
    QPointer<RecordingController> self(this);
    try {
        auto keep = m_deps.recordingRepository->updateState(
            id, RecordingProcessingState::transcriptionFailed, reason);
        co_await std::move(keep);
    } catch (const std::exception& error) {
        qCCritical(lc()).noquote() << "Failed to store why the recording failed:" << describe(error);
    }
    if (!self)
        co_return;
    setErrorMessage(message);
    emit recordingFailed(id, message);
}

QCoro::Task<void> RecordingController::discardRecording()
{
    Running running(m_operationsRunning);
    if (!m_isRecording || !m_currentRecordingID)
        co_return;
    const QString id = *m_currentRecordingID;
    m_currentRecordingID.reset();
    setRecording(false);
    if (m_startPending) {
        m_afterStart = AfterStart::discard;
        co_return;
    }
    auto finish = finishDiscard(id);
    co_await std::move(finish);
}

QCoro::Task<void> RecordingController::finishDiscard(QString id)
{
    QPointer<RecordingController> self(this);
    RecordingSpeakerStore* speakers = m_deps.speakerStore;
    RecordingRepositoryType* repository = m_deps.recordingRepository;
    auto stop = m_deps.recordingCoordinator->stopRecording();
    const std::optional<StoppedRecording> stopped = co_await std::move(stop);

    // The row goes first: while it cannot be deleted the audio stays, so the row never names a
    // file that is gone nor comes back later as a recording still running.
    std::optional<QString> failure;
    std::optional<RecordingInfo> row;
    try {
        auto fetch = repository->fetchRecording(id);
        row = co_await std::move(fetch);
        if (row) {
            auto remove = repository->deleteRecording(id);
            co_await std::move(remove);
        }
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (failure) {
        qCCritical(lc()).noquote() << "Failed to discard recording" << id << ":" << *failure;
        if (stopped && stopped->succeeded()) {
            try {
                auto files = repository->updateFiles(id, stopped->recordingURL, std::nullopt);
                co_await std::move(files);
            } catch (const std::exception&) {
            }
        }
        auto keep = keepAsFailed(id, QStringLiteral("This recording could not be discarded: ") + *failure,
            QStringLiteral("Couldn't discard recording: ") + *failure);
        co_await std::move(keep);
        if (self)
            emit recordingDiscarded(id, false);
        co_return;
    }
    if (stopped)
        removeFiles(*stopped);
    if (row)
        QFile::remove(row->recordingURL.toLocalFile());
    speakers->remove(id);
    qCInfo(lc()).noquote() << "Discarded in-progress recording" << id;
    if (self)
        emit recordingDiscarded(id, true);
}

QCoro::Task<void> RecordingController::waitUntilSettled()
{
    QPointer<RecordingController> self(this);
    while (self && m_operationsRunning > 0) {
        auto pause = QCoro::sleepFor(std::chrono::milliseconds(20));
        co_await std::move(pause);
    }
}

void RecordingController::requestStart()
{
    startRecording();
}

void RecordingController::requestStop()
{
    stopRecording();
}

void RecordingController::requestDiscard()
{
    discardRecording();
}

} // namespace velquin
