#pragma once

#include "Audio/AudioProcess.h"
#include "Audio/AudioRecordingCoordinatorType.h"
#include "Audio/RecordingFileManaging.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velquin {

class LiveAudioSource;

struct RecordingConfiguration
{
    QString id; // names the files and keys the store's row
    std::optional<AudioProcess> audioProcess; // only for naming: capture is always the whole system
    bool enableMicrophone = false;
    QUrl baseURL; // the recording's file path without extension (RecordingFileManaging::recordingURL)
};

struct RecordedFiles
{
    QUrl recordingURL; // baseURL + ".caf": exists once the recording stopped
    std::optional<QString> applicationName;
    bool hasMicrophoneAudio = false;
};

// The state of the one recording the application may run. Read it with RecordingCoordinator::state():
// it is a copy, safe on any thread.
struct RecordingState
{
    enum class Kind { idle, starting, recording, stopping, failed };
    Kind kind = Kind::idle;
    std::shared_ptr<AudioRecordingCoordinatorType> pipeline; // set while recording
    QString error; // set when failed

    bool isRecording() const { return kind == Kind::starting || kind == Kind::recording; }
};

class RecordingSessionManaging
{
public:
    virtual ~RecordingSessionManaging() = default;
    // Builds the sources and the pipeline of a recording and starts it. Throws what the pipeline
    // or its sources throw.
    virtual QCoro::Task<std::shared_ptr<AudioRecordingCoordinatorType>> startSession(
        RecordingConfiguration configuration)
        = 0;
};

class RecordingSessionManager : public RecordingSessionManaging
{
public:
    // Makes the sources of a session; the default makes the real system and microphone sources.
    struct SourceFactory
    {
        std::function<std::shared_ptr<LiveAudioSource>()> system;
        std::function<std::shared_ptr<LiveAudioSource>()> microphone;
    };
    explicit RecordingSessionManager(SourceFactory factory = {});

    QCoro::Task<std::shared_ptr<AudioRecordingCoordinatorType>> startSession(
        RecordingConfiguration configuration) override;

private:
    SourceFactory m_factory;
};

// The front door of recording: starts and stops the one recording and keeps its state. Starts and
// stops are awaited one at a time by their caller; the state may be read from any thread.
class RecordingCoordinator
{
public:
    RecordingCoordinator(std::shared_ptr<RecordingSessionManaging> sessionManager,
        std::shared_ptr<RecordingFileManaging> fileManager);
    // A recording still running is stopped on a worker thread (its file is finished as at a stop).
    ~RecordingCoordinator();
    RecordingCoordinator(const RecordingCoordinator&) = delete;
    RecordingCoordinator& operator=(const RecordingCoordinator&) = delete;

    RecordingState state() const;
    std::optional<QUrl> currentRecordingURL() const;
    std::shared_ptr<RecordingFileManaging> fileManager() const { return m_fileManager; }

    // Throws AudioCaptureError::coreAudioError("Recording already in progress") unless idle or
    // stopping, and whatever the session throws (the state is idle again then).
    QCoro::Task<RecordedFiles> startRecording(RecordingConfiguration configuration);
    // Nothing when no recording was running; otherwise how it ended (see StoppedRecording).
    QCoro::Task<std::optional<StoppedRecording>> stopRecording();

private:
    const std::shared_ptr<RecordingSessionManaging> m_sessionManager;
    const std::shared_ptr<RecordingFileManaging> m_fileManager;
    mutable std::mutex m_mutex;
    RecordingState m_state;
    std::optional<QUrl> m_currentRecordingURL;
};

} // namespace velquin
