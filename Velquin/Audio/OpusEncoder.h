#pragma once

#include "Platform/Error.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>

namespace velquin {

// Turns a recording into Velquin's final format: Opus, 16 kHz, mono, in a CAF file with a packet
// table (the encoder's look-ahead as priming frames, the padding of the last packet as remainder
// frames), so that our reader gives back exactly the encoded samples.
//
// The source is our own CAF (read as it is, also a partial file) or any other audio file (decoded
// by FFmpeg and converted to 16 kHz mono). The destination is replaced atomically, and only by a
// complete file that has been read back and checked: a failed call leaves whatever was there. The
// source is never touched.
class OpusEncoder
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kFramesPerPacket = 320; // 20 ms
    // From bench_AudioTranscode on an hour of speech, one core: complexity 5 encodes about 400x real
    // time (an hour in 9 s); 6 gives the same stream; 7 and up gain about 3.5 dB waveform SNR but
    // run below 100x (40-50 s for an hour, while the user waits at stop).
    static constexpr int kDefaultComplexity = 5;

    class EncoderError : public Error
    {
    public:
        enum class Kind { readerSetup, writerSetup, writeFailed, noAudioTrack };

        static EncoderError readerSetup(const QString& message)
        {
            return EncoderError(Kind::readerSetup, QStringLiteral("Couldn't read source audio: ") + message);
        }
        static EncoderError writerSetup(const QString& message)
        {
            return EncoderError(Kind::writerSetup, QStringLiteral("Couldn't open Opus writer: ") + message);
        }
        static EncoderError writeFailed(const QString& message)
        {
            return EncoderError(Kind::writeFailed, QStringLiteral("Opus encode failed: ") + message);
        }
        static EncoderError noAudioTrack()
        {
            return EncoderError(Kind::noAudioTrack, QStringLiteral("No audio track in input file."));
        }
        Kind kind() const { return m_kind; }

    private:
        EncoderError(Kind kind, QString description)
            : Error(std::move(description))
            , m_kind(kind)
        {
        }
        Kind m_kind;
    };

    // Runs on a worker thread; throws EncoderError.
    static QCoro::Task<void> encode(QString input, QString output, int bitrate);

    // The same, synchronously. Returns the number of samples encoded, once the new file and its name
    // are on disk; a failure to make the name durable throws writeFailed, so the source is kept.
    static std::int64_t encodeFile(
        const QString& input, const QString& output, int bitrate, int complexity = kDefaultComplexity);
};

} // namespace velquin
