#pragma once

#include "Platform/Error.h"

namespace velquin {

// A recording or other audio file that cannot be read.
class AudioFileError : public Error
{
public:
    enum class Kind {
        cannotOpen, // missing, unreadable
        noAudioTrack, // a readable file with no audio in it
        unsupported, // audio we cannot decode
        damaged, // cut short or inconsistent
    };

    AudioFileError(Kind kind, QString description)
        : Error(std::move(description))
        , m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// FFmpeg's text for one of its error codes.
QString ffmpegErrorText(int code);

} // namespace velquin
