#include "Audio/SoundServerSource.h"

#include "Audio/AudioCaptureError.h"

namespace velquin {

SoundServerSource::SoundServerSource(QString name, const char* logCategoryName, QString clientName)
    : LiveAudioSource(std::move(name), logCategoryName)
    , m_clientName(std::move(clientName))
{
}

QString SoundServerSource::currentDevice() const
{
    std::lock_guard lock(m_deviceMutex);
    return m_device;
}

void SoundServerSource::startBody()
{
    if (isActive())
        return;
    try {
        attach();
    } catch (const SoundServerError& error) {
        detach();
        m_connection.reset();
        throw startError(error);
    }
    installListener();
    setActive(true);
    didStart();
    qCInfo(log()).noquote() << "Capture started on" << currentDevice();
}

void SoundServerSource::stopBody()
{
    const bool wasActive = isActive();
    setActive(false);
    willStop();
    if (m_connection)
        m_connection->setEventHandler({});
    detach();
    m_connection.reset();
    ringBuffer().reset();
    setLevel(0.0f);
    setRebuildProblem({});
    setStallProblem({});
    if (wasActive)
        qCInfo(log()).noquote() << "Capture stopped";
}

void SoundServerSource::rebuild(const QString&)
{
    detach();
    if (m_connection && !m_connection->isConnected()) {
        m_connection->setEventHandler({});
        m_connection.reset();
    }
    const bool newConnection = !m_connection;
    attach();
    if (newConnection)
        installListener();
    didRebuild();
}

void SoundServerSource::attach()
{
    if (!m_connection || !m_connection->isConnected()) {
        m_connection.reset();
        m_connection = SoundServerConnection::connect(m_clientName);
    }
    const QString device = attachStream(*m_connection);
    std::lock_guard lock(m_deviceMutex);
    m_device = device;
}

void SoundServerSource::openStream(SoundServerConnection& connection,
    const SoundServerConnection::RecordOptions& options, std::function<void()> onData)
{
    m_onData = std::move(onData);
    m_stream = connection.openRecordStream(
        options,
        [this](const float* data, std::size_t frames) {
            if (m_onData)
                m_onData();
            convert(data, frames);
        },
        [this](const QString& failure) {
            control().async([this, failure] {
                if (isActive())
                    scheduleRebuild(name() + QStringLiteral(" stream ended: ") + failure);
            });
        },
        [this](std::uint32_t rate, int channels) {
            // The stream's own format: the device may have changed since it was picked.
            if (!prepareConversion(rate, channels))
                throw SoundServerError(
                    SoundServerError::Kind::streamFailed, conversionFailure(rate, channels));
        });
    qCInfo(log()).noquote() << QString::asprintf("Attached %s: %u Hz, %d ch", qUtf8Printable(options.device),
        m_stream->sampleRate(), m_stream->channels());
}

void SoundServerSource::detach()
{
    if (m_stream) {
        m_stream.reset();
        qCInfo(log()).noquote() << "Stream closed";
    }
    std::lock_guard lock(m_deviceMutex);
    m_device.clear();
}

void SoundServerSource::installListener()
{
    if (!m_connection)
        return;
    m_connection->setEventHandler([this](const SoundServerEvent& event) {
        const QString reason = event.kind == SoundServerEvent::Kind::disconnected
            ? QStringLiteral("the sound server went away")
            : rebuildReason(event);
        if (reason.isEmpty())
            return;
        control().async([this, reason] {
            if (isActive())
                scheduleRebuild(reason);
        });
    });
}

} // namespace velquin
