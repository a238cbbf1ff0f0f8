#include "Audio/AudioMixer.h"

#include "Audio/NonFiniteSamples.h"
#include "Platform/Log.h"

#include <algorithm>
#include <cassert>

namespace velquin {

namespace {

const QLoggingCategory& mixerLog()
{
    return logCategory("AudioMixer");
}

std::chrono::nanoseconds steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

} // namespace

AudioMixer::AudioMixer(
    std::vector<std::shared_ptr<AudioSource>> sources, int tickFrames, Clock clock, Driver driver)
    : m_sources(std::move(sources))
    , m_tickFrames(tickFrames)
    , m_period(static_cast<std::int64_t>(static_cast<double>(tickFrames) / kSampleRate * 1e9))
    , m_clock(clock ? std::move(clock) : Clock(steadyNow))
    , m_driver(driver)
    , m_maxCatchUpTicks([&] {
        int capacity = 0;
        for (const auto& source : m_sources)
            capacity = std::max(capacity, source->ringBuffer().capacity());
        return static_cast<std::int64_t>(capacity / std::max(1, tickFrames) + 1);
    }())
{
    assert(!m_sources.empty() && tickFrames > 0);
    m_sourceScratch.assign(m_sources.size(), std::vector<float>(static_cast<size_t>(tickFrames), 0.0f));
    m_mixScratch.assign(static_cast<size_t>(tickFrames), 0.0f);

    int systemIdx = -1;
    int micIdx = -1;
    for (int i = 0; i < static_cast<int>(m_sources.size()); ++i) {
        const QString name = m_sources[static_cast<size_t>(i)]->name();
        if (systemIdx < 0 && name == QLatin1String("system"))
            systemIdx = i;
        if (micIdx < 0 && name == QLatin1String("mic"))
            micIdx = i;
    }
    if (systemIdx >= 0 && micIdx >= 0 && tickFrames % kEchoBlockFrames == 0) {
        m_echoCanceller = EchoCanceller::create(kSampleRate);
        if (m_echoCanceller) {
            m_aecRenderIdx = systemIdx;
            m_aecCaptureIdx = micIdx;
            m_aecSubBlocks = tickFrames / kEchoBlockFrames;
            qCInfo(mixerLog()).noquote() << QString::asprintf(
                "Echo cancellation engaged (system→mic, AEC3, %d sub-blocks/tick)", m_aecSubBlocks);
        }
    }
}

AudioMixer::~AudioMixer()
{
    // The owner stops the mixer; a mixer released while ticking only stops its thread.
    {
        std::lock_guard lock(m_threadMutex);
        m_stopRequested = true;
    }
    m_threadWake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void AudioMixer::addConsumer(const std::shared_ptr<AudioStreamConsumer>& consumer)
{
    std::lock_guard lock(m_consumersMutex);
    std::erase_if(m_consumers, [](const auto& entry) { return entry.expired(); });
    m_consumers.push_back(consumer);
    m_spareSnapshot.reserve(m_consumers.size());
}

void AudioMixer::start()
{
    if (m_ticking)
        return;
    m_ticking = true;
    m_totalFramesPushed.store(0, std::memory_order_relaxed);
    m_ticksDone = 0;
    m_startTime = m_clock();
    if (m_driver == Driver::Thread) {
        {
            std::lock_guard lock(m_threadMutex);
            m_stopRequested = false;
        }
        m_thread = std::thread([this] { threadLoop(); });
    }
    qCInfo(mixerLog()).noquote() << QString::asprintf("Mixer started: tick=%d frames @ %d Hz, sources=%d",
        m_tickFrames, kSampleRate, static_cast<int>(m_sources.size()));
}

void AudioMixer::stop()
{
    if (!m_ticking)
        return;
    m_ticking = false;
    {
        std::lock_guard lock(m_threadMutex);
        m_stopRequested = true;
    }
    m_threadWake.notify_all();
    if (m_thread.joinable())
        m_thread.join();

    // Deliver everything the rings hold now. The sources may still be writing (they stop after the
    // mixer), so the drain is bounded by what was there when it began.
    int pending = 0;
    for (const auto& source : m_sources)
        pending = std::max(pending, source->ringBuffer().available());
    const int drainTicks = (pending + m_tickFrames - 1) / m_tickFrames;
    for (int i = 0; i < drainTicks; ++i)
        tick();

    const std::int64_t total = totalFramesPushed();
    qCInfo(mixerLog()).noquote() << QString::asprintf("Mixer stopped: totalFrames=%lld (%f s)",
        static_cast<long long>(total), static_cast<double>(total) / kSampleRate);
    if (const std::uint64_t nonFinite = nonFiniteSamples())
        qCWarning(mixerLog()).noquote()
            << QString::asprintf("Mixed %llu NaN or infinite source samples as silence",
                   static_cast<unsigned long long>(nonFinite));
}

int AudioMixer::runDueTicks()
{
    if (!m_ticking)
        return 0;
    const std::chrono::nanoseconds elapsed = m_clock() - m_startTime;
    const std::int64_t due = elapsed.count() < 0 ? 0 : elapsed / m_period + 1;
    std::int64_t owed = due - m_ticksDone;
    if (owed > m_maxCatchUpTicks) {
        // Only the newest ring-full of audio still exists; older ticks would be pure silence.
        qCWarning(mixerLog()).noquote()
            << QString::asprintf("Mixer was stalled for %lld ticks; catching up %lld",
                   static_cast<long long>(owed), static_cast<long long>(m_maxCatchUpTicks));
        m_ticksDone = due - m_maxCatchUpTicks;
        owed = m_maxCatchUpTicks;
    }
    for (std::int64_t i = 0; i < owed; ++i) {
        tick();
        ++m_ticksDone;
    }
    return static_cast<int>(owed);
}

void AudioMixer::tick()
{
    const size_t frames = static_cast<size_t>(m_tickFrames);
    std::uint64_t nonFinite = 0;
    for (size_t s = 0; s < m_sources.size(); ++s) {
        float* block = m_sourceScratch[s].data();
        m_sources[s]->ringBuffer().read(block, m_tickFrames);
        for (size_t i = 0; i < frames; ++i)
            block[i] = finiteOrSilence(block[i], nonFinite);
    }
    if (nonFinite > 0)
        m_nonFiniteSamples.fetch_add(nonFinite, std::memory_order_relaxed);

    if (m_echoCanceller) {
        AecHandle* handle = m_echoCanceller->handle();
        const float* render = m_sourceScratch[static_cast<size_t>(m_aecRenderIdx)].data();
        float* capture = m_sourceScratch[static_cast<size_t>(m_aecCaptureIdx)].data();
        for (int k = 0; k < m_aecSubBlocks; ++k) {
            aec_process_render(handle, render + k * kEchoBlockFrames, kEchoBlockFrames);
            aec_process_capture(handle, capture + k * kEchoBlockFrames, kEchoBlockFrames);
        }
    }

    float* mix = m_mixScratch.data();
    std::copy_n(m_sourceScratch[0].data(), frames, mix);
    for (size_t s = 1; s < m_sources.size(); ++s) {
        const float* block = m_sourceScratch[s].data();
        for (size_t i = 0; i < frames; ++i)
            mix[i] += block[i];
    }
    for (size_t i = 0; i < frames; ++i)
        mix[i] = std::clamp(mix[i], -1.0f, 1.0f);

    {
        std::lock_guard lock(m_consumersMutex);
        if (m_consumerSnapshot.capacity() < m_consumers.size())
            m_consumerSnapshot.swap(m_spareSnapshot);
        m_consumerSnapshot.assign(m_consumers.begin(), m_consumers.end());
    }
    for (const auto& entry : m_consumerSnapshot) {
        if (const std::shared_ptr<AudioStreamConsumer> consumer = entry.lock())
            consumer->consume(mix, m_tickFrames);
    }
    m_consumerSnapshot.clear();
    m_totalFramesPushed.fetch_add(m_tickFrames, std::memory_order_relaxed);
}

void AudioMixer::threadLoop()
{
    std::unique_lock lock(m_threadMutex);
    while (!m_stopRequested) {
        lock.unlock();
        runDueTicks();
        const std::chrono::nanoseconds wait = m_startTime + m_ticksDone * m_period - m_clock();
        lock.lock();
        if (wait.count() > 0)
            m_threadWake.wait_for(lock, wait, [this] { return m_stopRequested; });
    }
}

} // namespace velquin
