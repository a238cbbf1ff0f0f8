#pragma once

#include "Audio/LiveAudioSource.h"
#include "Platform/SoundServer.h"

#include <memory>

namespace velquin {

// The microphone: a record stream on the default input device, converted to 16 kHz mono. Its level
// is ten times the mean magnitude of the latest audio.
//
// This desktop has no microphone prompt: the microphone counts as authorised when its stream
// opens, and as denied when the server refuses access (AudioCaptureError::microphonePermissionDenied).
// The monitor of an output is never taken for a microphone.
//
// The stream is rebuilt (one rebuild 150 ms after a burst) when the default input device changes,
// when our own stream dies (its device removed) and when the server goes away; other devices'
// and other programs' changes are ignored. A failed rebuild is retried with a growing delay until
// it works, and problem() says meanwhile that the microphone is not recorded.
class MicrophoneAudioSource : public LiveAudioSource
{
public:
    MicrophoneAudioSource();
    ~MicrophoneAudioSource() override;

    // The input device recorded now; empty when none.
    QString currentInputDevice() const;

protected:
    void startBody() override;
    void stopBody() override;
    void rebuild(const QString& reason) override;
    float levelOf(const float* samples, int count) const override;

private:
    void attach();
    void detach();
    void installListener();

    std::shared_ptr<SoundServerConnection> m_connection;
    std::unique_ptr<SoundRecordStream> m_stream;
    mutable std::mutex m_deviceMutex;
    QString m_inputDevice;
};

} // namespace velquin
