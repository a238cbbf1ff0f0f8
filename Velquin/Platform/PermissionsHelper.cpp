#include "Platform/PermissionsHelper.h"

#include "Platform/Async.h"
#include "Platform/SoundServer.h"
#include "Platform/X11WindowList.h"

namespace velquin {

PermissionsHelper::PermissionsHelper(QByteArray display)
    : m_display(std::move(display))
{
}

QCoro::Task<bool> PermissionsHelper::requestScreenRecordingPermission()
{
    return checkScreenRecordingPermission();
}

QCoro::Task<bool> PermissionsHelper::checkScreenRecordingPermission()
{
    // Connecting to a display that does not answer may take a while: keep it off the main thread.
    // The list itself is dropped at once; only whether it could be read matters.
    const QByteArray display = m_display;
    auto probe = async::runInBackground([display] {
        try {
            X11WindowList list(display);
            list.readWindows();
            return true;
        } catch (const WindowListError&) {
            return false;
        }
    });
    co_return co_await std::move(probe);
}

QCoro::Task<bool> PermissionsHelper::requestMicrophonePermission()
{
    // A desktop sound server has no consent prompt: the microphone is allowed when a record stream
    // on the default input opens, and refused when the server denies access or has no input.
    auto probe = async::runInBackground([] {
        try {
            std::shared_ptr<SoundServerConnection> server
                = SoundServerConnection::connect(QStringLiteral("Velquin permission check"));
            std::unique_ptr<SoundRecordStream> stream = server->openRecordStream(
                {}, [](const float*, std::size_t) {}, [](const QString&) {});
            return stream != nullptr;
        } catch (const SoundServerError&) {
            return false;
        }
    });
    co_return co_await std::move(probe);
}

} // namespace velquin
