#pragma once

#include <QtGlobal>

#include <array>
#include <optional>

namespace velquin {

// The processing state stored (as its 16-bit raw value) in every recording row.
enum class RecordingProcessingState : qint16 {
    recording = 0,
    recorded = 1,
    transcribing = 2,
    transcribed = 3,
    summarizing = 4,
    completed = 5,
    transcriptionFailed = 6,
    summarizationFailed = 7,
};

inline constexpr std::array<RecordingProcessingState, 8> allRecordingProcessingStates {
    RecordingProcessingState::recording,   RecordingProcessingState::recorded,
    RecordingProcessingState::transcribing, RecordingProcessingState::transcribed,
    RecordingProcessingState::summarizing, RecordingProcessingState::completed,
    RecordingProcessingState::transcriptionFailed, RecordingProcessingState::summarizationFailed,
};

// 0...7 give their case; every other value (negative ones included) gives nothing.
constexpr std::optional<RecordingProcessingState> recordingProcessingStateFromRaw(qint16 raw)
{
    if (raw < 0 || raw > 7)
        return std::nullopt;
    return static_cast<RecordingProcessingState>(raw);
}

constexpr qint16 rawValue(RecordingProcessingState state)
{
    return static_cast<qint16>(state);
}

} // namespace velquin
