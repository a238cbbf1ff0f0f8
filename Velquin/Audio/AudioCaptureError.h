#pragma once

#include "Platform/Error.h"

#include <cstdint>

namespace velquin {

// Failures of live capture, each with the sentence the user sees.
class AudioCaptureError : public Error
{
public:
    enum class Kind {
        coreAudioError, // the sound server or a device failed; carries the detail
        invalidProcessID,
        tapCreationFailed,
        deviceCreationFailed,
        invalidSystemObject,
        microphonePermissionDenied,
    };

    static AudioCaptureError coreAudioError(const QString& text)
    {
        return { Kind::coreAudioError, QStringLiteral("Audio Error: ") + text, text };
    }
    static AudioCaptureError invalidProcessID(std::int32_t pid)
    {
        return { Kind::invalidProcessID, QStringLiteral("Invalid process identifier: %1").arg(pid), {} };
    }
    static AudioCaptureError tapCreationFailed(std::int32_t status)
    {
        return { Kind::tapCreationFailed,
            QStringLiteral("Process tap creation failed with error %1").arg(status), {} };
    }
    static AudioCaptureError deviceCreationFailed(std::int32_t status)
    {
        return { Kind::deviceCreationFailed,
            QStringLiteral("Audio device creation failed with error %1").arg(status), {} };
    }
    static AudioCaptureError invalidSystemObject()
    {
        return { Kind::invalidSystemObject, QStringLiteral("Only supported for the system object"), {} };
    }
    static AudioCaptureError microphonePermissionDenied()
    {
        return { Kind::microphonePermissionDenied, QStringLiteral("Microphone permission denied"), {} };
    }

    Kind kind() const { return m_kind; }
    // The detail of coreAudioError; empty for the other cases.
    QString text() const { return m_text; }

private:
    AudioCaptureError(Kind kind, QString description, QString text)
        : Error(std::move(description))
        , m_kind(kind)
        , m_text(std::move(text))
    {
    }
    Kind m_kind;
    QString m_text;
};

// An error that is just its sentence.
class CaptureMessageError : public Error
{
public:
    using Error::Error;
};

} // namespace velquin
