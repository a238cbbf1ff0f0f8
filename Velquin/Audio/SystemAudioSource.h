#pragma once

#include "Audio/SoundServerSource.h"

namespace velquin {

// The whole system's audio output: a record stream on the monitor of the default output device,
// the full playback mix (nothing is muted), converted to 16 kHz mono. The server reports the
// stream's exact rate, so no rate has to be measured.
//
// A monitor does not follow a change of the default output by itself: the source rebuilds its
// stream on the new default's monitor (one rebuild 150 ms after a burst of changes), and also when
// its stream dies or the server goes away and comes back. A watchdog on the control queue checks
// every 2 s that audio still arrives: no data for 4 s, or 8 s of digital silence while something
// plays on the default output, rebuild the stream (at once, then at growing intervals of 30, 60,
// 120 and 240 s while the trouble lasts), drop the level to 0 and set problem().
class SystemAudioSource : public SoundServerSource
{
public:
    struct Options
    {
        std::chrono::milliseconds watchdogInterval { 2000 };
        std::chrono::milliseconds stallAfter { 4000 };
        std::chrono::milliseconds silenceAfter { 8000 };
        double firstBackoffSeconds = 15.0;
    };

    SystemAudioSource();
    explicit SystemAudioSource(Options options);
    ~SystemAudioSource() override;

    // The output device whose monitor is recorded now; empty when none.
    QString currentOutputDevice() const;

protected:
    QString attachStream(SoundServerConnection& connection) override;
    QString rebuildReason(const SoundServerEvent& event) const override;
    AudioCaptureError startError(const SoundServerError& error) const override;
    QString conversionFailure(std::uint32_t rate, int channels) const override;
    void didStart() override;
    void willStop() override;
    void didRebuild() override;
    float levelOf(const float* samples, int count) const override;
    void noteConverted(float peak) override;

private:
    void scheduleWatchdog(std::uint64_t generation);
    void watchdogTick();
    bool isDefaultOutputDeviceRunning();

    const Options m_options;
    // Control queue only.
    std::uint64_t m_watchdogGeneration = 0;
    std::uint64_t m_lastWatchdogRebuildNs = 0;
    double m_watchdogBackoffSec = 15.0;

    // Written by the stream's thread, read by the watchdog.
    std::atomic<std::uint64_t> m_lastCallbackNs { 0 };
    std::atomic<std::uint64_t> m_lastNonSilentNs { 0 };
    std::atomic<bool> m_heardAudio { false }; // resets the watchdog's back-off
};

} // namespace velquin
