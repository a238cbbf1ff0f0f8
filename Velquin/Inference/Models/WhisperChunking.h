#pragma once

#include "Inference/Models/SileroVad.h"

#include <cstdint>
#include <span>
#include <vector>

namespace velquin::inference {

// A stretch of the recording, in samples, that is decoded as one window.
struct SpeechWindow
{
    int64_t start = 0;
    int64_t end = 0;
    bool hasSpeech = false; // false: nothing in it rose above the quiet level
};

struct SpeechWindowSettings
{
    int sampleRate = 16000;
    float maxWindowSeconds = 30.0f;
    float frameSeconds = 0.02f;
    float minQuietSeconds = 0.3f; // a pause this long is a good place to cut
    float hangoverSeconds = 0.2f; // speech is held this long after the level drops
    float enterAboveFloorDb = 12.0f; // speech starts this far above the quiet level...
    float exitBelowEnterDb = 6.0f; // ...and ends this far below where it started
    float minimumSpeechDb = -50.0f; // nothing quieter than this (dBFS) is speech
};

// Cuts audio into consecutive windows of at most the maximum length, each ending in the middle of
// a pause where there is one. Speech is told from quiet by frame energy against the recording's
// own quiet level, with hysteresis and a short hold so a word's quiet consonants stay speech.
// The windows cover the audio without gaps or overlaps.
std::vector<SpeechWindow> splitAtPauses(
    std::span<const float> samples, const SpeechWindowSettings& settings = {});

// The same cut with speech told by another detector: `speechFrames` holds one flag per frame of
// `settings.frameSeconds` (frames it does not reach count as speech).
std::vector<SpeechWindow> splitAtPauses(std::span<const float> samples, const std::vector<bool>& speechFrames,
    const SpeechWindowSettings& settings);

// One flag per frame of `frameLength` samples over `totalSamples`: true where a frame touches a span.
std::vector<bool> speechFramesOf(
    std::span<const SpeechSpan> spans, int64_t totalSamples, int64_t frameLength);

// Per frame: true where the detector hears speech.
std::vector<bool> detectSpeechFrames(
    std::span<const float> samples, const SpeechWindowSettings& settings = {});

} // namespace velquin::inference
