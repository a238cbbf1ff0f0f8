#pragma once

#include "Audio/SoundServerSource.h"

namespace velquin {

// The microphone: a record stream on the default input device, converted to 16 kHz mono. Its level
// is ten times the mean magnitude of the latest audio.
//
// This desktop has no microphone prompt: the microphone counts as authorised when its stream
// opens, and as denied when the server refuses access (AudioCaptureError::microphonePermissionDenied).
// The monitor of an output is never taken for a microphone.
//
// The stream is pinned to the device it opened on and rebuilt (one rebuild 150 ms after a burst)
// when the default input device changes, when our own stream dies (its device removed) and when
// the server goes away; other devices' and other programs' changes are ignored. A failed rebuild
// is retried with a growing delay until it works, and problem() says meanwhile that the
// microphone is not recorded.
class MicrophoneAudioSource : public SoundServerSource
{
public:
    MicrophoneAudioSource();
    ~MicrophoneAudioSource() override;

protected:
    QString attachStream(SoundServerConnection& connection) override;
    QString rebuildReason(const SoundServerEvent& event) const override;
    AudioCaptureError startError(const SoundServerError& error) const override;
    QString conversionFailure(std::uint32_t rate, int channels) const override;
    float levelOf(const float* samples, int count) const override;
};

} // namespace velquin
