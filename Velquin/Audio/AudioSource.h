#pragma once

#include "Audio/AudioRingBuffer.h"

#include <QString>

namespace velquin {

// What the mixer sees of a capture source: its name ("system" for the system audio, "mic" for the
// microphone; echo cancellation is keyed on these two) and the ring it writes its 16 kHz mono
// samples into. The source is the ring's only writer, the mixer its only reader.
class AudioSource
{
public:
    virtual ~AudioSource() = default;
    virtual QString name() const = 0;
    virtual AudioRingBuffer& ringBuffer() = 0;
};

} // namespace velquin
