#include "Audio/MicrophoneAudioSource.h"

#include <cmath>

namespace velquin {

MicrophoneAudioSource::MicrophoneAudioSource()
    : SoundServerSource(QStringLiteral("mic"), "MicrophoneAudioSource", QStringLiteral("Velquin microphone"))
{
}

MicrophoneAudioSource::~MicrophoneAudioSource()
{
    stopNow();
}

QString MicrophoneAudioSource::attachStream(SoundServerConnection& connection)
{
    const std::optional<SoundDevice> device = connection.source(connection.serverInfo().defaultSourceName);
    if (!device || device->isMonitor)
        throw SoundServerError(
            SoundServerError::Kind::noSuchDevice, QStringLiteral("No microphone is connected."));
    if (device->sampleRate == 0 || device->channels <= 0)
        throw SoundServerError(SoundServerError::Kind::streamFailed,
            QStringLiteral("Mic input format unavailable (permission not granted?)"));
    SoundServerConnection::RecordOptions options;
    options.device = device->name;
    options.streamName = QStringLiteral("Velquin microphone");
    // Pinned: a new default input rebuilds the stream, so its rate always matches the converter.
    options.dontMove = true;
    openStream(connection, options);
    return device->name;
}

QString MicrophoneAudioSource::rebuildReason(const SoundServerEvent& event) const
{
    return event.kind == SoundServerEvent::Kind::defaultSourceChanged
        ? QStringLiteral("DefaultInputDeviceChanged")
        : QString();
}

QString MicrophoneAudioSource::conversionFailure(std::uint32_t rate, int channels) const
{
    return QStringLiteral("Cannot build mic converter %1Hz %2ch → 16kHz mono")
        .arg(double(rate), 0, 'f', 1)
        .arg(channels);
}

AudioCaptureError MicrophoneAudioSource::startError(const SoundServerError& error) const
{
    if (error.kind() == SoundServerError::Kind::accessDenied)
        return AudioCaptureError::microphonePermissionDenied();
    return AudioCaptureError::coreAudioError(
        QStringLiteral("Microphone unavailable: ") + error.errorDescription());
}

float MicrophoneAudioSource::levelOf(const float* samples, int count) const
{
    if (count <= 0)
        return 0.0f;
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += std::fabs(samples[i]);
    return static_cast<float>(10.0 * sum / count);
}

} // namespace velquin
