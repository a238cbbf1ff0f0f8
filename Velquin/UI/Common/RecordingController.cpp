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

QString describe(const std::exception& error)
{
    if (const auto* e = dynamic_cast<const Error*>(&error))
        return e->errorDescription();
    return QString::fromUtf8(error.what());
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
    if (!running)
        m_currentRecordingID.reset();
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
    if (state.kind == RecordingState::Kind::recording && state.pipeline) {
        m_microphoneLevel = state.pipeline->microphoneLevel();
        m_systemLevel = state.pipeline->systemLevel();
    } else {
        m_microphoneLevel = 0;
        m_systemLevel = 0;
    }
    emit liveChanged();
}

void RecordingController::setErrorMessage(const QString& message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

void RecordingController::handleStartFailure(const QString& description)
{
    qCCritical(lc()).noquote() << "Failed to start recording:" << description;
    m_currentRecordingID.reset();
    setRecording(false);
    setErrorMessage(description);
}

QCoro::Task<void> RecordingController::startRecording()
{
    Running running(m_operationsRunning);
    if (syncRecordingState())
        co_return;
    setRecording(true);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    m_currentRecordingID = id;
    emit isRecordingChanged();
    setErrorMessage({});

    QPointer<RecordingController> self(this);
    RecordingCoordinator* coordinator = m_deps.recordingCoordinator;
    RecordedFiles files;
    try {
        coordinator->fileManager()->ensureRecordingsDirectory();
        RecordingConfiguration configuration;
        configuration.id = id;
        configuration.enableMicrophone = isMicrophoneEnabled();
        configuration.baseURL = coordinator->fileManager()->recordingURL(id);
        auto start = coordinator->startRecording(configuration);
        files = co_await std::move(start);
    } catch (const std::exception& error) {
        if (self)
            handleStartFailure(describe(error));
        co_return;
    }
    if (!self)
        co_return;

    std::optional<QString> title = files.applicationName;
    if (!title && m_detectedMeeting)
        title = m_detectedMeeting->appName;
    std::optional<QString> createFailure;
    try {
        auto create = m_deps.recordingRepository->createRecording(id, QDateTime::currentDateTimeUtc(),
            files.recordingURL, std::nullopt, files.hasMicrophoneAudio, title);
        co_await std::move(create);
    } catch (const std::exception& error) {
        createFailure = describe(error);
    }
    if (createFailure) {
        // No row, no recording: capture stops again.
        auto stop = coordinator->stopRecording();
        co_await std::move(stop);
        if (self)
            handleStartFailure(*createFailure);
        co_return;
    }
    qCInfo(lc()).noquote() << "Recording started:" << files.recordingURL.toLocalFile()
                           << "(mic enabled:" << files.hasMicrophoneAudio << ")";
    if (self)
        emit recordingStarted(id);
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

    QPointer<RecordingController> self(this);
    RecordingRepositoryType* repository = m_deps.recordingRepository;
    try {
        auto end = repository->updateEndDate(id, QDateTime::currentDateTimeUtc());
        co_await std::move(end);
        auto state = repository->updateState(id, RecordingProcessingState::recorded, std::nullopt);
        co_await std::move(state);
    } catch (const std::exception& error) {
        qCCritical(lc()).noquote() << "Failed to mark recording finalized on stop:" << describe(error);
    }

    auto stop = m_deps.recordingCoordinator->stopRecording();
    const std::optional<StoppedRecording> stopped = co_await std::move(stop);
    if (!stopped) {
        auto cleanUp = cleanUpFailedRecording(id, RecordingError::failedToStop().errorDescription());
        co_await std::move(cleanUp);
    } else if (!stopped->succeeded()) {
        // The final file could not be written, but the audio is safe in the partial file. The row
        // stays in the recording state with the reason, so the next launch's recovery finishes the
        // file and queues it; deleting the row here would orphan the audio.
        qCCritical(lc()).noquote() << "Recording could not be finished; kept for recovery:"
                                   << *stopped->error;
        try {
            auto keep = repository->updateState(id, RecordingProcessingState::recording, stopped->error);
            co_await std::move(keep);
        } catch (const std::exception& error) {
            qCCritical(lc()).noquote() << "Failed to update recording after stop:" << describe(error);
        }
        if (self)
            setErrorMessage(*stopped->error);
    } else {
        auto finalize = finalizeStoppedRecording(id, stopped->recordingURL);
        co_await std::move(finalize);
    }
    if (self)
        emit recordingStopped(id);
}

QCoro::Task<void> RecordingController::finalizeStoppedRecording(QString id, QUrl finalURL)
{
    qCInfo(lc()).noquote() << "Recording stopped:" << finalURL.toLocalFile();
    RecordingRepositoryType* repository = m_deps.recordingRepository;
    ProcessingCoordinatorType* processing = m_deps.processingCoordinator;
    std::optional<RecordingInfo> row;
    std::optional<QString> failure;
    try {
        auto files = repository->updateFiles(id, finalURL, std::nullopt);
        co_await std::move(files);
        auto end = repository->updateEndDate(id, QDateTime::currentDateTimeUtc());
        co_await std::move(end);
        auto state = repository->updateState(id, RecordingProcessingState::recorded, std::nullopt);
        co_await std::move(state);
        auto fetch = repository->fetchRecording(id);
        row = co_await std::move(fetch);
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (failure) {
        qCCritical(lc()).noquote() << "Failed to update recording after stop:" << *failure;
        auto cleanUp = cleanUpFailedRecording(id, *failure);
        co_await std::move(cleanUp);
        co_return;
    }
    if (!row || !processing)
        co_return;
    auto enqueue = processing->enqueue(ProcessingRequest::missing, row->id, std::nullopt);
    co_await std::move(enqueue);
}

QCoro::Task<void> RecordingController::cleanUpFailedRecording(QString id, QString reason)
{
    try {
        auto remove = m_deps.recordingRepository->deleteRecording(id);
        co_await std::move(remove);
        qCCritical(lc()).noquote() << "Recording failed and cleaned up:" << reason;
    } catch (const std::exception& error) {
        qCCritical(lc()).noquote() << "Failed to clean up failed recording:" << describe(error);
    }
}

QCoro::Task<void> RecordingController::discardRecording()
{
    Running running(m_operationsRunning);
    if (!m_isRecording || !m_currentRecordingID)
        co_return;
    const QString id = *m_currentRecordingID;
    m_currentRecordingID.reset();
    setRecording(false);

    RecordingSpeakerStore* speakers = m_deps.speakerStore;
    RecordingRepositoryType* repository = m_deps.recordingRepository;
    auto stop = m_deps.recordingCoordinator->stopRecording();
    const std::optional<StoppedRecording> stopped = co_await std::move(stop);
    try {
        if (stopped && stopped->succeeded()) {
            QFile::remove(stopped->recordingURL.toLocalFile());
        } else {
            if (stopped)
                QFile::remove(stopped->partialURL.toLocalFile());
            auto fetch = repository->fetchRecording(id);
            const std::optional<RecordingInfo> row = co_await std::move(fetch);
            if (row)
                QFile::remove(row->recordingURL.toLocalFile());
        }
        auto remove = repository->deleteRecording(id);
        co_await std::move(remove);
    } catch (const std::exception& error) {
        qCCritical(lc()).noquote() << "Failed to discard recording" << id << ":" << describe(error);
    }
    speakers->remove(id);
    qCInfo(lc()).noquote() << "Discarded in-progress recording" << id;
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
