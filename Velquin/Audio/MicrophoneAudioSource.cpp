#include "Audio/MicrophoneAudioSource.h"

#include "Audio/AudioCaptureError.h"

#include <cmath>

namespace velquin {

MicrophoneAudioSource::MicrophoneAudioSource()
    : LiveAudioSource(QStringLiteral("mic"), "MicrophoneAudioSource")
{
}

MicrophoneAudioSource::~MicrophoneAudioSource()
{
    stopNow();
}

QString MicrophoneAudioSource::currentInputDevice() const
{
    std::lock_guard lock(m_deviceMutex);
    return m_inputDevice;
}

void MicrophoneAudioSource::startBody()
{
    if (isActive())
        return;
    try {
        attach();
    } catch (const SoundServerError& error) {
        detach();
        if (error.kind() == SoundServerError::Kind::accessDenied)
            throw AudioCaptureError::microphonePermissionDenied();
        throw AudioCaptureError::coreAudioError(
            QStringLiteral("Microphone unavailable: ") + error.errorDescription());
    }
    installListener();
    setActive(true);
}

void MicrophoneAudioSource::stopBody()
{
    const bool wasActive = isActive();
    setActive(false);
    if (m_connection)
        m_connection->setEventHandler({});
    detach();
    m_connection.reset();
    ringBuffer().reset();
    setLevel(0.0f);
    setRebuildProblem({});
    if (wasActive)
        qCInfo(log()).noquote() << "Microphone capture stopped";
}

void MicrophoneAudioSource::attach()
{
    if (!m_connection || !m_connection->isConnected()) {
        m_connection.reset();
        m_connection = SoundServerConnection::connect(QStringLiteral("Velquin microphone"));
    }
    const QString defaultSource = m_connection->serverInfo().defaultSourceName;
    const std::optional<SoundDevice> device = m_connection->source(defaultSource);
    if (!device || device->isMonitor)
        throw SoundServerError(
            SoundServerError::Kind::noSuchDevice, QStringLiteral("No microphone is connected."));
    if (device->sampleRate == 0 || device->channels <= 0)
        throw SoundServerError(SoundServerError::Kind::streamFailed,
            QStringLiteral("Mic input format unavailable (permission not granted?)"));
    if (!prepareConversion(device->sampleRate, device->channels))
        throw SoundServerError(SoundServerError::Kind::streamFailed,
            QStringLiteral("Cannot build mic converter %1Hz %2ch → 16kHz mono")
                .arg(double(device->sampleRate), 0, 'f', 1)
                .arg(device->channels));

    SoundServerConnection::RecordOptions options;
    options.device = device->name;
    options.streamName = QStringLiteral("Velquin microphone");
    // Pinned to this device: a change of the default input rebuilds the stream, so the stream's
    // rate always matches the converter.
    options.dontMove = true;
    m_stream = m_connection->openRecordStream(
        options, [this](const float* data, std::size_t frames) { convert(data, frames); },
        [this](const QString& failure) {
            control().async([this, failure] {
                if (isActive())
                    scheduleRebuild(QStringLiteral("microphone stream ended: ") + failure);
            });
        });
    {
        std::lock_guard lock(m_deviceMutex);
        m_inputDevice = device->name;
    }
    qCInfo(log()).noquote() << QString::asprintf("Mic attached: %s, %u Hz, %d ch",
        qUtf8Printable(device->name), m_stream->sampleRate(), m_stream->channels());
}

void MicrophoneAudioSource::detach()
{
    if (m_stream) {
        m_stream.reset();
        qCInfo(log()).noquote() << "Mic stream closed";
    }
    std::lock_guard lock(m_deviceMutex);
    m_inputDevice.clear();
}

void MicrophoneAudioSource::installListener()
{
    if (!m_connection)
        return;
    m_connection->setEventHandler([this](const SoundServerEvent& event) {
        QString reason;
        if (event.kind == SoundServerEvent::Kind::defaultSourceChanged)
            reason = QStringLiteral("DefaultInputDeviceChanged");
        else if (event.kind == SoundServerEvent::Kind::disconnected)
            reason = QStringLiteral("the sound server went away");
        else
            return; // other devices and other programs' streams are not ours to react to
        control().async([this, reason] {
            if (isActive())
                scheduleRebuild(reason);
        });
    });
}

void MicrophoneAudioSource::rebuild(const QString& reason)
{
    Q_UNUSED(reason)
    detach();
    if (m_connection && !m_connection->isConnected()) {
        m_connection->setEventHandler({});
        m_connection.reset();
    }
    const bool newConnection = !m_connection;
    attach();
    if (newConnection)
        installListener();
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
