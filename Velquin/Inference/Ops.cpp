#include "Inference/Ops.h"

#include "Inference/Blas.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/WhisperKernels.h"
#include "Inference/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velquin::inference {

void rmsNorm(const float* x, const float* weight, int n, float eps, float* out)
{
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += double(x[i]) * double(x[i]);
    const float inv = float(1.0 / std::sqrt(sum / n + double(eps)));
    if (!weight) {
        for (int i = 0; i < n; ++i)
            out[i] = x[i] * inv;
        return;
    }
    for (int i = 0; i < n; ++i)
        out[i] = x[i] * inv * weight[i];
}

void rmsNormRows(const float* x, const float* weight, int n, int rows, float eps, float* out)
{
    for (int r = 0; r < rows; ++r)
        rmsNorm(x + size_t(r) * size_t(n), weight, n, eps, out + size_t(r) * size_t(n));
}

void gatedActivation(ThreadPool& pool, GatedActivation activation, float* gate, const float* up, size_t n)
{
    constexpr size_t kSlice = 8192;
    const int slices = int((n + kSlice - 1) / kSlice);
    pool.parallelFor(slices, [&](int s, int) {
        const size_t from = size_t(s) * kSlice;
        activation(gate + from, up + from, int(std::min(kSlice, n - from)));
    });
}

void softmax(float* x, int n)
{
    float max = -INFINITY;
    for (int i = 0; i < n; ++i)
        max = std::max(max, x[i]);
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - max);
        sum += x[i];
    }
    const float inv = 1.0f / sum;
    for (int i = 0; i < n; ++i)
        x[i] *= inv;
}

Rope::Rope(int headDim, double theta, int rotatedPairs)
    : m_dim(headDim)
    , m_invFreq(size_t(headDim / 2), 0.0f)
{
    const int pairs = rotatedPairs < 0 ? headDim / 2 : std::min(rotatedPairs, headDim / 2);
    for (int i = 0; i < pairs; ++i)
        m_invFreq[size_t(i)] = 1.0f / std::pow(float(theta), float(2 * i) / float(headDim));
}

void Rope::cover(int first, int count) const
{
    if (first >= m_first && first + count <= m_first + m_count)
        return;
    const int half = m_dim / 2;
    m_first = first;
    m_count = count;
    m_cos.resize(size_t(count) * size_t(half));
    m_sin.resize(m_cos.size());
    for (int t = 0; t < count; ++t) {
        for (int i = 0; i < half; ++i) {
            const float angle = float(first + t) * m_invFreq[size_t(i)];
            m_cos[size_t(t) * size_t(half) + size_t(i)] = std::cos(angle);
            m_sin[size_t(t) * size_t(half) + size_t(i)] = std::sin(angle);
        }
    }
}

void Rope::apply(float* rows, int heads, int first, int count) const
{
    cover(first, count);
    const int half = m_dim / 2;
    for (int t = 0; t < count; ++t) {
        float* v = rows + size_t(t) * size_t(heads) * size_t(m_dim);
        const float* cosines = m_cos.data() + size_t(first + t - m_first) * size_t(half);
        const float* sines = m_sin.data() + size_t(first + t - m_first) * size_t(half);
        for (int h = 0; h < heads; ++h) {
            float* x = v + size_t(h) * size_t(m_dim);
            for (int i = 0; i < half; ++i) {
                const float a = x[i], b = x[i + half];
                x[i] = a * cosines[i] - b * sines[i];
                x[i + half] = b * cosines[i] + a * sines[i];
            }
        }
    }
}

KVRows::KVRows(int rows, int kvHeads, int headDim, KVPrecision precision)
    : kvHeads(kvHeads)
    , headDim(headDim)
    , precision(precision)
    , keys(size_t(rows) * size_t(kvHeads) * size_t(headDim) * kvElementBytes(precision))
    , values(keys.size())
    , keyScales(size_t(rows) * size_t(kvHeads))
    , valueScales(keyScales.size())
{
}

void KVRows::assign(const KernelSet& kernels, const float* keyRows, const float* valueRows, int from, int to)
{
    const size_t first = size_t(from) * size_t(kvHeads);
    const size_t vectors = size_t(to) * size_t(kvHeads);
    if (precision == KVPrecision::f16) {
        const size_t at = first * size_t(headDim);
        const int n = int((vectors - first) * size_t(headDim));
        kernels.toF16(keyRows + at, reinterpret_cast<uint16_t*>(keys.data()) + at, n);
        kernels.toF16(valueRows + at, reinterpret_cast<uint16_t*>(values.data()) + at, n);
        std::fill(keyScales.begin() + ptrdiff_t(first), keyScales.begin() + ptrdiff_t(vectors), 1.0f);
        std::fill(valueScales.begin() + ptrdiff_t(first), valueScales.begin() + ptrdiff_t(vectors), 1.0f);
        return;
    }
    for (size_t i = first; i < vectors; ++i) {
        const size_t at = i * size_t(headDim);
        keyScales[i] = kernels.roundToI8(keyRows + at, headDim, keys.data() + at);
        valueScales[i] = kernels.roundToI8(valueRows + at, headDim, values.data() + at);
    }
}

KVCache::KVCache(int layers, int kvHeads, int headDim, int capacity, int keep, int window, KVPrecision precision)
    : m_layers(layers)
    , m_kvHeads(kvHeads)
    , m_headDim(headDim)
    , m_capacity(std::max(capacity, 1))
    , m_keep(std::clamp(keep, 0, std::max(capacity - 1, 0)))
    , m_precision(precision)
    , m_span(window > 0 ? std::min(window, m_capacity - m_keep) : m_capacity - m_keep)
    , m_slotPosition(size_t(m_capacity), -1)
    , m_keys(new int8_t[offset(layers, 0, 0) * vectorBytes()])
    , m_values(new int8_t[offset(layers, 0, 0) * vectorBytes()])
    , m_keyScales(new float[offset(layers, 0, 0)])
    , m_valueScales(new float[offset(layers, 0, 0)])
{
}

int KVCache::slotFor(int position) const
{
    if (position < m_capacity)
        return position;
    return m_keep + (position - m_keep) % (m_capacity - m_keep);
}

bool KVCache::visible(int keyPosition, int queryPosition) const
{
    return keyPosition <= queryPosition
        && (keyPosition < m_keep || keyPosition > queryPosition - m_span);
}

void KVCache::store(int layer, const KVRows& rows, int count)
{
    if (rows.precision != m_precision || rows.headDim != m_headDim || rows.kvHeads != m_kvHeads)
        throw InferenceError(QStringLiteral("Keys and values of another shape cannot go into this cache"));
    const size_t vector = vectorBytes();
    const size_t heads = size_t(m_kvHeads);
    // Only the last capacity - keep positions of a long chunk can survive it (besides the kept ones).
    for (int i = 0; i < count; ++i) {
        const int slot = slotFor(m_length + i);
        for (int h = 0; h < m_kvHeads; ++h) {
            const size_t at = offset(layer, h, slot);
            const size_t from = size_t(i) * heads + size_t(h);
            std::memcpy(m_keys.get() + at * vector, rows.key(from), vector);
            std::memcpy(m_values.get() + at * vector, rows.value(from), vector);
            m_keyScales[at] = rows.keyScales[from];
            m_valueScales[at] = rows.valueScales[from];
        }
    }
}

void KVCache::commit(int count)
{
    for (int i = 0; i < count; ++i) {
        const int position = m_length + i;
        m_slotPosition[size_t(slotFor(position))] = position;
    }
    m_length += count;
}

void KVCache::repeatLastTo(int length)
{
    if (m_length == 0 || length <= m_length)
        return;
    const int from = slotFor(m_length - 1);
    const size_t one = vectorBytes();
    for (int position = m_length; position < length; ++position) {
        const int to = slotFor(position);
        for (int layer = 0; layer < m_layers && to != from; ++layer) {
            for (int h = 0; h < m_kvHeads; ++h) {
                const size_t a = offset(layer, h, from), b = offset(layer, h, to);
                std::memcpy(m_keys.get() + b * one, m_keys.get() + a * one, one);
                std::memcpy(m_values.get() + b * one, m_values.get() + a * one, one);
                m_keyScales[b] = m_keyScales[a];
                m_valueScales[b] = m_valueScales[a];
            }
        }
        m_slotPosition[size_t(to)] = position;
    }
    m_length = length;
}

void KVCache::reset()
{
    std::fill(m_slotPosition.begin(), m_slotPosition.end(), -1);
    m_length = 0;
}

void KVCache::trim(int length)
{
    length = std::clamp(length, 0, m_length);
    for (int& p : m_slotPosition) {
        if (p >= length)
            p = -1;
    }
    m_length = length;
}

size_t KVCache::usedBytes() const
{
    return bytesFor(m_layers, m_kvHeads, m_headDim, std::min(m_length, m_capacity), m_precision);
}

namespace {

// A cached key or value (one head's vector as `precision` holds it, with its scale) as floats,
// times `factor`.
void expand(const KernelSet& kernels, KVPrecision precision, const int8_t* codes, float factor, float* out, int dim)
{
    if (precision == KVPrecision::int8) {
        std::fill(out, out + dim, 0.0f);
        kernels.axpyI8(factor, codes, out, dim);
        return;
    }
    MatrixView half;
    half.rows = 1;
    half.cols = dim;
    half.dtype = DType::F16;
    half.data = codes;
    kernels.rowsToFloat(half, 0, 1, out);
    if (factor != 1.0f)
        for (int i = 0; i < dim; ++i)
            out[i] *= factor;
}

// The half-precision scores and weighted sums of the same instruction set as `kernels`.
const WhisperKernels& halfKernelsFor(const KernelSet& kernels)
{
    const WhisperKernels* avx2 = whisper_detail::avx2WhisperKernels();
    return avx2 && &kernels != &portableKernels() ? *avx2 : whisper_detail::portableWhisperKernels();
}

// Query vectors per task from which keys and values are turned to floats a tile at a time and
// multiplied as matrices; fewer take them one by one.
constexpr int kTiledRows = 8;

// Attention of `rows` query vectors over the keys `keysFor` visits, a tile of keys and values at a
// time turned to floats: the tile's scores as one matrix product (Q K^T), each vector's weights
// against its largest score so far (earlier sums scaled down when a larger one comes), and the
// values mixed in as a second product (P V); the sums divided by the total weight at the end.
// `area` holds floatsPerWorker's prompt share for `rows` vectors of `dim` floats.
// `seenByAll(p)` says whether every vector sees position p: a tile of such keys (the cached
// ones, mostly) skips the per-vector test and takes its weights in the vector kernels.
template <typename QueryOf, typename OutOf, typename KeysFor, typename Sees, typename SeenByAll>
void attendTiled(const KernelSet& kernels, KVPrecision precision, int rows, int dim, float scale, float* area,
    QueryOf&& queryOf, OutOf&& outOf, KeysFor&& keysFor, Sees&& sees, SeenByAll&& seenByAll)
{
    const WhisperKernels& vectors = halfKernelsFor(kernels);
    constexpr int kTile = AttentionScratch::kKeyTile;
    constexpr float hidden = -std::numeric_limits<float>::infinity();
    singleThreadedBlas();
    const size_t d = size_t(dim);
    float* keys = area;
    float* values = keys + size_t(kTile) * d;
    float* queries = values + size_t(kTile) * d;
    float* outputs = queries + size_t(rows) * d;
    float* scores = outputs + size_t(rows) * d;
    float* largest = scores + size_t(rows) * size_t(kTile);
    float* total = largest + rows;
    for (int r = 0; r < rows; ++r)
        std::copy(queryOf(r), queryOf(r) + dim, queries + size_t(r) * d);
    std::fill(outputs, outputs + size_t(rows) * d, 0.0f);
    std::fill(largest, largest + rows, hidden);
    std::fill(total, total + rows, 0.0f);
    int positions[kTile];
    int held = 0;
    bool allSeen = true;
    // Half-precision keys and values go to the kernels' own products where they have them, read
    // where they lie (their scales are 1); other tiles are turned to floats for the BLAS.
    const bool halves = precision == KVPrecision::f16 && kernels.scoreTile && dim % 16 == 0;
    const uint16_t* halfKeys[kTile];
    const uint16_t* halfValues[kTile];
    auto tile = [&] {
        if (halves)
            kernels.scoreTile(queries, rows, dim, halfKeys, held, scale, scores, kTile);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, held, dim, 1.0f, queries, dim, keys, dim, 0.0f,
                scores, kTile);
        for (int r = 0; r < rows; ++r) {
            float* s = scores + size_t(r) * size_t(kTile);
            if (allSeen) {
                // The tile's own softmax, then its weights against the largest score so far: the
                // tile's largest weight is 1 / the tile's sum.
                const float* peak = std::max_element(s, s + held);
                const float tileTop = *peak;
                vectors.softmax(s, held, held);
                const float tileSum = 1.0f / *peak;
                const float top = std::max(largest[r], tileTop);
                if (top > largest[r]) {
                    const float shrink = std::exp(largest[r] - top);
                    total[r] *= shrink;
                    float* o = outputs + size_t(r) * d;
                    for (int i = 0; i < dim; ++i)
                        o[i] *= shrink;
                    largest[r] = top;
                }
                const float weight = tileSum * std::exp(tileTop - top);
                for (int t = 0; t < held; ++t)
                    s[t] *= weight;
                total[r] += weight;
                continue;
            }
            float top = largest[r];
            for (int t = 0; t < held; ++t) {
                if (!sees(positions[t], r))
                    s[t] = hidden;
                top = std::max(top, s[t]);
            }
            if (top == hidden) {
                // Nothing this vector sees yet: its weights here are all 0.
                std::fill(s, s + held, 0.0f);
                continue;
            }
            if (top > largest[r]) {
                const float shrink = std::exp(largest[r] - top); // 0 for the first score seen
                total[r] *= shrink;
                float* o = outputs + size_t(r) * d;
                for (int i = 0; i < dim; ++i)
                    o[i] *= shrink;
                largest[r] = top;
            }
            float sum = 0;
            for (int t = 0; t < held; ++t) {
                s[t] = std::exp(s[t] - top);
                sum += s[t];
            }
            total[r] += sum;
        }
        if (halves)
            kernels.mixTile(scores, kTile, rows, dim, halfValues, held, outputs);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, dim, held, 1.0f, scores, kTile, values, dim,
                1.0f, outputs, dim);
        held = 0;
        allSeen = true;
    };
    keysFor(false, [&](int keyPosition, const int8_t* key, float keyScale, const int8_t* value, float valueScale) {
        if (halves) {
            halfKeys[held] = reinterpret_cast<const uint16_t*>(key);
            halfValues[held] = reinterpret_cast<const uint16_t*>(value);
        } else {
            expand(kernels, precision, key, keyScale * scale, keys + size_t(held) * d, dim);
            expand(kernels, precision, value, valueScale, values + size_t(held) * d, dim);
        }
        allSeen = allSeen && seenByAll(keyPosition);
        positions[held++] = keyPosition;
        if (held == kTile)
            tile();
    });
    if (held)
        tile();
    for (int r = 0; r < rows; ++r) {
        // Every query sees at least itself, so its total weight is at least 1.
        const float inverse = 1.0f / total[r];
        const float* o = outputs + size_t(r) * d;
        float* out = outOf(r);
        for (int i = 0; i < dim; ++i)
            out[i] = o[i] * inverse;
    }
}

// Slots per task when one token attends to a long cache.
constexpr int kRun = 128;

// Rounds a query head to 16-bit codes against its largest magnitude (code = x / step rounded to
// nearest, step = largest / 32767) and answers the step; NaN becomes code 0 beside a step of NaN,
// so that a broken query shows in every score.
float roundToI16(const float* x, int n, int16_t* codes)
{
    float largest = 0;
    bool finite = true;
    for (int i = 0; i < n; ++i) {
        finite = finite && std::isfinite(x[i]);
        largest = std::max(largest, std::abs(x[i]));
    }
    if (!finite || largest == 0) {
        std::fill(codes, codes + n, int16_t(0));
        return finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    }
    const float step = largest / 32767.0f;
    for (int i = 0; i < n; ++i)
        codes[i] = int16_t(std::clamp(std::nearbyint(x[i] / step), -32767.0f, 32767.0f));
    return step;
}

// One token's attention over a long cache: each key-value head's slots in runs, one task per head
// and run taking every query head of the group, so that the keys and values are read once and
// every worker has a share however few the key-value heads are. A task keeps its run's largest
// score, sum of weights and weighted values; the runs and the token's own key and value are
// joined afterwards. Over 8-bit codes, where the kernels have it, the query heads are rounded to
// 16-bit codes and each run of kRunSlots slots is one kernel call of integer products; over half
// precision each run of kRun slots is one kernel call for every query head of the group.
void attendInRuns(const KernelSet& kernels, ThreadPool& pool, const KVCache& cache, int layer, const float* q,
    const KVRows& chunk, int heads, float scale, float* out, AttentionScratch& scratch)
{
    const int dim = cache.headDim();
    const int kvHeads = cache.kvHeads();
    const int group = heads / kvHeads;
    const KVPrecision precision = cache.precision();
    const int start = cache.length();
    const int capacity = std::min(cache.capacity(), cache.length());
    const std::vector<int>& slotPositions = cache.slotPositions();
    const bool bytes = precision == KVPrecision::int8 && kernels.attendRunI8 && group <= KernelSet::kAttentionRows
        && dim <= KernelSet::kRunDim;
    // Half-precision keys and values, where the kernels have it: every query head of the group in
    // one pass over each run.
    const bool halves = precision == KVPrecision::f16 && kernels.attendRunF16 && group <= KernelSet::kAttentionRows
        && dim % 16 == 0;
    const int runLength = bytes ? KernelSet::kRunSlots : kRun;
    const int runs = (capacity + runLength - 1) / runLength;
    if (bytes) {
        scratch.queryCodes.resize(size_t(heads) * size_t(dim));
        scratch.queryFactors.resize(size_t(heads));
        for (int h = 0; h < heads; ++h) {
            const size_t at = size_t(h) * size_t(dim);
            scratch.queryFactors[size_t(h)] = roundToI16(q + at, dim, scratch.queryCodes.data() + at) * scale;
        }
    }
    // Per head, run and query head: largest score, sum of exp(score - largest), weighted values.
    const size_t entry = size_t(dim) + 2;
    const size_t needed = size_t(kvHeads) * size_t(runs) * size_t(group) * entry;
    if (scratch.runs.size() < needed)
        scratch.runs.resize(needed);
    const WhisperKernels& half = halfKernelsFor(kernels);
    constexpr float hidden = -std::numeric_limits<float>::infinity();
    if (bytes || halves) {
        // Consecutive runs of a head go to one task, so that each worker streams a stretch of the
        // cache of its own; how runs are grouped into tasks changes no run's result.
        const int tasksWanted = 8 * pool.size();
        const int perTask = std::max(1, (kvHeads * runs + tasksWanted - 1) / tasksWanted);
        const int tasksPerHead = (runs + perTask - 1) / perTask;
        pool.parallelFor(kvHeads * tasksPerHead, [&](int task, int) {
            const int kv = task / tasksPerHead;
            const int firstRun = (task % tasksPerHead) * perTask, lastRun = std::min(runs, firstRun + perTask);
            const size_t firstHead = size_t(kv) * size_t(group);
            for (int index = firstRun; index < lastRun; ++index) {
                const int s0 = index * runLength, n = std::min(capacity, s0 + runLength) - s0;
                uint8_t hiddenSlots[KernelSet::kRunSlots];
                bool anyHidden = false;
                for (int j = 0; j < n; ++j) {
                    const int p = slotPositions[size_t(s0 + j)];
                    hiddenSlots[j] = p < 0 || !cache.visible(p, start);
                    anyHidden = anyHidden || hiddenSlots[j];
                }
                float* partial = scratch.runs.data() + (size_t(kv) * size_t(runs) + size_t(index)) * size_t(group) * entry;
                if (halves) {
                    kernels.attendRunF16(q + firstHead * size_t(dim), group, dim, scale,
                        reinterpret_cast<const uint16_t*>(cache.keys(layer, kv, s0)),
                        reinterpret_cast<const uint16_t*>(cache.values(layer, kv, s0)), n,
                        anyHidden ? hiddenSlots : nullptr, partial, entry);
                    continue;
                }
                kernels.attendRunI8(scratch.queryCodes.data() + firstHead * size_t(dim),
                    scratch.queryFactors.data() + firstHead, group, dim, cache.keys(layer, kv, s0),
                    cache.keyScales(layer, kv, s0), cache.values(layer, kv, s0), cache.valueScales(layer, kv, s0), n,
                    anyHidden ? hiddenSlots : nullptr, partial, entry);
            }
        });
    }
    pool.parallelFor(bytes || halves ? 0 : kvHeads * runs, [&](int task, int worker) {
        const int kv = task / runs, index = task % runs;
        const int s0 = index * runLength, n = std::min(capacity, s0 + runLength) - s0;
        const float* queries = q + size_t(kv) * size_t(group) * size_t(dim);
        float* scores = scratch.data.data() + size_t(worker) * scratch.perWorker;
        const size_t stride = scratch.scoreStride;
        float* partial = scratch.runs.data() + (size_t(kv) * size_t(runs) + size_t(index)) * size_t(group) * entry;
        if (precision == KVPrecision::int8) {
            kernels.scoresI8(queries, group, dim, cache.keys(layer, kv, s0), cache.keyScales(layer, kv, s0), n, scale,
                scores, stride);
        } else {
            for (int r = 0; r < group; ++r)
                half.scoresF16(queries + size_t(r) * size_t(dim), reinterpret_cast<const uint16_t*>(cache.keys(layer, kv, s0)),
                    size_t(dim), dim, n, scale, scores + size_t(r) * stride);
        }
        bool anySeen = false;
        for (int j = 0; j < n; ++j) {
            const int p = slotPositions[size_t(s0 + j)];
            if (p < 0 || !cache.visible(p, start)) {
                for (int r = 0; r < group; ++r)
                    scores[size_t(r) * stride + size_t(j)] = hidden;
            } else {
                anySeen = true;
            }
        }
        for (int r = 0; r < group; ++r) {
            float* e = partial + size_t(r) * entry;
            float* row = scores + size_t(r) * stride;
            std::fill(e + 2, e + entry, 0.0f);
            if (!anySeen) {
                e[0] = hidden;
                e[1] = 0.0f;
                std::fill(row, row + n, 0.0f);
                continue;
            }
            const float* top = std::max_element(row, row + n);
            e[0] = *top;
            const size_t peak = size_t(top - row);
            softmax(row, n);
            // The largest weight is exp(0) / sum.
            e[1] = 1.0f / row[peak];
        }
        if (!anySeen)
            return;
        if (precision == KVPrecision::int8 && group <= KernelSet::kAttentionRows) {
            // Every query head's weighted sum in one pass over the values (each value widened once
            // for all of them), gathered in the worker's tile area, then into each head's entry
            // (entries lie `entry` floats apart). Each head's sums run in the same order as alone.
            float* mixed = scores + stride * size_t(group) * size_t(AttentionScratch::kQueryBlock);
            std::fill(mixed, mixed + size_t(group) * size_t(dim), 0.0f);
            kernels.mixI8(scores, stride, group, dim, cache.values(layer, kv, s0), cache.valueScales(layer, kv, s0), n,
                mixed);
            for (int r = 0; r < group; ++r)
                std::copy(mixed + size_t(r) * size_t(dim), mixed + size_t(r + 1) * size_t(dim),
                    partial + size_t(r) * entry + 2);
        } else if (precision == KVPrecision::int8) {
            for (int r = 0; r < group; ++r)
                kernels.mixI8(scores + size_t(r) * stride, stride, 1, dim, cache.values(layer, kv, s0),
                    cache.valueScales(layer, kv, s0), n, partial + size_t(r) * entry + 2);
        } else {
            for (int r = 0; r < group; ++r)
                half.mixF16(scores + size_t(r) * stride, reinterpret_cast<const uint16_t*>(cache.values(layer, kv, s0)),
                    size_t(dim), dim, n, partial + size_t(r) * entry + 2);
        }
    });
    // The runs joined with the token's own key and value (always seen), a task per query head.
    pool.parallelFor(heads, [&](int h, int worker) {
        const int kv = h / group, r = h % group;
        float* key = scratch.data.data() + size_t(worker) * scratch.perWorker;
        float* value = key + dim;
        expand(kernels, precision, chunk.key(size_t(kv)), chunk.keyScales[size_t(kv)] * scale, key, dim);
        expand(kernels, precision, chunk.value(size_t(kv)), chunk.valueScales[size_t(kv)], value, dim);
        const float self = kernels.dot(key, q + size_t(h) * size_t(dim), dim);
        auto entryOf = [&](int run) {
            return scratch.runs.data() + ((size_t(kv) * size_t(runs) + size_t(run)) * size_t(group) + size_t(r)) * entry;
        };
        float top = self;
        for (int run = 0; run < runs; ++run)
            top = std::max(top, entryOf(run)[0]);
        float* o = out + size_t(h) * size_t(dim);
        const float selfWeight = std::exp(self - top);
        double total = selfWeight;
        for (int i = 0; i < dim; ++i)
            o[i] = selfWeight * value[i];
        for (int run = 0; run < runs; ++run) {
            const float* e = entryOf(run);
            if (e[1] == 0.0f)
                continue;
            const float weight = e[1] * std::exp(e[0] - top);
            total += weight;
            kernels.axpy(weight, e + 2, o, dim);
        }
        const float inverse = float(1.0 / total);
        for (int i = 0; i < dim; ++i)
            o[i] *= inverse;
    });
}

} // namespace

void attention(const KernelSet& kernels, ThreadPool& pool, const KVCache& cache, int layer, const float* q,
    const KVRows& chunk, int count, int heads, float scale, float* out, AttentionScratch& scratch)
{
    const int dim = cache.headDim();
    const int kvHeads = cache.kvHeads();
    const KVPrecision precision = cache.precision();
    if (chunk.precision != precision || chunk.headDim != dim || chunk.kvHeads != kvHeads)
        throw InferenceError(QStringLiteral("A chunk's keys and values do not match the shape of their cache"));
    const int group = heads / kvHeads;
    const int start = cache.length();
    const std::vector<int>& slotPositions = cache.slotPositions();
    // Slots fill in order before the cache first wraps, so none past the length is in use.
    const int capacity = std::min(cache.capacity(), cache.length());
    if (count == 1 && group <= KernelSet::kAttentionRows && capacity >= 2 * kRun) {
        attendInRuns(kernels, pool, cache, layer, q, chunk, heads, scale, out, scratch);
        return;
    }
    // One task per block of queries and key-value head: the query heads that share a key-value
    // head, for several consecutive queries, read each of its keys and values once between them
    // while it is in the first-level cache. Blocks shrink until there are tasks enough for every
    // worker; with fewer tasks than workers even then (decoding with few key-value heads), one
    // task per query head keeps every worker busy. The split follows the shapes alone, never the
    // pool's size: which queries share a task decides whether their products run tiled, and so
    // how they round, and a prompt must give the same result on any number of threads.
    constexpr int kTasksWanted = 32;
    // A prompt's queries meet keys and values as matrix products in larger blocks.
    int block = count >= 2 * AttentionScratch::kPromptBlock ? AttentionScratch::kPromptBlock : AttentionScratch::kQueryBlock;
    while (block > 1 && (count + block - 1) / block * kvHeads < kTasksWanted)
        block /= 2;
    const int share = count * kvHeads >= kTasksWanted / 2 ? group : 1;
    const int tasksPerBlock = heads / share;
    const int blocks = (count + block - 1) / block;
    pool.parallelFor(blocks * tasksPerBlock, [&](int task, int worker) {
        const int i0 = (task / tasksPerBlock) * block;
        const int i1 = std::min(count, i0 + block);
        const int firstHead = (task % tasksPerBlock) * share;
        const int kv = firstHead / group;
        const int rows = (i1 - i0) * share; // query vectors of this task: query-major, then head
        float* scores = scratch.data.data() + size_t(worker) * scratch.perWorker;
        const size_t stride = scratch.scoreStride;
        // The key or value in hand as floats, made once for every query vector of the task (or a
        // tile of them).
        float* vector = scores + stride * size_t(group) * size_t(AttentionScratch::kQueryBlock);
        auto queryOf = [&](int row) {
            return q + (size_t(i0 + row / share) * size_t(heads) + size_t(firstHead + row % share)) * size_t(dim);
        };
        auto outOf = [&](int row) {
            return out + (size_t(i0 + row / share) * size_t(heads) + size_t(firstHead + row % share)) * size_t(dim);
        };
        const int first = start + i0, last = start + i1 - 1;
        // Visits the chunk entries that some query of the block may see (see keysFor).
        auto chunkFor = [&](auto&& visit) {
            for (int j = 0; j < i1; ++j) {
                bool seen = false;
                for (int position = std::max(first, start + j); position <= last && !seen; ++position)
                    seen = cache.visible(start + j, position);
                if (seen) {
                    const size_t vector = size_t(j) * size_t(kvHeads) + size_t(kv);
                    visit(start + j, chunk.key(vector), chunk.keyScales[vector], chunk.value(vector),
                        chunk.valueScales[vector]);
                }
            }
        };
        // Visits the cached positions and chunk entries that some query of the block may see, with
        // each one's position and its key and value codes and scales for this key-value head.
        // `values` says which of the two the visit reads.
        auto keysFor = [&](bool, auto&& visit) {
            for (int s = 0; s < capacity; ++s) {
                const int p = slotPositions[size_t(s)];
                if (p < 0)
                    continue;
                bool seen = false;
                for (int position = first; position <= last && !seen; ++position)
                    seen = cache.visible(p, position);
                if (seen)
                    visit(p, cache.keys(layer, kv, s), *cache.keyScales(layer, kv, s), cache.values(layer, kv, s),
                        *cache.valueScales(layer, kv, s));
            }
            chunkFor(visit);
        };
        // A key a query may not see scores -infinity, which the softmax turns into a weight of 0.
        constexpr float hidden = -std::numeric_limits<float>::infinity();
        if (rows >= kTiledRows) {
            attendTiled(kernels, precision, rows, dim, scale, scores, queryOf, outOf, keysFor,
                [&](int keyPosition, int row) { return cache.visible(keyPosition, start + i0 + row / share); },
                // A key the first and the last query see, every query between them sees.
                [&](int keyPosition) { return cache.visible(keyPosition, first) && cache.visible(keyPosition, last); });
            return;
        }
        if (rows <= KernelSet::kAttentionRows) {
            // A few query vectors (decoding): the cached keys, then the values, of this head stream
            // in order through kernels that take many of them per call (8-bit codes for all the
            // vectors at once, half precision a vector at a time); every slot is scored, and those
            // a query may not see get -infinity. The chunk's few own entries follow one by one.
            float* queries = vector + dim;
            float* outputs = queries + size_t(rows) * size_t(dim);
            for (int r = 0; r < rows; ++r)
                std::copy(queryOf(r), queryOf(r) + dim, queries + size_t(r) * size_t(dim));
            std::fill(outputs, outputs + size_t(rows) * size_t(dim), 0.0f);
            const WhisperKernels& half = halfKernelsFor(kernels);
            const auto* halfKeys = reinterpret_cast<const uint16_t*>(cache.keys(layer, kv, 0));
            const auto* halfValues = reinterpret_cast<const uint16_t*>(cache.values(layer, kv, 0));
            if (capacity > 0) {
                if (precision == KVPrecision::int8)
                    kernels.scoresI8(queries, rows, dim, cache.keys(layer, kv, 0), cache.keyScales(layer, kv, 0),
                        capacity, scale, scores, stride);
                else
                    for (int r = 0; r < rows; ++r)
                        half.scoresF16(queries + size_t(r) * size_t(dim), halfKeys, size_t(dim), dim, capacity, scale,
                            scores + size_t(r) * stride);
                for (int s = 0; s < capacity; ++s) {
                    const int p = slotPositions[size_t(s)];
                    for (int r = 0; r < rows; ++r)
                        if (p < 0 || !cache.visible(p, start + i0 + r / share))
                            scores[size_t(r) * stride + size_t(s)] = hidden;
                }
            }
            int n = capacity;
            chunkFor([&](int keyPosition, const int8_t* key, float keyScale, const int8_t*, float) {
                expand(kernels, precision, key, keyScale * scale, vector, dim);
                for (int r = 0; r < rows; ++r) {
                    const bool sees = cache.visible(keyPosition, start + i0 + r / share);
                    scores[size_t(r) * stride + size_t(n)]
                        = sees ? kernels.dot(vector, queries + size_t(r) * size_t(dim), dim) : hidden;
                }
                ++n;
            });
            for (int r = 0; r < rows; ++r)
                softmax(scores + size_t(r) * stride, n);
            if (capacity > 0 && precision == KVPrecision::int8)
                kernels.mixI8(scores, stride, rows, dim, cache.values(layer, kv, 0), cache.valueScales(layer, kv, 0),
                    capacity, outputs);
            else if (capacity > 0)
                for (int r = 0; r < rows; ++r)
                    half.mixF16(scores + size_t(r) * stride, halfValues, size_t(dim), dim, capacity,
                        outputs + size_t(r) * size_t(dim));
            n = capacity;
            chunkFor([&](int, const int8_t*, float, const int8_t* value, float valueScale) {
                expand(kernels, precision, value, valueScale, vector, dim);
                for (int r = 0; r < rows; ++r) {
                    const float weight = scores[size_t(r) * stride + size_t(n)];
                    if (weight != 0.0f)
                        kernels.axpy(weight, vector, outputs + size_t(r) * size_t(dim), dim);
                }
                ++n;
            });
            for (int r = 0; r < rows; ++r)
                std::copy(outputs + size_t(r) * size_t(dim), outputs + size_t(r + 1) * size_t(dim), outOf(r));
            return;
        }
        int n = 0;
        keysFor(false, [&](int keyPosition, const int8_t* key, float keyScale, const int8_t*, float) {
            expand(kernels, precision, key, keyScale * scale, vector, dim);
            for (int r = 0; r < rows; ++r) {
                const bool sees = cache.visible(keyPosition, start + i0 + r / share);
                scores[size_t(r) * stride + size_t(n)] = sees ? kernels.dot(vector, queryOf(r), dim) : hidden;
            }
            ++n;
        });
        for (int r = 0; r < rows; ++r) {
            softmax(scores + size_t(r) * stride, n);
            float* o = outOf(r);
            std::fill(o, o + dim, 0.0f);
        }
        n = 0;
        keysFor(true, [&](int, const int8_t*, float, const int8_t* value, float valueScale) {
            expand(kernels, precision, value, valueScale, vector, dim);
            for (int r = 0; r < rows; ++r) {
                const float weight = scores[size_t(r) * stride + size_t(n)];
                if (weight != 0.0f)
                    kernels.axpy(weight, vector, outOf(r), dim);
            }
            ++n;
        });
    });
}

} // namespace velquin::inference
