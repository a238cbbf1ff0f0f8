#pragma once

// Stand-ins for the audio, processing, detection and permission services under the panel's view
// models; the store under them is always the real one.

#include "Audio/AudioCaptureError.h"
#include "Audio/RecordingCoordinator.h"
#include "Detection/MeetingDetectionService.h"
#include "Platform/PermissionsHelper.h"
#include "Processing/ProcessingCoordinator.h"

#include <QCoroTimer>
#include <QFile>
#include <QObject>

#include <functional>

namespace velquin::test {

// A capture that writes a few bytes as its files and reports whatever levels the test sets.
class FakePipeline : public AudioRecordingCoordinatorType
{
public:
    float mic = 0;
    float system = 0;
    QString systemProblem;
    QString micProblem;
    QString finalPath;
    QString partialPath;
    std::optional<QString> stopError; // the final file could not be written
    bool holdStop = false; // the stop (the transcode) waits until the test lets it go
    int stops = 0;

    float microphoneLevel() const override { return mic; }
    float systemLevel() const override { return system; }
    QString systemAudioProblem() const override { return systemProblem; }
    QString microphoneProblem() const override { return micProblem; }
    std::uint64_t droppedSamples() const override { return 0; }
    QCoro::Task<void> start() override { co_return; }
    QCoro::Task<StoppedRecording> stop() override
    {
        ++stops;
        while (holdStop)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        StoppedRecording stopped;
        stopped.recordingURL = QUrl::fromLocalFile(finalPath);
        stopped.partialURL = QUrl::fromLocalFile(partialPath);
        if (stopError) {
            stopped.error = stopError;
        } else {
            QFile file(finalPath);
            file.open(QIODevice::WriteOnly);
            file.write("final audio");
            QFile::remove(partialPath);
        }
        co_return stopped;
    }
};

class FakeSessionManager : public RecordingSessionManaging
{
public:
    std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>();
    std::optional<AudioCaptureError> failWith;
    bool holdStart = false; // the start waits until the test lets it go
    int sessions = 0;

    QCoro::Task<std::shared_ptr<AudioRecordingCoordinatorType>> startSession(
        RecordingConfiguration configuration) override
    {
        ++sessions;
        while (holdStart)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (failWith)
            throw *failWith;
        pipeline->finalPath = configuration.baseURL.toLocalFile() + QStringLiteral(".caf");
        pipeline->partialPath = configuration.baseURL.toLocalFile() + QStringLiteral(".partial.caf");
        QFile partial(pipeline->partialPath);
        partial.open(QIODevice::WriteOnly);
        partial.write("partial audio");
        std::shared_ptr<AudioRecordingCoordinatorType> running = pipeline; // co_return would move the member
        co_return running;
    }
};

class FakeProcessingCoordinator : public ProcessingCoordinatorType
{
public:
    struct Call
    {
        ProcessingRequest request;
        QString recordingID;
    };
    QList<Call> enqueued;
    QStringList stopped;
    ProcessingCoordinatorDelegate* m_delegate = nullptr;
    std::function<void(const ProcessingActivities&)> receiver;

    ProcessingCoordinatorDelegate* delegate() const override { return m_delegate; }
    void setDelegate(ProcessingCoordinatorDelegate* delegate) override { m_delegate = delegate; }
    CloudPreferences* cloudPreferences() const override { return nullptr; }
    CloudProcessingServiceType* cloudService() const override { return nullptr; }
    ProcessingState currentProcessingState() const override { return ProcessingState::idle(); }
    QMetaObject::Connection subscribeToActivities(
        QObject*, std::function<void(const ProcessingActivities&)> r) override
    {
        receiver = std::move(r);
        receiver({});
        return {};
    }
    QCoro::Task<void> enqueue(ProcessingRequest request, QString recordingID, std::optional<QString>) override
    {
        enqueued.append({ request, recordingID });
        co_return;
    }
    QCoro::Task<void> stop(QString recordingID) override
    {
        stopped.append(recordingID);
        co_return;
    }
    QCoro::Task<void> waitUntilIdle() override { co_return; }
};

class FakePermissions : public PermissionsHelperType
{
public:
    bool microphone = true;
    bool screen = true;
    bool grantOnRequest = false; // what the one-time request answers when `screen` is false
    int screenRequests = 0;
    QCoro::Task<bool> requestMicrophonePermission() override { co_return microphone; }
    QCoro::Task<bool> requestScreenRecordingPermission() override
    {
        ++screenRequests;
        co_return screen || grantOnRequest;
    }
    QCoro::Task<bool> checkScreenRecordingPermission() override { co_return screen; }
};

class FakeMeetingDetection : public MeetingDetectionServiceType
{
public:
    int starts = 0;
    int stops = 0;
    bool monitoring = false;
    QList<std::function<void(const MeetingState&)>> handlers;

    bool isMeetingActive() const override { return false; }
    std::optional<ActiveMeetingInfo> activeMeetingInfo() const override { return std::nullopt; }
    std::optional<AudioProcess> detectedMeetingApp() const override { return std::nullopt; }
    bool hasPermission() const override { return true; }
    bool isMonitoring() const override { return monitoring; }
    QMetaObject::Connection subscribeMeetingState(
        QObject*, std::function<void(const MeetingState&)> handler) override
    {
        handler(MeetingState::inactive());
        handlers.append(std::move(handler));
        return {};
    }
    void startMonitoring() override
    {
        ++starts;
        monitoring = true;
    }
    void stopMonitoring() override
    {
        ++stops;
        monitoring = false;
    }
    void publish(const MeetingState& state)
    {
        for (const auto& handler : handlers)
            handler(state);
    }
};

} // namespace velquin::test
