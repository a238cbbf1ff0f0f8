#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>

namespace velquin {

// How a recording ended: where its final file is, or, when it could not be finished, why and
// where the partial file waits (the launch recovery turns it into the final file later).
struct StoppedRecording
{
    QUrl recordingURL; // the final ".caf" file
    QUrl partialURL; // the ".partial.caf" file, kept when `error` is set
    std::optional<QString> error; // set when the final file is missing or incomplete

    bool succeeded() const { return !error.has_value(); }
};

// A running recording, as the rest of the application sees it.
class AudioRecordingCoordinatorType
{
public:
    virtual ~AudioRecordingCoordinatorType() = default;

    // 0...1; the microphone's is 0 without a microphone.
    virtual float microphoneLevel() const = 0;
    virtual float systemLevel() const = 0;
    // A sentence for the user while a source is not being recorded as it should (empty otherwise):
    // meeting audio never falls back to the microphone alone without saying so.
    virtual QString systemAudioProblem() const = 0;
    virtual QString microphoneProblem() const = 0;
    // Samples lost so far because the mixer fell behind a source.
    virtual std::uint64_t droppedSamples() const = 0;

    // Starts capture. Throws AudioCaptureError (or the sources' errors).
    virtual QCoro::Task<void> start() = 0;
    // Stops capture and finishes the final file. Never throws; the result says what happened.
    virtual QCoro::Task<StoppedRecording> stop() = 0;
};

} // namespace velquin
