#pragma once

#include "Audio/AudioFileError.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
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

// The same samples as AudioFileLoader::load, delivered piece by piece, so that a recording of any
// length can be worked through in little memory.
class AudioFileStream
{
public:
    // Throws AudioFileError.
    explicit AudioFileStream(
        const QString& path, AudioFileLoader::ChannelMix mix = AudioFileLoader::ChannelMix::Average);
    ~AudioFileStream();
    AudioFileStream(const AudioFileStream&) = delete;
    AudioFileStream& operator=(const AudioFileStream&) = delete;

    // Reads up to `maxSamples` 16 kHz mono samples into `out`; returns how many, 0 at the end.
    // Throws AudioFileError when the file turns out to be damaged.
    std::int64_t read(float* out, std::int64_t maxSamples);

    // How many samples read() delivers in all, when the file says so without being decoded (our
    // own CAF files).
    std::optional<std::int64_t> knownLength() const;

    // The length the file announces in its header, in seconds; none when it does not say.
    std::optional<double> durationSeconds() const;

    // How many samples read() delivers in all: knownLength(), else counted by decoding the file.
    static std::int64_t countSamples(const QString& path, AudioFileLoader::ChannelMix mix);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace velquin
