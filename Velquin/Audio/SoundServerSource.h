#pragma once

#include "Audio/AudioCaptureError.h"
#include "Audio/LiveAudioSource.h"
#include "Platform/SoundServer.h"

#include <memory>

namespace velquin {

// A capture source over one record stream of the sound server, with its own connection: the
// part the system audio and the microphone share. Start opens the connection and the stream and
// listens to the server; stop closes both. The listener, the stream's own failure and the loss of
// the server turn into rebuilds (LiveAudioSource's rule); a rebuild makes a new connection when
// the old one is gone, so the source comes back by itself when the server does.
class SoundServerSource : public LiveAudioSource
{
public:
    // The device recorded now; empty when none.
    QString currentDevice() const;

protected:
    SoundServerSource(QString name, const char* logCategoryName, QString clientName);

    // On the control queue: picks the device and opens the stream with openStream(). Throws
    // SoundServerError. Returns the device's name (for currentDevice()).
    virtual QString attachStream(SoundServerConnection& connection) = 0;
    // The rebuild reason for a server event, or an empty string to ignore it.
    virtual QString rebuildReason(const SoundServerEvent& event) const = 0;
    // The error a failed start reports.
    virtual AudioCaptureError startError(const SoundServerError& error) const = 0;
    // Why a stream of this format cannot be converted to 16 kHz mono.
    virtual QString conversionFailure(std::uint32_t rate, int channels) const = 0;
    // Hooks on the control queue.
    virtual void didStart() { }
    virtual void willStop() { }
    virtual void didRebuild() { }

    // For attachStream(): opens the stream and prepares the conversion from the format the stream
    // really has, converting what it delivers; `onData` runs first on the stream's thread for each
    // delivery.
    void openStream(SoundServerConnection& connection, const SoundServerConnection::RecordOptions& options,
        std::function<void()> onData = {});
    const SoundRecordStream* stream() const { return m_stream.get(); }
    SoundServerConnection* connection() const { return m_connection.get(); }

    void startBody() final;
    void stopBody() final;
    void rebuild(const QString& reason) final;

private:
    void attach();
    void detach();
    void installListener();

    const QString m_clientName;
    // Control queue only.
    std::shared_ptr<SoundServerConnection> m_connection;
    std::unique_ptr<SoundRecordStream> m_stream;
    std::function<void()> m_onData;

    mutable std::mutex m_deviceMutex;
    QString m_device;
};

} // namespace velquin
