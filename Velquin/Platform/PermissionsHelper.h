#pragma once

#include <QByteArray>

#include <QCoroTask>

namespace velquin {

// The two things the user's session must allow: the microphone, and reading the titles of other
// programs' windows (without which meetings cannot be named or detected).
class PermissionsHelperType
{
public:
    virtual ~PermissionsHelperType() = default;
    // Whether the default input may be recorded.
    virtual QCoro::Task<bool> requestMicrophonePermission() = 0;
    // True when the window list can be read; there is no prompt on a Linux desktop, so asking and
    // checking are the same probe.
    virtual QCoro::Task<bool> requestScreenRecordingPermission() = 0;
    virtual QCoro::Task<bool> checkScreenRecordingPermission() = 0;
};

// Stateless: build one wherever it is needed.
class PermissionsHelper : public PermissionsHelperType
{
public:
    // `display` empty means $DISPLAY.
    explicit PermissionsHelper(QByteArray display = {});

    QCoro::Task<bool> requestMicrophonePermission() override;
    QCoro::Task<bool> requestScreenRecordingPermission() override;
    QCoro::Task<bool> checkScreenRecordingPermission() override;

private:
    QByteArray m_display;
};

} // namespace velquin
