#include "Audio/RecordingCoordinator.h"

#include "Audio/AudioCaptureError.h"
#include "Audio/MicrophoneAudioSource.h"
#include "Audio/PipelineRecordingCoordinator.h"
#include "Audio/SystemAudioSource.h"
#include "Platform/Log.h"

#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

namespace velquin {

namespace {

const QLoggingCategory& coordinatorLog()
{
    return logCategory("RecordingCoordinator");
}

const QLoggingCategory& sessionLog()
{
    return logCategory("RecordingSessionManager");
}

QString processName(const RecordingConfiguration& configuration)
{
    return configuration.audioProcess ? configuration.audioProcess->name : QStringLiteral("system audio");
}

} // namespace

RecordingSessionManager::RecordingSessionManager(SourceFactory factory)
    : m_factory(std::move(factory))
{
    if (!m_factory.system)
        m_factory.system = [] { return std::make_shared<SystemAudioSource>(); };
    if (!m_factory.microphone)
        m_factory.microphone = [] { return std::make_shared<MicrophoneAudioSource>(); };
}

QCoro::Task<std::shared_ptr<AudioRecordingCoordinatorType>> RecordingSessionManager::startSession(
    RecordingConfiguration configuration)
{
    std::shared_ptr<LiveAudioSource> system = m_factory.system();
    std::shared_ptr<LiveAudioSource> mic = configuration.enableMicrophone ? m_factory.microphone() : nullptr;
    const QString base = configuration.baseURL.toLocalFile();
    auto pipeline = std::make_shared<PipelineRecordingCoordinator>(base + QStringLiteral(".caf"),
        base + QStringLiteral(".partial.caf"), std::move(system), std::move(mic));
    auto starting = pipeline->start();
    co_await std::move(starting);
    qCInfo(sessionLog()).noquote() << QString::asprintf(
        "Recording session started for %s with microphone: %d", qUtf8Printable(processName(configuration)),
        configuration.enableMicrophone ? 1 : 0);
    co_return pipeline;
}

RecordingCoordinator::RecordingCoordinator(std::shared_ptr<RecordingSessionManaging> sessionManager,
    std::shared_ptr<RecordingFileManaging> fileManager)
    : m_sessionManager(std::move(sessionManager))
    , m_fileManager(std::move(fileManager))
{
}

RecordingCoordinator::~RecordingCoordinator()
{
    std::shared_ptr<AudioRecordingCoordinatorType> pipeline;
    {
        std::lock_guard lock(m_mutex);
        if (m_state.kind == RecordingState::Kind::recording)
            pipeline = m_state.pipeline;
    }
    if (!pipeline)
        return;
    // Finish the file on a worker thread; the pipeline lives until then.
    (void)QtConcurrent::run([pipeline] {
        auto* concrete = dynamic_cast<PipelineRecordingCoordinator*>(pipeline.get());
        if (concrete)
            concrete->stopNow();
    });
}

RecordingState RecordingCoordinator::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::optional<QUrl> RecordingCoordinator::currentRecordingURL() const
{
    std::lock_guard lock(m_mutex);
    return m_currentRecordingURL;
}

QCoro::Task<RecordedFiles> RecordingCoordinator::startRecording(RecordingConfiguration configuration)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state.kind != RecordingState::Kind::idle && m_state.kind != RecordingState::Kind::stopping)
            throw AudioCaptureError::coreAudioError(QStringLiteral("Recording already in progress"));
        m_state = { RecordingState::Kind::starting, nullptr, {} };
    }
    std::shared_ptr<AudioRecordingCoordinatorType> pipeline;
    try {
        auto session = m_sessionManager->startSession(configuration);
        pipeline = co_await std::move(session);
    } catch (const std::exception& error) {
        {
            std::lock_guard lock(m_mutex);
            m_state = {};
        }
        qCCritical(coordinatorLog()).noquote()
            << "Failed to start recording:" << QString::fromUtf8(error.what());
        throw;
    }
    {
        std::lock_guard lock(m_mutex);
        m_state = { RecordingState::Kind::recording, pipeline, {} };
        m_currentRecordingURL = configuration.baseURL;
    }
    qCInfo(coordinatorLog()).noquote() << QString::asprintf("Recording started for %s with microphone: %d",
        qUtf8Printable(processName(configuration)), configuration.enableMicrophone ? 1 : 0);

    RecordedFiles files;
    files.recordingURL = QUrl::fromLocalFile(configuration.baseURL.toLocalFile() + QStringLiteral(".caf"));
    if (configuration.audioProcess)
        files.applicationName = configuration.audioProcess->name;
    files.hasMicrophoneAudio = configuration.enableMicrophone;
    co_return files;
}

QCoro::Task<std::optional<StoppedRecording>> RecordingCoordinator::stopRecording()
{
    std::shared_ptr<AudioRecordingCoordinatorType> pipeline;
    {
        std::lock_guard lock(m_mutex);
        if (m_state.kind != RecordingState::Kind::recording) {
            qCCritical(coordinatorLog()) << "No active recording to stop";
            co_return std::nullopt;
        }
        pipeline = m_state.pipeline;
        m_state = { RecordingState::Kind::stopping, nullptr, {} };
    }
    auto stopping = pipeline->stop();
    StoppedRecording stopped = co_await std::move(stopping);
    {
        std::lock_guard lock(m_mutex);
        // A new recording may have started meanwhile: its state stays as it is.
        if (m_state.kind == RecordingState::Kind::stopping) {
            m_state = {};
            m_currentRecordingURL.reset();
        }
    }
    if (stopped.succeeded())
        qCInfo(coordinatorLog()).noquote() << "Recording stopped:" << stopped.recordingURL.fileName();
    else
        qCCritical(coordinatorLog()).noquote()
            << "Recording stopped without its final file:" << stopped.recordingURL.fileName()
            << *stopped.error;
    co_return stopped;
}

} // namespace velquin
