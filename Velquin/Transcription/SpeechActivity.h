#pragma once

#include "Inference/Models/SileroVad.h"
#include "Transcription/DiarizationEngine.h"

#include <cstdint>
#include <stop_token>
#include <vector>

namespace velquin {

namespace inference {
class ThreadPool;
}

struct RecordingSpeech
{
    std::vector<inference::SpeechSpan> spans; // in samples of the recording
    std::int64_t samples = 0; // the recording's length
};

// The speech stretches of a recording read piece by piece through `audio` (about half a minute at
// a time, so a recording of any length is never held whole), the model's state running across the
// pieces exactly as over the whole. Ends with CancellationError between pieces once `stop` is
// requested, and with the reader's error when the file turns out to be damaged.
RecordingSpeech detectSpeech(const inference::SileroVad& model, DiarizationAudio& audio, std::stop_token stop,
    inference::ThreadPool* pool = nullptr, const inference::VoiceActivitySettings& settings = {});

} // namespace velquin
