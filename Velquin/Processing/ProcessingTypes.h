#pragma once

#include "Platform/Error.h"
#include "Store/Records.h"
#include "Transcription/ProcessingEstimator.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace velquin {

// What a caller asks the queue to do for one recording. Ordered: when two requests for the same
// recording meet, the larger one wins.
enum class ProcessingRequest {
    summary = 0, // summarise the stored transcript again (transcribe first only when there is none)
    missing = 1, // do what is still missing
    everything = 2, // transcribe again and summarise
};

std::optional<ProcessingRequest> processingRequestFromRaw(int raw);
// "summary", "missing" or "everything": the word the queue's log lines print.
QString description(ProcessingRequest request);
// Whether a job for `request` must transcribe before anything else.
bool needsTranscription(ProcessingRequest request, const RecordingInfo& recording);

// What the screens show for a recording the queue holds.
struct ProcessingActivity
{
    ProcessingPhase phase = ProcessingPhase::transcribing;
    bool isWaiting = false;
    // When this pass began its current phase (UTC); invalid while the job waits. A retry is a new
    // pass with a start of its own.
    QDateTime phaseStartedAt;
    friend bool operator==(const ProcessingActivity&, const ProcessingActivity&) = default;
};

// Handed to the delegate when a job succeeds.
struct ProcessingResult
{
    QString recordingID;
    QString transcriptionText;
    QString summaryText; // empty when the job ended without a summary
    double processingDuration = 0; // seconds
    friend bool operator==(const ProcessingResult&, const ProcessingResult&) = default;
};

// The queue's overall state: idle, or processing one recording.
struct ProcessingState
{
    std::optional<QString> processingRecordingID; // none: idle
    static ProcessingState idle() { return {}; }
    static ProcessingState processing(const QString& id) { return { id }; }
    bool isIdle() const { return !processingRecordingID; }
    friend bool operator==(const ProcessingState&, const ProcessingState&) = default;
};

// The pipeline's errors; each carries its user-facing sentence.
class ProcessingError : public Error
{
public:
    enum class Case { transcriptionFailed, summarizationFailed, fileNotFound, coreDataError, networkError, cancelled };

    static ProcessingError transcriptionFailed(const QString& m) { return { Case::transcriptionFailed, m }; }
    static ProcessingError summarizationFailed(const QString& m) { return { Case::summarizationFailed, m }; }
    static ProcessingError fileNotFound(const QString& path) { return { Case::fileNotFound, path }; }
    static ProcessingError coreDataError(const QString& m) { return { Case::coreDataError, m }; }
    static ProcessingError networkError(const QString& m) { return { Case::networkError, m }; }
    static ProcessingError cancelled() { return { Case::cancelled, {} }; }

    Case errorCase() const { return m_case; }
    QString message() const { return m_message; }

    static QString describe(Case c, const QString& message);

private:
    ProcessingError(Case c, QString message)
        : Error(describe(c, message))
        , m_case(c)
        , m_message(std::move(message))
    {
    }
    Case m_case;
    QString m_message;
};

// Stopping a recording gave no recording file.
class RecordingError : public Error
{
public:
    enum class Case { failedToStop };
    static RecordingError failedToStop() { return RecordingError(); }
    Case errorCase() const { return Case::failedToStop; }

private:
    RecordingError()
        : Error(QStringLiteral("Failed to stop recording properly"))
    {
    }
};

} // namespace velquin
