#pragma once

#include "Inference/Kernels/Kernels.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace velquin::inference {

class ThreadPool;

// out = x / sqrt(mean(x^2) + eps) * weight (no weight: no scale); out may be x.
void rmsNorm(const float* x, const float* weight, int n, float eps, float* out);
// rmsNorm of `rows` consecutive vectors of n floats each.
void rmsNormRows(const float* x, const float* weight, int n, int rows, float eps, float* out);
// gate = silu(gate) * up or gelu_tanh(gate) * up (the kernels' siluMul or geluTanhMul) over a
// prompt's many values, in slices across the pool (each value on its own, so the result does not
// depend on the pool's size).
using GatedActivation = void (*)(float* gate, const float* up, int n);
void gatedActivation(ThreadPool& pool, GatedActivation activation, float* gate, const float* up, size_t n);
void softmax(float* x, int n);

// Rotary position embedding in the "rotate half" layout: element i pairs with i + dim/2, rotated by
// position * theta^(-2i/dim). With `rotatedPairs` below dim/2 only the first pairs turn (their
// frequencies still measured against the whole head) and the others carry no position.
class Rope
{
public:
    Rope(int headDim, double theta, int rotatedPairs = -1);
    // Rotates `heads` consecutive vectors of headDim floats for one position.
    void apply(float* v, int heads, int position) const { apply(v, heads, position, 1); }
    // The same for `count` positions from `first` on, each row of heads * headDim floats.
    void apply(float* rows, int heads, int first, int count) const;
    int headDim() const { return m_dim; }
    // Makes the table hold the angles' cosines and sines for positions [first, first + count):
    // every layer of a forward pass, queries and keys alike, turns the same positions, so they
    // are worked out once per pass. Not safe beside other calls: a caller that turns rows on
    // several threads covers the whole range first, and the threads' calls then only read.
    void cover(int first, int count) const;

private:

    int m_dim;
    std::vector<float> m_invFreq;
    mutable int m_first = 0, m_count = 0;
    mutable std::vector<float> m_cos, m_sin; // [position - m_first][pair]
};

// How a key-value cache holds its keys and values. int8: for each position and key-value head, a
// vector of int8 codes and one scale (symmetric, rounded to nearest, the scale the largest
// magnitude over 127: x ~ scale * code), a quarter of float storage. f16: half-precision values
// (scale 1), for models whose attention scores take no scale, where 8-bit keys move the scores too
// far.
enum class KVPrecision { int8, f16 };

inline size_t kvElementBytes(KVPrecision precision)
{
    return precision == KVPrecision::f16 ? 2 : 1;
}

// Keys and values of a run of positions as the key-value cache holds them.
struct KVRows
{
    KVRows(int rows, int kvHeads, int headDim, KVPrecision precision = KVPrecision::int8);

    // Rounds `count` positions of keys and values ([count][kvHeads][headDim] floats).
    void assign(const KernelSet& kernels, const float* keyRows, const float* valueRows, int count)
    {
        assign(kernels, keyRows, valueRows, 0, count);
    }
    // Only positions [from, to) of them (a slice of the work; the others stay as they are).
    void assign(const KernelSet& kernels, const float* keyRows, const float* valueRows, int from, int to);
    static size_t bytesFor(int rows, int kvHeads, int headDim, KVPrecision precision = KVPrecision::int8)
    {
        return 2 * size_t(rows) * size_t(kvHeads) * (size_t(headDim) * kvElementBytes(precision) + sizeof(float));
    }
    size_t bytes() const { return keys.size() * 2 + (keyScales.size() + valueScales.size()) * sizeof(float); }
    // Bytes of one head's vector.
    size_t vectorBytes() const { return size_t(headDim) * kvElementBytes(precision); }
    // Head vector `i` ([rows][kvHeads] order) of the keys or values.
    const int8_t* key(size_t i) const { return keys.data() + i * vectorBytes(); }
    const int8_t* value(size_t i) const { return values.data() + i * vectorBytes(); }

    int kvHeads, headDim;
    KVPrecision precision;
    std::vector<int8_t> keys, values; // [rows][kvHeads][headDim] codes or half-precision values
    std::vector<float> keyScales, valueScales; // [rows][kvHeads]
};

// The key-value cache of a decoder, rounded as KVRows describes. It holds at most
// `capacity` positions; past that, the first `keep` positions stay and the oldest of the others
// give way (a rotating cache). Each query sees the kept positions and the latest capacity - keep
// positions up to itself, or only the latest `window` positions (itself included) when a window is
// given: a sliding-window layer's cache, which keeps nothing at the start and may hold a little
// more than its window so a sequence trimmed back a little still finds every position its window
// needs.
class KVCache
{
public:
    static constexpr int kKeep = 4;

    KVCache(int layers, int kvHeads, int headDim, int capacity, int keep = kKeep, int window = 0,
        KVPrecision precision = KVPrecision::int8);

    // What a cache of this shape allocates.
    static size_t bytesFor(
        int layers, int kvHeads, int headDim, int capacity, KVPrecision precision = KVPrecision::int8)
    {
        return size_t(layers) * KVRows::bytesFor(capacity, kvHeads, headDim, precision);
    }

    int capacity() const { return m_capacity; }
    int keep() const { return m_keep; }
    int length() const { return m_length; } // positions seen so far
    int kvHeads() const { return m_kvHeads; }
    int headDim() const { return m_headDim; }
    KVPrecision precision() const { return m_precision; }
    int slotFor(int position) const;
    bool visible(int keyPosition, int queryPosition) const;
    const std::vector<int>& slotPositions() const { return m_slotPosition; }

    // One key-value head's codes at a slot of a layer (headDim of them, as KVRows holds them) and its
    // scale. The cache is kept by head: the slots of one head follow each other, so that decoding
    // streams a head's keys (and then its values) in order, however long the sequence.
    const int8_t* keys(int layer, int head, int slot) const
    {
        return m_keys.get() + offset(layer, head, slot) * vectorBytes();
    }
    const int8_t* values(int layer, int head, int slot) const
    {
        return m_values.get() + offset(layer, head, slot) * vectorBytes();
    }
    const float* keyScales(int layer, int head, int slot) const { return m_keyScales.get() + offset(layer, head, slot); }
    const float* valueScales(int layer, int head, int slot) const
    {
        return m_valueScales.get() + offset(layer, head, slot);
    }

    // Copies a chunk's rounded keys and values (positions length()..) into the slots of one layer;
    // `commit` then makes them part of the sequence for every layer.
    void store(int layer, const KVRows& rows, int count);
    void commit(int count);
    // Makes the sequence `length` positions long by repeating the last position's keys and values
    // in every layer (at least one position must be there): a full cache, every page of it
    // touched, for measuring memory and speed without reading a prompt that long.
    void repeatLastTo(int length);
    void reset();
    // Drops every position from `length` on. Positions that already gave way stay gone.
    void trim(int length);

    size_t allocatedBytes() const { return bytesFor(m_layers, m_kvHeads, m_headDim, m_capacity, m_precision); }
    size_t usedBytes() const;

private:
    // Index of a head's slot in a layer, in units of one head's vector.
    size_t offset(int layer, int head, int slot) const
    {
        return (size_t(layer) * size_t(m_kvHeads) + size_t(head)) * size_t(m_capacity) + size_t(slot);
    }

    size_t vectorBytes() const { return size_t(m_headDim) * kvElementBytes(m_precision); }

    int m_layers, m_kvHeads, m_headDim, m_capacity, m_keep;
    KVPrecision m_precision;
    int m_span; // positions before a query (itself included) that it may see, past the kept ones
    int m_length = 0;
    std::vector<int> m_slotPosition; // -1: empty
    // Uninitialised on purpose: pages become resident only as the sequence reaches them.
    std::unique_ptr<int8_t[]> m_keys, m_values;
    std::unique_ptr<float[]> m_keyScales, m_valueScales;
};

// Grouped-query attention of one layer for a chunk of `count` queries ([count][heads][headDim], the
// chunk starting at the cache's length()): each query attends to the cached positions it may see
// and to the chunk's own keys/values (rounded as the cache holds them) up to itself.
// out: [count][heads][headDim]. scratch: per worker, the scores of one key-value head's queries
// for a block of up to kQueryBlock queries.
struct AttentionScratch
{
    static constexpr int kQueryBlock = 8;
    AttentionScratch(int workers, int capacity, int chunk, int queriesPerKeyValueHead, int headDim)
        : scoreStride(size_t(capacity) + size_t(chunk) + 16)
        , perWorker(floatsPerWorker(capacity, chunk, queriesPerKeyValueHead, headDim))
        , data(perWorker * size_t(workers))
    {
    }
    // Keys or values turned to floats at a time when a task has many query vectors.
    static constexpr int kKeyTile = 128;
    // Queries per task of a prompt, whose query vectors meet each tile of keys and values as
    // matrix products.
    static constexpr int kPromptBlock = 32;
    // Scores of each query vector; a tile of keys or values as floats; the query vectors and
    // their outputs gathered. A prompt's task holds a tile of keys and one of values as floats,
    // its query vectors and outputs, the scores of one tile and each vector's running largest
    // score and sum of weights.
    static size_t floatsPerWorker(int capacity, int chunk, int queriesPerKeyValueHead, int headDim)
    {
        const size_t vectors = size_t(queriesPerKeyValueHead) * size_t(kQueryBlock);
        const size_t few = (size_t(capacity) + size_t(chunk) + 16) * vectors + (size_t(kKeyTile) + 2 * vectors) * size_t(headDim);
        const size_t many = size_t(queriesPerKeyValueHead) * size_t(kPromptBlock);
        const size_t prompt = (2 * size_t(kKeyTile) + 2 * many) * size_t(headDim) + many * size_t(kKeyTile + 2) + 16;
        return std::max(few, prompt);
    }
    size_t scoreStride;
    size_t perWorker;
    std::vector<float> data;
    // One token over a long cache: what each run of slots found, joined after the runs (grows to
    // the longest cache seen).
    std::vector<float> runs;
    // One token over a long 8-bit cache: its query heads rounded to 16-bit codes, and each head's
    // step times the score's scale.
    std::vector<int16_t> queryCodes;
    std::vector<float> queryFactors;
};
void attention(const KernelSet& kernels, ThreadPool& pool, const KVCache& cache, int layer, const float* q,
    const KVRows& chunk, int count, int heads, float scale, float* out, AttentionScratch& scratch);

} // namespace velquin::inference
