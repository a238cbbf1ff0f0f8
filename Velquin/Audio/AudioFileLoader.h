#pragma once

#include "Audio/AudioFileError.h"

#include <QString>

#include <vector>

namespace velquin {

// Loads any audio file as 16 kHz mono float samples: Velquin's own CAF files through its own
// reader (exact, priming trimmed), everything else through FFmpeg, resampled with soxr.
class AudioFileLoader
{
public:
    static constexpr int kSampleRate = 16000;

    // How several channels become one.
    enum class ChannelMix {
        Average,
        Sum,
    };

    // Throws AudioFileError (Kind::noAudioTrack for a file without audio).
    static std::vector<float> load(const QString& path, ChannelMix mix = ChannelMix::Average);

    // Resamples mono float audio from `fromRate` to `toRate` with soxr's high quality.
    static std::vector<float> resample(const std::vector<float>& samples, double fromRate, double toRate);
};

} // namespace velquin
