#pragma once

// Stand-ins for the speaker networks, for pipeline and engine tests: each voice is a tone of its
// own; the segmentation hears which tones sound in each frame (numbering them in an order of its
// own per chunk, as the real network numbers its local speakers), the embedding says which tone
// the speech is.

#include "Transcription/SpeakerPipeline.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <vector>

namespace velquin::test {

constexpr int kToneRate = 16000;
inline const double kVoices[] = { 300.0, 700.0, 1100.0 }; // each voice a tone of its own

// Strength of one frequency in a stretch of samples (Goertzel).
inline double strength(std::span<const float> x, double hz)
{
    const double w = 2 * M_PI * hz / kToneRate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / double(std::max<size_t>(x.size(), 1));
}

// The stand-in networks: the segmentation hears which tones sound in each frame and numbers them
// in an order of its own per chunk; the embedding says which tone the speech is.
inline SpeakerPipelineParts standIns()
{
    SpeakerPipelineParts parts;
    parts.segment = [](std::span<const float> chunk) {
        std::vector<std::uint8_t> frames;
        std::mt19937 rng(unsigned(chunk.size()) + unsigned(std::lround(chunk[0] * 1e6)));
        int order[3] = { 0, 1, 2 };
        std::shuffle(order, order + 3, rng);
        for (size_t at = 0; at + 991 <= chunk.size(); at += 270) {
            std::uint8_t bits = 0;
            for (int v = 0; v < 3; ++v)
                if (strength(chunk.subspan(at, 991), kVoices[v]) > 0.05)
                    bits |= std::uint8_t(1u << order[v]);
            frames.push_back(bits);
        }
        return frames;
    };
    parts.embed = [](std::span<const float> speech) {
        std::vector<float> e(8, 0.01f);
        int best = 0;
        for (int v = 1; v < 3; ++v)
            if (strength(speech, kVoices[v]) > strength(speech, kVoices[best]))
                best = v;
        e[size_t(best)] = 1.0f;
        return e;
    };
    return parts;
}

struct Turn
{
    int voice;
    double from, to;
};

inline std::vector<float> meeting(const std::vector<Turn>& turns, double seconds)
{
    std::vector<float> audio(size_t(seconds * kToneRate), 0.0f);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    for (float& s : audio)
        s = noise(rng);
    for (const Turn& t : turns)
        for (size_t i = size_t(t.from * kToneRate); i < size_t(t.to * kToneRate) && i < audio.size(); ++i)
            audio[i] += 0.3f * float(std::sin(2 * M_PI * kVoices[t.voice] * double(i) / kToneRate));
    return audio;
}

} // namespace velquin::test
