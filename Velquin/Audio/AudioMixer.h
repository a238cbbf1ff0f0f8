#pragma once

#include "Audio/AudioSource.h"
#include "Audio/AudioStreamConsumer.h"
#include "Audio/EchoCanceller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velquin {

// The real-time half of a recording: every tick (20 ms for 320 frames) it takes one tick of samples
// from every source's ring (padding a short ring with silence), removes the system audio's echo from
// the microphone block, sums and clips the blocks and hands the mix to its consumers.
//
// Ticks follow the clock, not the timer: each wake-up runs every tick that is due since the start,
// so a late or coalesced wake-up never makes the mixer fall behind its sources. At stop the mixer
// drains everything the rings still hold.
class AudioMixer
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kEchoBlockFrames = 160; // 10 ms, the canceller's block

    // Monotonic time in nanoseconds. Tests inject their own and drive ticks with runDueTicks().
    using Clock = std::function<std::chrono::nanoseconds()>;
    enum class Driver {
        Thread, // start() runs a tick thread that wakes every tick
        Manual, // nobody ticks but the caller of runDueTicks()
    };

    // `sources` must not be empty and `tickFrames` must be positive. The first source starts every
    // mix; the pipeline passes the system source first.
    AudioMixer(std::vector<std::shared_ptr<AudioSource>> sources, int tickFrames, Clock clock = {},
        Driver driver = Driver::Thread);
    ~AudioMixer();
    AudioMixer(const AudioMixer&) = delete;
    AudioMixer& operator=(const AudioMixer&) = delete;

    // Held weakly: a consumer that goes away is skipped.
    void addConsumer(const std::shared_ptr<AudioStreamConsumer>& consumer);

    void start();
    // Stops ticking and delivers what the rings still hold. Not from a consumer's consume().
    void stop();

    // Runs every tick due at the clock's current time and returns how many ran. At most as many as
    // the rings can hold are caught up at once (after a long stall the older ticks could only be
    // silence). Called by the tick thread; with Driver::Manual, by the owner.
    int runDueTicks();

    bool isEchoCancellationEngaged() const { return m_echoCanceller != nullptr; }
    int tickFrames() const { return m_tickFrames; }
    std::chrono::nanoseconds tickPeriod() const { return m_period; }
    // Samples per source mixed since the last start.
    std::int64_t totalFramesPushed() const { return m_totalFramesPushed.load(std::memory_order_relaxed); }
    // NaN or infinite source samples mixed as silence since the mixer was made.
    std::uint64_t nonFiniteSamples() const { return m_nonFiniteSamples.load(std::memory_order_relaxed); }

private:
    void tick();
    void threadLoop();

    const std::vector<std::shared_ptr<AudioSource>> m_sources;
    const int m_tickFrames;
    const std::chrono::nanoseconds m_period;
    const Clock m_clock;
    const Driver m_driver;
    const std::int64_t m_maxCatchUpTicks;

    std::vector<std::vector<float>> m_sourceScratch;
    std::vector<float> m_mixScratch;

    std::mutex m_consumersMutex;
    std::vector<std::weak_ptr<AudioStreamConsumer>> m_consumers;
    // The tick copies the list under the lock and delivers from the copy outside it, so the copy
    // belongs to the tick alone. addConsumer() grows only the spare (under the lock); the tick swaps
    // it in when the list outgrew its copy, and so never allocates.
    std::vector<std::weak_ptr<AudioStreamConsumer>> m_consumerSnapshot;
    std::vector<std::weak_ptr<AudioStreamConsumer>> m_spareSnapshot;

    std::unique_ptr<EchoCanceller> m_echoCanceller;
    int m_aecRenderIdx = -1;
    int m_aecCaptureIdx = -1;
    int m_aecSubBlocks = 0;

    std::atomic<bool> m_ticking { false };
    std::chrono::nanoseconds m_startTime {};
    std::int64_t m_ticksDone = 0;
    std::atomic<std::int64_t> m_totalFramesPushed { 0 };
    std::atomic<std::uint64_t> m_nonFiniteSamples { 0 };

    std::mutex m_threadMutex;
    std::condition_variable m_threadWake;
    bool m_stopRequested = false;
    std::thread m_thread;
};

} // namespace velquin
