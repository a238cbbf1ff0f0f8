#include "Transcription/SpeechActivity.h"

#include "Transcription/TranscriptionError.h"

#include <algorithm>

namespace velquin {

RecordingSpeech detectSpeech(const inference::SileroVad& model, DiarizationAudio& audio, std::stop_token stop,
    inference::ThreadPool* pool, const inference::VoiceActivitySettings& settings)
{
    using inference::SileroVad;
    constexpr std::int64_t kPiece = 1024 * SileroVad::kWindowSamples; // about 33 s
    RecordingSpeech result;
    inference::SpeechSegmenter segmenter(settings);
    SileroVad::State state;
    // Samples not yet making a whole window wait for the next piece, so the windows fall where
    // they would over the whole recording.
    std::vector<float> buffer(size_t(kPiece) + SileroVad::kWindowSamples);
    size_t held = 0;
    for (;;) {
        if (stop.stop_requested())
            throw CancellationError();
        const std::int64_t count = audio.read(buffer.data() + held, std::int64_t(buffer.size() - held));
        if (count <= 0)
            break;
        result.samples += count;
        held += size_t(count);
        const size_t whole = held / SileroVad::kWindowSamples * SileroVad::kWindowSamples;
        for (float p : model.probabilities(std::span<const float>(buffer.data(), whole), state, pool))
            segmenter.push(p, result.spans);
        std::copy(buffer.begin() + long(whole), buffer.begin() + long(held), buffer.begin());
        held -= whole;
    }
    if (held > 0)
        segmenter.push(model.probabilities(std::span<const float>(buffer.data(), held), state, pool).front(),
            result.spans);
    segmenter.finish(result.samples, result.spans);
    return result;
}

} // namespace velquin
