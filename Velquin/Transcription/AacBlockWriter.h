#pragma once

#include <QString>

#include <memory>
#include <span>

namespace velquin {

// Writes mono float samples as AAC-LC in an MPEG-4 file (.m4a) through FFmpeg's own encoder, piece
// by piece: the cloud upload blocks (16 kHz, 32 kbit/s). Throws AudioFileError when the file cannot
// be opened, encoded or written.
class AacBlockWriter
{
public:
    AacBlockWriter(const QString& path, int sampleRate, int bitRate);
    ~AacBlockWriter();
    AacBlockWriter(const AacBlockWriter&) = delete;
    AacBlockWriter& operator=(const AacBlockWriter&) = delete;

    void write(std::span<const float> samples);
    // Encodes what is left and closes the file; it is complete once this returns.
    void finish();

    // Encodes all of `samples` into a new file at `path`.
    static void writeFile(const QString& path, std::span<const float> samples, int sampleRate, int bitRate);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace velquin
