#include "Inference/Models/WhisperChunking.h"

#include <algorithm>
#include <cmath>

namespace velquin::inference {

namespace {

std::vector<float> frameLevels(std::span<const float> samples, int64_t frameLength)
{
    const int64_t frames = (int64_t(samples.size()) + frameLength - 1) / frameLength;
    std::vector<float> levels(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) {
        const int64_t from = f * frameLength;
        const int64_t to = std::min<int64_t>(from + frameLength, int64_t(samples.size()));
        double energy = 0;
        for (int64_t i = from; i < to; ++i)
            energy += double(samples[size_t(i)]) * samples[size_t(i)];
        energy /= double(std::max<int64_t>(to - from, 1));
        levels[size_t(f)] = float(10.0 * std::log10(std::max(energy, 1e-10)));
    }
    return levels;
}

int64_t frameLengthOf(const SpeechWindowSettings& s)
{
    return std::max<int64_t>(1, int64_t(std::lround(double(s.frameSeconds) * s.sampleRate)));
}

} // namespace

std::vector<bool> detectSpeechFrames(std::span<const float> samples, const SpeechWindowSettings& settings)
{
    const int64_t frameLength = frameLengthOf(settings);
    const std::vector<float> levels = frameLevels(samples, frameLength);
    std::vector<bool> speech(levels.size(), false);
    if (levels.empty())
        return speech;

    // The quiet level: the second percentile of the frame levels, so that a recording with a
    // pause every twenty seconds or so still finds it.
    std::vector<float> sorted = levels;
    const size_t at = sorted.size() / 50;
    std::nth_element(sorted.begin(), sorted.begin() + long(at), sorted.end());
    const float floor = sorted[at];
    const float enter = std::max(floor + settings.enterAboveFloorDb, settings.minimumSpeechDb);
    const float exit = enter - settings.exitBelowEnterDb;
    const int hold = int(std::lround(settings.hangoverSeconds / settings.frameSeconds));

    bool inSpeech = false;
    int quietFrames = 0;
    for (size_t f = 0; f < levels.size(); ++f) {
        if (!inSpeech) {
            inSpeech = levels[f] >= enter;
            quietFrames = 0;
        } else if (levels[f] < exit) {
            if (++quietFrames > hold)
                inSpeech = false;
        } else {
            quietFrames = 0;
        }
        speech[f] = inSpeech;
    }
    return speech;
}

std::vector<SpeechWindow> splitAtPauses(std::span<const float> samples, const SpeechWindowSettings& settings)
{
    return splitAtPauses(samples, detectSpeechFrames(samples, settings), settings);
}

std::vector<bool> speechFramesOf(std::span<const SpeechSpan> spans, int64_t totalSamples, int64_t frameLength)
{
    const int64_t frames = (totalSamples + frameLength - 1) / frameLength;
    std::vector<bool> speech(size_t(std::max<int64_t>(frames, 0)), false);
    for (const SpeechSpan& span : spans) {
        const int64_t from = std::clamp<int64_t>(span.start / frameLength, 0, frames);
        const int64_t to = std::clamp<int64_t>((span.end + frameLength - 1) / frameLength, from, frames);
        std::fill(speech.begin() + from, speech.begin() + to, true);
    }
    return speech;
}

std::vector<SpeechWindow> splitAtPauses(std::span<const float> samples, const std::vector<bool>& speechFrames,
    const SpeechWindowSettings& settings)
{
    std::vector<SpeechWindow> windows;
    const int64_t total = int64_t(samples.size());
    if (total == 0)
        return windows;
    const int64_t frameLength = frameLengthOf(settings);
    const std::vector<float> levels = frameLevels(samples, frameLength);
    // A frame the detector gave no answer for counts as speech: it is never skipped unheard.
    std::vector<bool> speech = speechFrames;
    speech.resize(levels.size(), true);
    const int64_t frames = int64_t(speech.size());
    const int64_t maxFrames = std::max<int64_t>(
        1, int64_t(std::floor(double(settings.maxWindowSeconds) * settings.sampleRate)) / frameLength);
    const int64_t minQuiet
        = std::max<int64_t>(1, int64_t(std::lround(settings.minQuietSeconds / settings.frameSeconds)));

    int64_t start = 0; // in frames
    while (start < frames) {
        int64_t end = frames;
        if (frames - start > maxFrames) {
            const int64_t limit = start + maxFrames; // the window may end at this frame boundary
            // The latest pause of a useful length that starts inside the window, cut in its middle
            // (or at the limit when the pause runs past it).
            int64_t cut = -1, longestStart = -1, longestLength = 0;
            for (int64_t f = limit - 1; f > start;) {
                if (speech[size_t(f)]) {
                    --f;
                    continue;
                }
                int64_t runEnd = f + 1, runStart = f;
                while (runStart > start && !speech[size_t(runStart - 1)])
                    --runStart;
                while (runEnd < frames && !speech[size_t(runEnd)])
                    ++runEnd;
                const int64_t length = runEnd - runStart;
                if (length >= minQuiet && cut < 0 && runStart > start) {
                    cut = std::min(runStart + length / 2, limit);
                    break;
                }
                if (runStart > start && length > longestLength) {
                    longestLength = length;
                    longestStart = runStart;
                }
                f = runStart - 1;
            }
            if (cut < 0 && longestLength > 0)
                cut = std::min(longestStart + longestLength / 2, limit);
            if (cut < 0) {
                // Speech all the way through: the quietest frame of the window's last third.
                const int64_t from = std::max(start + 1, limit - maxFrames / 3);
                cut = from;
                for (int64_t f = from; f < limit; ++f)
                    if (levels[size_t(f)] < levels[size_t(cut)])
                        cut = f;
            }
            end = std::max(cut, start + 1);
        }
        SpeechWindow w;
        w.start = start * frameLength;
        w.end = std::min(end * frameLength, total);
        w.hasSpeech = std::any_of(speech.begin() + start, speech.begin() + end, [](bool b) { return b; });
        windows.push_back(w);
        start = end;
    }
    return windows;
}

} // namespace velquin::inference
