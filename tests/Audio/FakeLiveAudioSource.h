#pragma once

#include "Audio/AudioCaptureError.h"
#include "Audio/LiveAudioSource.h"

#include <atomic>
#include <optional>

namespace velquin::test {

// A capture source without a device: tests feed it frames, fail its start, and make its rebuilds
// fail a number of times.
class FakeLiveAudioSource : public LiveAudioSource
{
public:
    explicit FakeLiveAudioSource(QString name, std::uint32_t rate = 16000, int channels = 1)
        : LiveAudioSource(std::move(name), "FakeLiveAudioSource")
        , m_rate(rate)
        , m_channels(channels)
    {
    }
    ~FakeLiveAudioSource() override { stopNow(); }

    std::optional<AudioCaptureError> startError;
    std::atomic<int> failRebuilds { 0 };
    std::atomic<int> rebuildCalls { 0 };
    std::atomic<int> stops { 0 };

    void feed(const float* interleaved, std::size_t frames) { convert(interleaved, frames); }
    // A device event, as a listener would hand it to the control queue.
    void deviceEvent(const QString& reason)
    {
        control().async([this, reason] { scheduleRebuild(reason); });
    }

protected:
    void startBody() override
    {
        if (isActive())
            return;
        if (startError)
            throw *startError;
        prepareConversion(m_rate, m_channels);
        setActive(true);
    }
    void stopBody() override
    {
        setActive(false);
        ++stops;
        ringBuffer().reset();
    }
    void rebuild(const QString&) override
    {
        ++rebuildCalls;
        if (failRebuilds > 0) {
            --failRebuilds;
            throw AudioCaptureError::coreAudioError(QStringLiteral("device gone"));
        }
    }
    float levelOf(const float* samples, int count) const override
    {
        float peak = 0;
        for (int i = 0; i < count; ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        return peak;
    }

private:
    const std::uint32_t m_rate;
    const int m_channels;
};

} // namespace velquin::test
