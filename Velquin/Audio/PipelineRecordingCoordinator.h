#pragma once

#include "Audio/AudioRecordingCoordinatorType.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace velquin {

class AudioMixer;
class LiveAudioSource;
class PCMRecordingWriter;

// One running recording: the system source and the optional microphone feed their rings, the
// mixer takes a 20 ms tick from each, removes the system audio's echo from the microphone, mixes
// and hands the block to the writer of the partial file; at stop everything shuts down in reverse
// order and the partial file is transcoded to the final Opus file. It also carries the launch-time
// salvage of recordings that ended without their stop.
class PipelineRecordingCoordinator : public AudioRecordingCoordinatorType
{
public:
    static constexpr int kTickFrames = 320; // 20 ms at 16 kHz
    static constexpr int kOpusBitrate = 24000;

    // Turns the partial file into the final one and returns the samples encoded; tests inject one
    // that fails.
    using Transcoder
        = std::function<std::int64_t(const QString& partialPath, const QString& finalPath, int bitrate)>;

    // Opens a new partial file (replacing any file at that path). Throws RecordingWriteError; no
    // source has been started then. The system source comes first: it starts every mix.
    PipelineRecordingCoordinator(QString finalPath, QString partialPath,
        std::shared_ptr<LiveAudioSource> systemSource, std::shared_ptr<LiveAudioSource> micSource,
        Transcoder transcoder = {});
    // A pipeline that never started removes its empty partial file; a running one is stopped by
    // its owner first (its partial file then stays for the recovery).
    ~PipelineRecordingCoordinator() override;
    PipelineRecordingCoordinator(const PipelineRecordingCoordinator&) = delete;
    PipelineRecordingCoordinator& operator=(const PipelineRecordingCoordinator&) = delete;

    float microphoneLevel() const override;
    float systemLevel() const override;
    QString systemAudioProblem() const override;
    QString microphoneProblem() const override;
    std::uint64_t droppedSamples() const override;

    // Starts both sources at once. When one fails, the other is stopped again and the error (the
    // system source's when both fail) is thrown; the mixer never started.
    QCoro::Task<void> start() override;
    // Stops the mixer, then the microphone, then the system source, closes the partial file and
    // transcodes it (on a worker thread). On success the partial file is deleted; otherwise it
    // stays for the recovery and the result carries the error.
    QCoro::Task<StoppedRecording> stop() override;
    StoppedRecording stopNow(); // the same, on this thread

    bool isRunning() const { return m_running.load(); }
    QString finalPath() const { return m_finalPath; }
    QString partialPath() const { return m_partialPath; }
    LiveAudioSource& systemSource() const { return *m_systemSource; }
    LiveAudioSource* micSource() const { return m_micSource.get(); }
    std::int64_t framesWritten() const;
    // A partial file smaller than this holds no useful audio (about a quarter of a second).
    static constexpr qint64 kRecoverySizeThreshold = 8192;

    struct RecoveredRecording
    {
        QString recordingID;
        QUrl finalURL;
        QDateTime approximateEndDate; // when the last block was written
    };

    // Turns every ".partial.caf" left in `folder` into its ".caf" file and reports what it
    // salvaged. A partial file that is being recorded (its writer holds its lock, in this process
    // or another) is never touched; a name without a recording id is left alone before anything is
    // deleted; a stale final file is only ever replaced by a new one that has been read back;
    // the partial file is deleted only after that. A partial file too small to hold audio is
    // deleted. Never throws; runs on a worker thread.
    static QCoro::Task<QList<RecoveredRecording>> recoverPartialRecordings(QString folder);
    static QList<RecoveredRecording> recoverPartialRecordingsNow(const QString& folder);

private:
    const QString m_finalPath;
    const QString m_partialPath;
    const std::shared_ptr<LiveAudioSource> m_systemSource;
    const std::shared_ptr<LiveAudioSource> m_micSource;
    const Transcoder m_transcoder;
    std::shared_ptr<PCMRecordingWriter> m_writer;
    std::unique_ptr<AudioMixer> m_mixer;
    std::mutex m_stopMutex; // one stop at a time
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_started { false };
};

} // namespace velquin
