#pragma once

#include "Platform/Error.h"

namespace velquin {

// The errors of transcription, each with the sentence the user sees.
class TranscriptionError : public Error
{
public:
    enum class Case {
        modelLoadingFailed,
        transcriptionFailed,
        modelNotAvailable,
        audioFileNotFound,
        invalidAudioFormat,
    };

    // The prefix names Whisper whatever the model kind: the message is shown as it stands.
    static TranscriptionError modelLoadingFailed(const QString& reason)
    {
        return { Case::modelLoadingFailed, reason };
    }
    static TranscriptionError transcriptionFailed(const QString& reason)
    {
        return { Case::transcriptionFailed, reason };
    }
    static TranscriptionError modelNotAvailable() { return { Case::modelNotAvailable, {} }; }
    static TranscriptionError audioFileNotFound() { return { Case::audioFileNotFound, {} }; }
    static TranscriptionError invalidAudioFormat() { return { Case::invalidAudioFormat, {} }; }

    Case errorCase() const { return m_case; }
    QString payload() const { return m_payload; }

    static QString describe(Case c, const QString& payload)
    {
        switch (c) {
        case Case::modelLoadingFailed:
            return QStringLiteral("Failed to load Whisper model: ") + payload;
        case Case::transcriptionFailed:
            return QStringLiteral("Transcription failed: ") + payload;
        case Case::modelNotAvailable:
            return QStringLiteral("No Whisper model is selected or available");
        case Case::audioFileNotFound:
            return QStringLiteral("Audio file not found at specified path");
        case Case::invalidAudioFormat:
            return QStringLiteral("Invalid audio format for transcription");
        }
        return {};
    }

private:
    TranscriptionError(Case c, QString payload)
        : Error(describe(c, payload))
        , m_case(c)
        , m_payload(std::move(payload))
    {
    }

    Case m_case;
    QString m_payload;
};

// The caller's task was cancelled; work stopped and nothing was kept.
class CancellationError : public Error
{
public:
    CancellationError()
        : Error(QStringLiteral("The operation was cancelled."))
    {
    }
};

} // namespace velquin
