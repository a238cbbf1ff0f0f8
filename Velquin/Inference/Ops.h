#pragma once

#include "Inference/Kernels/Kernels.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace velquin::inference {

class ThreadPool;

// out = x / sqrt(mean(x^2) + eps) * weight (no weight: no scale); out may be x.
void rmsNorm(const float* x, const float* weight, int n, float eps, float* out);
// gate = silu(gate) * up
void siluMul(float* gate, const float* up, int n);
// gate = gelu_tanh(gate) * up
void geluTanhMul(float* gate, const float* up, int n);
void softmax(float* x, int n);

// Rotary position embedding in the "rotate half" layout: element i pairs with i + dim/2, rotated by
// position * theta^(-2i/dim). With `rotatedPairs` below dim/2 only the first pairs turn (their
// frequencies still measured against the whole head) and the others carry no position.
class Rope
{
public:
    Rope(int headDim, double theta, int rotatedPairs = -1);
    // Rotates `heads` consecutive vectors of headDim floats for one position.
    void apply(float* v, int heads, int position) const;

private:
    int m_dim;
    std::vector<float> m_invFreq;
};

// The key-value cache of a decoder, in half precision. It holds at most `capacity` positions; past
// that, the first `keep` positions stay and the oldest of the others give way (a rotating cache).
// Each query sees the kept positions and the latest capacity - keep positions up to itself, or
// only the latest `window` positions (itself included) when a window is given: a sliding-window
// layer's cache, which keeps nothing at the start and may hold a little more than its window so a
// sequence trimmed back a little still finds every position its window needs.
class KVCache
{
public:
    static constexpr int kKeep = 4;

    KVCache(int layers, int kvHeads, int headDim, int capacity, int keep = kKeep, int window = 0);

    int capacity() const { return m_capacity; }
    int keep() const { return m_keep; }
    int length() const { return m_length; } // positions seen so far
    int kvHeads() const { return m_kvHeads; }
    int headDim() const { return m_headDim; }
    int slotFor(int position) const;
    bool visible(int keyPosition, int queryPosition) const;
    const std::vector<int>& slotPositions() const { return m_slotPosition; }

    uint16_t* keys(int layer, int slot) { return m_keys.get() + offset(layer, slot); }
    uint16_t* values(int layer, int slot) { return m_values.get() + offset(layer, slot); }
    const uint16_t* keys(int layer, int slot) const { return m_keys.get() + offset(layer, slot); }
    const uint16_t* values(int layer, int slot) const { return m_values.get() + offset(layer, slot); }

    // Copies a chunk's keys and values ([count][kvHeads][headDim], positions length()..) into the
    // slots of one layer; `commit` then makes them part of the sequence for every layer.
    void store(int layer, const uint16_t* keys, const uint16_t* values, int count);
    void commit(int count);
    void reset();
    // Drops every position from `length` on. Positions that already gave way stay gone.
    void trim(int length);

    size_t allocatedBytes() const { return 2 * size_t(m_layers) * size_t(m_capacity) * rowElements() * 2; }
    size_t usedBytes() const;

private:
    size_t rowElements() const { return size_t(m_kvHeads) * size_t(m_headDim); }
    size_t offset(int layer, int slot) const
    {
        return (size_t(layer) * size_t(m_capacity) + size_t(slot)) * rowElements();
    }

    int m_layers, m_kvHeads, m_headDim, m_capacity, m_keep;
    int m_span; // positions before a query (itself included) that it may see, past the kept ones
    int m_length = 0;
    std::vector<int> m_slotPosition; // -1: empty
    // Uninitialised on purpose: pages become resident only as the sequence reaches them.
    std::unique_ptr<uint16_t[]> m_keys, m_values;
};

// Grouped-query attention of one layer for a chunk of `count` queries ([count][heads][headDim], the
// chunk starting at the cache's length()): each query attends to the cached positions it may see
// and to the chunk's own keys/values ([count][kvHeads][headDim], half precision) up to itself.
// out: [count][heads][headDim]. scratch: per worker, the scores of one key-value head's queries.
struct AttentionScratch
{
    AttentionScratch(int workers, int capacity, int chunk, int queriesPerKeyValueHead)
        : perWorker((size_t(capacity) + size_t(chunk) + 16) * size_t(queriesPerKeyValueHead))
        , data(perWorker * size_t(workers))
    {
    }
    size_t perWorker;
    std::vector<float> data;
};
void attention(const KernelSet& kernels, ThreadPool& pool, const KVCache& cache, int layer, const float* q,
    const uint16_t* chunkKeys, const uint16_t* chunkValues, int count, int heads, float scale, float* out,
    AttentionScratch& scratch);

} // namespace velquin::inference
