#pragma once

namespace velquin {

// Receives the mixer's blocks on its tick thread. `samples` is valid only during the call; a
// consumer that keeps them copies them. A consumer must not block.
class AudioStreamConsumer
{
public:
    virtual ~AudioStreamConsumer() = default;
    virtual void consume(const float* samples, int count) = 0;
};

} // namespace velquin
