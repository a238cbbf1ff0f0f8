#include "Audio/AudioRingBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace velquin {

static_assert(std::atomic<float>::is_always_lock_free, "the capture path must not lock");
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the capture path must not lock");

AudioRingBuffer::AudioRingBuffer(int capacity)
    : m_capacity(capacity)
    , m_mask(static_cast<std::uint64_t>(capacity) - 1)
    , m_storage(new std::atomic<float>[static_cast<size_t>(capacity)])
{
    assert(capacity > 0 && (capacity & (capacity - 1)) == 0);
    for (int i = 0; i < capacity; ++i)
        m_storage[i].store(0.0f, std::memory_order_relaxed);
}

void AudioRingBuffer::write(const float* samples, int count) noexcept
{
    if (count <= 0 || samples == nullptr)
        return;
    const std::uint64_t start = m_written.load(std::memory_order_relaxed);
    const std::uint64_t end = start + static_cast<std::uint64_t>(count);
    // Of a write longer than the ring only the newest `capacity` samples can survive.
    const int skip = std::max(0, count - m_capacity);

    // Announce the range first: a reader that sees any of the new slot values below is then
    // guaranteed to see this announcement after its acquire fence, and discards what it copied.
    m_reserved.store(end, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int i = skip; i < count; ++i)
        m_storage[(start + static_cast<std::uint64_t>(i)) & m_mask].store(
            samples[i], std::memory_order_relaxed);
    m_written.store(end, std::memory_order_release);
}

int AudioRingBuffer::read(float* destination, int count) noexcept
{
    if (count <= 0 || destination == nullptr)
        return 0;
    const std::uint64_t capacity = static_cast<std::uint64_t>(m_capacity);
    std::uint64_t readIndex = m_readIndex.load(std::memory_order_relaxed);
    int filled = 0;

    // Two passes at most: a pass that loses samples to a racing overrun leaves room that the
    // second pass fills from the newest data.
    for (int pass = 0; pass < 2 && filled < count; ++pass) {
        const std::uint64_t written = m_written.load(std::memory_order_acquire);
        if (written - readIndex > capacity) {
            m_droppedByReader.fetch_add(written - capacity - readIndex, std::memory_order_relaxed);
            readIndex = written - capacity;
        }
        const int n = static_cast<int>(
            std::min<std::uint64_t>(written - readIndex, static_cast<std::uint64_t>(count - filled)));
        if (n == 0)
            break;
        float* out = destination + filled;
        for (int j = 0; j < n; ++j)
            out[j] = m_storage[(readIndex + static_cast<std::uint64_t>(j)) & m_mask].load(
                std::memory_order_relaxed);

        std::atomic_thread_fence(std::memory_order_acquire);
        const std::uint64_t reserved = m_reserved.load(std::memory_order_relaxed);
        // Slots of samples below `reserved - capacity` may have been overwritten while we copied.
        const std::uint64_t firstIntact = reserved > capacity ? reserved - capacity : 0;
        int lost = 0;
        if (firstIntact > readIndex)
            lost = static_cast<int>(
                std::min<std::uint64_t>(firstIntact - readIndex, static_cast<std::uint64_t>(n)));
        if (lost > 0) {
            std::memmove(out, out + lost, sizeof(float) * static_cast<size_t>(n - lost));
            m_droppedByReader.fetch_add(static_cast<std::uint64_t>(lost), std::memory_order_relaxed);
        }
        filled += n - lost;
        readIndex += static_cast<std::uint64_t>(n);
        if (lost == 0)
            break;
    }
    std::fill(destination + filled, destination + count, 0.0f);
    m_readIndex.store(readIndex, std::memory_order_release);
    return filled;
}

int AudioRingBuffer::available() const noexcept
{
    const std::uint64_t readIndex = m_readIndex.load(std::memory_order_acquire);
    const std::uint64_t written = m_written.load(std::memory_order_acquire);
    return static_cast<int>(
        std::min<std::uint64_t>(written - readIndex, static_cast<std::uint64_t>(m_capacity)));
}

std::uint64_t AudioRingBuffer::dropped() const noexcept
{
    const std::uint64_t readIndex = m_readIndex.load(std::memory_order_acquire);
    const std::uint64_t written = m_written.load(std::memory_order_acquire);
    const std::uint64_t capacity = static_cast<std::uint64_t>(m_capacity);
    const std::uint64_t pending = written - readIndex > capacity ? written - readIndex - capacity : 0;
    return m_droppedByReader.load(std::memory_order_relaxed) + pending;
}

void AudioRingBuffer::reset() noexcept
{
    m_reserved.store(0, std::memory_order_relaxed);
    m_written.store(0, std::memory_order_relaxed);
    m_readIndex.store(0, std::memory_order_relaxed);
    m_droppedByReader.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace velquin
