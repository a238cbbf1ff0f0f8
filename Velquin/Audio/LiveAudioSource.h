#pragma once

#include "Audio/AudioControlQueue.h"
#include "Audio/AudioRingBuffer.h"
#include "Audio/AudioSource.h"

#include <QCoroTask>
#include <QLoggingCategory>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

struct soxr;

namespace velquin {

// A capture source that records from the sound server: the system audio ("system") or the
// microphone ("mic"). What both share lives here:
//  - the conversion of the stream's float frames (any rate, any channels) to 16 kHz mono: the
//    channels averaged, then resampled with soxr's high quality, written into the ring;
//  - the level, kept at most every 66 ms from the samples just written;
//  - the control queue, on which start, stop, rebuilds and timers run one at a time;
//  - the rebuild rule: a device event schedules one rebuild 150 ms later and later events fold
//    into it; a rebuild that fails is retried with a growing delay (up to 5 s) until it works,
//    and meanwhile problem() says what is wrong, so a dead source is never silent about it.
//
// Threads: convert() runs on the sound server connection's event thread and never locks,
// allocates or logs; everything else runs on the control queue. The stream is closed before the
// conversion state is replaced, so the two never overlap.
class LiveAudioSource : public AudioSource
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr std::chrono::milliseconds kRebuildDelay { 150 };
    static constexpr std::chrono::milliseconds kFirstRetryDelay { 250 };
    static constexpr std::chrono::milliseconds kMaxRetryDelay { 5000 };
    static constexpr std::chrono::nanoseconds kLevelInterval { 66'000'000 };
    static constexpr std::chrono::nanoseconds kLevelLifetime { 500'000'000 };

    ~LiveAudioSource() override;

    QString name() const override { return m_name; }
    AudioRingBuffer& ringBuffer() override { return m_ring; }

    // 0...1, updated at most every 66 ms while audio arrives; 0 once nothing has arrived for
    // half a second, so a device that went quiet never shows a stale level.
    float audioLevel() const;
    // Empty while the source captures normally; otherwise a sentence for the user.
    QString problem() const;
    bool isActive() const { return m_active.load(); }

    // Starts capture (the start body on the control queue). Throws AudioCaptureError.
    QCoro::Task<void> start();
    // Stops capture, releases the stream and empties the ring; harmless when never started.
    QCoro::Task<void> stop();
    void stopNow(); // the same, waiting on this thread

    AudioControlQueue& control() { return m_control; }

    struct Counters
    {
        std::uint64_t framesWritten = 0; // 16 kHz samples written into the ring
        std::uint64_t holeFrames = 0; // stream frames the server reported as lost (written as silence)
        std::uint64_t rebuilds = 0; // successful rebuilds
        std::uint64_t failedRebuilds = 0;
    };
    Counters counters() const;

protected:
    LiveAudioSource(QString name, const char* logCategoryName);

    // On the control queue. startBody throws AudioCaptureError and leaves the source inactive.
    virtual void startBody() = 0;
    virtual void stopBody() = 0;
    // Tears the stream down and sets it up again; throws on failure.
    virtual void rebuild(const QString& reason) = 0;
    // The level of samples just written (system: peak; microphone: ten times the mean magnitude).
    virtual float levelOf(const float* samples, int count) const = 0;
    // After each converted block, with its peak (on the stream's thread).
    virtual void noteConverted(float peak) { Q_UNUSED(peak) }

    // On the control queue: folds a device event into one rebuild 150 ms later.
    void scheduleRebuild(const QString& reason);

    // On the control queue, while no stream delivers: prepares the conversion from `rate` Hz and
    // `channels` interleaved channels. Returns false when the resampler cannot be built.
    bool prepareConversion(std::uint32_t rate, int channels);
    // On the stream's thread: converts `frames` interleaved frames; null data is a hole (silence).
    void convert(const float* interleaved, std::size_t frames) noexcept;

    void setActive(bool active) { m_active.store(active); }
    void setLevel(float level)
    {
        m_level.store(level, std::memory_order_relaxed);
        m_levelStampNs.store(nowNs(), std::memory_order_relaxed);
    }
    // The rebuild rule's sentence (rebuild failures) and the subclass's own (e.g. a stall).
    void setRebuildProblem(const QString& problem);
    void setStallProblem(const QString& problem);

    static std::uint64_t nowNs();
    const QLoggingCategory& log() const { return m_log; }

private:
    void runRebuild(const QString& reason);
    void releaseConversion();
    // On the stream's thread: writes 16 kHz samples into the ring and keeps the level.
    void writeConverted(const float* out, std::size_t produced) noexcept;

    const QString m_name;
    const QLoggingCategory& m_log;
    AudioRingBuffer m_ring;
    std::atomic<float> m_level { 0.0f };
    std::atomic<std::uint64_t> m_levelStampNs { 0 };
    std::atomic<bool> m_active { false };

    // Control queue only.
    bool m_rebuildPending = false;
    std::chrono::milliseconds m_retryDelay = kFirstRetryDelay;

    mutable std::mutex m_problemMutex;
    QString m_rebuildProblem;
    QString m_stallProblem;

    // Conversion state: replaced on the control queue only while no stream delivers.
    soxr* m_resampler = nullptr;
    std::uint32_t m_inputRate = 0;
    int m_channels = 0;
    std::vector<float> m_mono;
    std::vector<float> m_converted;
    std::uint64_t m_lastLevelNs = 0;

    std::atomic<std::uint64_t> m_framesWritten { 0 };
    std::atomic<std::uint64_t> m_holeFrames { 0 };
    std::atomic<std::uint64_t> m_rebuilds { 0 };
    std::atomic<std::uint64_t> m_failedRebuilds { 0 };

protected:
    // Last, so it is destroyed first: its thread stops before anything it runs could touch goes.
    AudioControlQueue m_control;
};

} // namespace velquin
