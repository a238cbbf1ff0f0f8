#include "Processing/ProcessingTypes.h"

namespace velquin {

std::optional<ProcessingRequest> processingRequestFromRaw(int raw)
{
    if (raw < 0 || raw > 2)
        return std::nullopt;
    return static_cast<ProcessingRequest>(raw);
}

QString description(ProcessingRequest request)
{
    switch (request) {
    case ProcessingRequest::summary:
        return QStringLiteral("summary");
    case ProcessingRequest::missing:
        return QStringLiteral("missing");
    case ProcessingRequest::everything:
        return QStringLiteral("everything");
    }
    return {};
}

bool needsTranscription(ProcessingRequest request, const RecordingInfo& recording)
{
    if (!recording.transcriptionText || recording.transcriptionText->trimmed().isEmpty())
        return true;
    switch (request) {
    case ProcessingRequest::summary:
        return false;
    case ProcessingRequest::missing:
        switch (recording.state) {
        case RecordingProcessingState::recording:
        case RecordingProcessingState::recorded:
        case RecordingProcessingState::transcribing:
        case RecordingProcessingState::transcriptionFailed:
            return true;
        default:
            return false;
        }
    case ProcessingRequest::everything:
        return true;
    }
    return true;
}

QString ProcessingError::describe(Case c, const QString& m)
{
    switch (c) {
    case Case::transcriptionFailed:
        return QStringLiteral("Transcription failed: ") + m;
    case Case::summarizationFailed:
        return QStringLiteral("Summarization failed: ") + m;
    case Case::fileNotFound:
        return QStringLiteral("Recording file not found at: ") + m;
    case Case::coreDataError:
        return QStringLiteral("Database error: ") + m;
    case Case::networkError:
        return QStringLiteral("Network error: ") + m;
    case Case::cancelled:
        return QStringLiteral("Processing was cancelled");
    }
    return {};
}

} // namespace velquin
