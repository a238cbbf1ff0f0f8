#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace velquin {

// Single-producer, single-consumer ring of 16 kHz mono samples between a capture callback (the
// writer) and the mixer (the reader). Neither side locks, allocates or logs, so the writer can run
// on a real-time thread.
//
// When the reader falls more than `capacity` samples behind, the oldest unread samples are lost,
// never the newest: the writer keeps writing over them and the reader notices the overrun when it
// next reads, skips to the newest `capacity` samples and counts what it skipped in `dropped()`.
// Samples the writer overwrites while the reader is copying them are detected (the writer announces
// its range before it touches the slots) and counted as dropped instead of being delivered torn.
class AudioRingBuffer
{
public:
    static constexpr int kDefaultCapacity = 32768; // 2.048 s at 16 kHz

    // `capacity` must be a power of two.
    explicit AudioRingBuffer(int capacity = kDefaultCapacity);
    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    int capacity() const { return m_capacity; }

    // Writer side. Appends `count` samples; the newest `capacity` of them survive an overrun.
    void write(const float* samples, int count) noexcept;

    // Reader side. Fills exactly `count` samples: what is available first, then zeros.
    // Returns how many real samples were delivered.
    int read(float* destination, int count) noexcept;

    // Unread samples (at most `capacity`). Safe from either side.
    int available() const noexcept;

    // Samples lost to overrun since creation or the last reset, including an overrun the reader
    // has not noticed yet.
    std::uint64_t dropped() const noexcept;

    // Empties the ring and clears the drop count. Only while neither side is running (a source
    // resets its ring after it stopped, and the mixer stops before the sources).
    void reset() noexcept;

private:
    const int m_capacity;
    const std::uint64_t m_mask;
    std::unique_ptr<std::atomic<float>[]> m_storage;
    // Everything below `m_reserved` may be in the slots or being written into them;
    // everything below `m_written` is complete.
    alignas(64) std::atomic<std::uint64_t> m_reserved { 0 };
    alignas(64) std::atomic<std::uint64_t> m_written { 0 };
    alignas(64) std::atomic<std::uint64_t> m_readIndex { 0 };
    std::atomic<std::uint64_t> m_droppedByReader { 0 };
};

} // namespace velquin
