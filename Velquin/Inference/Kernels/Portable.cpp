// Plain C++ kernels: the reference every other instruction set is tested against, and what runs on
// a CPU without AVX2.
#include "Inference/Kernels/Kernels.h"
#include "Inference/Kernels/DecodeRun.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velquin::inference {

namespace portable {

// Reads one entry of the scales or the biases: `p` is either table, since both share the format
// that bf16Scales tells. Callers pass i = r * groups + g, so each row's entries lie together.
float scaleAt(const MatrixView& m, const uint16_t* p, size_t i)
{
    return m.bf16Scales ? bf16ToFloat(p[i]) : f16ToFloat(p[i]);
}

namespace {

    // The code of column c of a row: `bits` bits starting at bit c * bits of the row's stream.
    inline uint32_t codeAt(const uint32_t* row, int bits, int c)
    {
        // With 6-bit codes, column 5 starts at bit 30: word 0, shift 30. Only two of its bits lie
        // there, so the low four of word 1 are shifted up by 2 and the mask keeps six. Widths that
        // divide 32 never straddle, and the test also keeps the last code of a row from reading
        // the word after it.
        const size_t bit = size_t(c) * size_t(bits);
        const size_t word = bit >> 5;
        const unsigned shift = unsigned(bit & 31);
        uint64_t v = row[word] >> shift;
        if (shift + unsigned(bits) > 32)
            v |= uint64_t(row[word + 1]) << (32 - shift);
        return uint32_t(v) & ((1u << bits) - 1);
    }

    // `i` is the flat element index r * cols + c, which callers work out in size_t so that large
    // matrices do not overflow an int. Any dtype other than the two half-precision ones is read as
    // F32.
    inline float floatAt(const MatrixView& m, size_t i)
    {
        switch (m.dtype) {
        case DType::F16:
            return f16ToFloat(static_cast<const uint16_t*>(m.data)[i]);
        case DType::BF16:
            return bf16ToFloat(static_cast<const uint16_t*>(m.data)[i]);
        default:
            return static_cast<const float*>(m.data)[i];
        }
    }

} // namespace

// Prepared layout: x as given (as bytes in column order, see roundsInputToBytes), then (quantised)
// the sum of x over each group, then the blocks' steps for bytes.
void prepareInput(const MatrixView& m, const float* x, float* prepared)
{
    // matvec asks the same question of the same matrix to know what the buffer holds, so both must
    // be given matching views. The bytes fill just a quarter of the first `cols` floats, which
    // leaves the group sums at the same offset in both layouts. For 256 columns in groups of 64,
    // the sums are floats 256 to 259 and the eight steps are floats 288 to 295.
    if (roundsInputToBytes(m)) {
        int8_t* bytes = reinterpret_cast<int8_t*>(prepared);
        float* steps = prepared + m.cols + m.cols / 8;
        float* sums = prepared + m.cols;
        for (int g = 0; g < m.groups(); ++g) {
            const int c = g * m.groupSize;
            sums[g] = roundGroupToBytes(x + c, m.groupSize, bytes + c, steps + c / 32);
        }
        return;
    } else {
        for (int c = 0; c < m.cols; ++c)
            prepared[c] = x[c];
    }
    // Only the bias term needs group sums, and plain values have no bias.
    if (!m.bits)
        return;
    float* sums = prepared + m.cols;
    for (int g = 0; g < m.groups(); ++g) {
        float s = 0;
        for (int c = g * m.groupSize; c < (g + 1) * m.groupSize; ++c)
            s += x[c];
        sums[g] = s;
    }
}

// For quantised rows sum (scale * q + bias) * x is split per group into scale * sum(q * x) + bias
// * sum(x). The second sum is the same for every row, so prepareInput works it out once. With
// scale 0.5, bias -1, codes 2 and 4 and inputs 3 and 1: 0.5 * 10 - 1 * 4 = 1, as the weights 0 and
// 1 give directly. Rows index `y` by their absolute number, so slices that do not overlap write
// separate entries.
void matvec(const MatrixView& m, const float* prepared, float* y, int r0, int r1)
{
    const float* x = prepared;
    if (!m.bits) {
        for (int r = r0; r < r1; ++r) {
            float s = 0;
            const size_t base = size_t(r) * size_t(m.cols);
            for (int c = 0; c < m.cols; ++c)
                s += floatAt(m, base + size_t(c)) * x[c];
            y[r] = s;
        }
        return;
    }
    const float* sums = prepared + m.cols;
    const int groups = m.groups();
    if (roundsInputToBytes(m)) {
        const int8_t* bytes = reinterpret_cast<const int8_t*>(prepared);
        const float* steps = prepared + m.cols + m.cols / 8;
        for (int r = r0; r < r1; ++r) {
            const uint32_t* row = m.codes + size_t(r) * m.wordsPerRow;
            float s = 0;
            for (int g = 0; g < groups; ++g) {
                float dot = 0;
                // Each block of 32 has its own step, so its integer sum must be turned to a float
                // before it joins the group's. A sum is at most 32 * 15 * 127 = 60960 in
                // magnitude, far inside 32 bits.
                for (int c = g * m.groupSize; c < (g + 1) * m.groupSize; c += 32) {
                    int32_t sum = 0;
                    for (int i = c; i < c + 32; ++i)
                        sum += int32_t(codeAt(row, 4, i)) * bytes[i];
                    dot += float(sum) * steps[c / 32];
                }
                const size_t at = size_t(r) * size_t(groups) + size_t(g);
                s += scaleAt(m, m.scales, at) * dot + scaleAt(m, m.biases, at) * sums[g];
            }
            y[r] = s;
        }
        return;
    }
    for (int r = r0; r < r1; ++r) {
        const uint32_t* row = m.codes + size_t(r) * m.wordsPerRow;
        float s = 0;
        for (int g = 0; g < groups; ++g) {
            float dot = 0;
            for (int c = g * m.groupSize; c < (g + 1) * m.groupSize; ++c)
                dot += float(codeAt(row, m.bits, c)) * x[c];
            const size_t at = size_t(r) * size_t(groups) + size_t(g);
            s += scaleAt(m, m.scales, at) * dot + scaleAt(m, m.biases, at) * sums[g];
        }
        y[r] = s;
    }
}

// Row r0 lands at the start of `out`, unlike in matvec, whose output keeps absolute row numbers.
void rowsToFloat(const MatrixView& m, int r0, int r1, float* out)
{
    for (int r = r0; r < r1; ++r) {
        float* o = out + size_t(r - r0) * size_t(m.cols);
        if (!m.bits) {
            const size_t base = size_t(r) * size_t(m.cols);
            for (int c = 0; c < m.cols; ++c)
                o[c] = floatAt(m, base + size_t(c));
            continue;
        }
        const uint32_t* row = m.codes + size_t(r) * m.wordsPerRow;
        const int groups = m.groups();
        for (int g = 0; g < groups; ++g) {
            const size_t at = size_t(r) * size_t(groups) + size_t(g);
            const float scale = scaleAt(m, m.scales, at);
            const float bias = scaleAt(m, m.biases, at);
            for (int c = g * m.groupSize; c < (g + 1) * m.groupSize; ++c)
                o[c] = scale * float(codeAt(row, m.bits, c)) + bias;
        }
    }
}

// Matrices that multiply bytes take their prompts row by row as well, so that a prompt's products
// equal those of its tokens one by one.
bool batches(const MatrixView& m)
{
    return roundsInputToBytes(m);
}

// Runs matvec once per token, each with its own prepared input and output row, so batched results
// match single ones exactly. Only rows r0 to r1 of each token's output are written.
void matmul(const MatrixView& m, const float* prepared, size_t preparedStride, int tokens, float* y, size_t yStride,
    int r0, int r1)
{
    for (int t = 0; t < tokens; ++t)
        matvec(m, prepared + size_t(t) * preparedStride, y + size_t(t) * yStride, r0, r1);
}

} // namespace portable

bool roundsInputToBytes(const MatrixView& m)
{
    // The size test comes before the remainders, which would divide by zero for an unquantised
    // view. Groups of at least 64 keep the sums within the cols / 8 floats before the steps and
    // split evenly into blocks of 32.
    return m.bits == 4 && m.groupSize > 0 && m.groupSize % 64 == 0 && m.groupSize <= 1024
        && m.cols % m.groupSize == 0;
}

int weighBlock(const float* w, size_t stride, int rows, const float* scales, int j0, int n, float* weights, bool* any)
{
    // The last block may be short: with n = 150 and j0 = 128 it holds 22 values. Rows of `weights`
    // stay 64 apart even then, and the entries past `count` are left as they were.
    const int count = std::min(64, n - j0);
    for (int j = 0; j < count; ++j) {
        any[j] = false;
        for (int r = 0; r < rows; ++r) {
            const float v = w[size_t(r) * stride + size_t(j0 + j)];
            // Tests the weight itself, not its product with the scale: a value of zero weight may
            // have a NaN scale, which makes the product NaN too. Callers must therefore consult
            // `any` before using a column.
            any[j] = any[j] || v != 0.0f;
            weights[r * 64 + j] = v * scales[j0 + j];
        }
    }
    return count;
}

float roundGroupToBytes(const float* x, int size, int8_t* codes, float* steps)
{
    float sum = 0;
    for (int b = 0; b < size / 32; ++b) {
        const float* v = x + 32 * b;
        int8_t* q = codes + 32 * b;
        float largest = 0;
        bool finite = true;
        for (int i = 0; i < 32; ++i) {
            finite = finite && std::isfinite(v[i]);
            largest = std::max(largest, std::abs(v[i]));
        }
        // Zeros are handled apart because dividing by a step of 0 would give NaN. For a broken
        // block the NaN step times 0 is still NaN, so it reaches the group's sum as well as the
        // products.
        if (!finite || largest == 0) {
            std::fill(q, q + 32, int8_t(0));
            steps[b] = finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
            sum += steps[b] * 0.0f;
            continue;
        }
        const float step = largest / 127.0f;
        int32_t total = 0;
        // Adding and taking away 1.5 x 2^23 rounds a value of magnitude below 2^22 to the nearest
        // integer, ties to even (as nearbyint does in the default rounding mode), without a call.
        constexpr float kRound = 12582912.0f;
        for (int i = 0; i < 32; ++i) {
            // With a largest magnitude of 127 the step is 1, and 2.5 becomes 2 while 3.5 becomes
            // 4. The addition has to be rounded to float before the subtraction; if the compiler
            // were allowed to reorder the two, the rounding would vanish.
            const float shifted = v[i] / step + kRound;
            q[i] = int8_t(std::clamp(shifted - kRound, -127.0f, 127.0f));
            total += q[i];
        }
        steps[b] = step;
        // Sums the rounded values, not x, so that the bias term and the code products see the same
        // input.
        sum += float(total) * step;
    }
    return sum;
}

namespace {

// A strongly negative gate makes exp overflow to infinity, and the finite gate divided by it gives
// zero, not NaN.
void siluMul(float* gate, const float* up, int n)
{
    for (int i = 0; i < n; ++i)
        gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

// 0.5 g (1 + tanh(u)) written as g sigmoid(2u), u = sqrt(2 / pi) (g + 0.044715 g^3): the same
// value without the cancellation of 1 + tanh(u) where g is negative.
void geluTanhMul(float* gate, const float* up, int n)
{
    // `a` is 2 sqrt(2 / pi), so g * (b * g^2 + a) is 2u in one go. For g = 1 that is about 1.667,
    // whose sigmoid is about 0.841.
    constexpr float a = 2.0f * 0.7978845608028654f, b = a * 0.044715f;
    for (int i = 0; i < n; ++i) {
        const float g = gate[i];
        gate[i] = g / (1.0f + std::exp(-(g * std::fma(g * g, b, a)))) * up[i];
    }
}

void toF16(const float* x, uint16_t* out, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = floatToF16(x[i]);
}

// x / scale rounded to a code; a value that is not a number (from a NaN input) becomes 0.
inline int8_t i8Code(float q)
{
    q = std::nearbyint(q);
    // The range is tested before the cast because converting a float outside int8_t's range is
    // undefined. NaN fails both bounds and then the self-comparison.
    return q >= 127.0f ? int8_t(127) : q <= -127.0f ? int8_t(-127) : q == q ? int8_t(q) : int8_t(0);
}

float roundToI8(const float* x, int n, int8_t* codes)
{
    float largest = 0;
    // std::max keeps its first argument when the second is NaN, so a NaN input does not change the
    // scale.
    for (int i = 0; i < n; ++i)
        largest = std::max(largest, std::abs(x[i]));
    const float scale = largest / 127.0f;
    for (int i = 0; i < n; ++i)
        codes[i] = scale > 0 ? i8Code(x[i] / scale) : 0;
    return scale;
}

float dotI8(const int8_t* codes, const float* b, int n)
{
    float s = 0;
    for (int i = 0; i < n; ++i)
        s += float(codes[i]) * b[i];
    return s;
}

void axpyI8(float a, const int8_t* codes, float* y, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] += a * float(codes[i]);
}

float dot(const float* a, const float* b, int n)
{
    float s = 0;
    for (int i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

void axpy(float a, const float* x, float* y, int n)
{
    for (int i = 0; i < n; ++i)
        y[i] += a * x[i];
}

} // namespace

void portable::scoresI8(const float* q, int rows, int dim, const int8_t* codes, const float* scales, int n,
    float factor, float* s, size_t stride)
{
    for (int j = 0; j < n; ++j) {
        const int8_t* c = codes + size_t(j) * size_t(dim);
        // Callers may pass a query matrix of any number of rows; each row is one dotI8, and the
        // score goes to that row's stride at column j.
        for (int r = 0; r < rows; ++r)
            s[size_t(r) * stride + size_t(j)] = factor * scales[j] * dotI8(c, q + size_t(r) * size_t(dim), dim);
    }
}

void portable::mixI8(const float* w, size_t stride, int rows, int dim, const int8_t* codes, const float* scales, int n,
    float* out)
{
    for (int j = 0; j < n; ++j) {
        const int8_t* c = codes + size_t(j) * size_t(dim);
        for (int r = 0; r < rows; ++r) {
            const float weight = w[size_t(r) * stride + size_t(j)];
            // Skipping zero weights also keeps a hidden vector's scale out of the sum, where a NaN
            // or infinite one would turn 0 into NaN. A NaN weight is not equal to 0, so it does
            // pass through.
            if (weight != 0.0f)
                axpyI8(weight * scales[j], c, out + size_t(r) * size_t(dim), dim);
        }
    }
}

// Takes each head through three passes over the run: integer scores and their maximum, then
// weights relative to it, then integer sums of the values. `scores` is reused between passes:
// after the second it holds weight times value scale. Both stack arrays have kRunSlots entries, so
// n must not exceed that.
void portable::attendRunI8(const int16_t* q, const float* qFactors, int rows, int dim, const int8_t* keys,
    const float* keyScales, const int8_t* values, const float* valueScales, int n, const uint8_t* hidden,
    float* partial, size_t entry)
{
    using namespace decode_run;
    float scores[KernelSet::kRunSlots];
    int16_t weights[KernelSet::kRunSlots];
    for (int r = 0; r < rows; ++r) {
        const int16_t* query = q + size_t(r) * size_t(dim);
        float* e = partial + size_t(r) * entry;
        bool seen = false;
        float top = -std::numeric_limits<float>::infinity();
        for (int j = 0; j < n; ++j) {
            if (hidden && hidden[j])
                continue;
            const int8_t* key = keys + size_t(j) * size_t(dim);
            int32_t dot = 0;
            // With codes up to 32767 and 127 in magnitude and dim up to 512, the sum stays at or
            // below 2130641408, just under the int32_t limit.
            for (int i = 0; i < dim; ++i)
                dot += int32_t(query[i]) * int32_t(key[i]);
            scores[j] = float(dot) * (qFactors[r] * keyScales[j]);
            top = std::max(top, scores[j]);
            seen = true;
        }
        if (!seen) {
            noneSeen(e, dim);
            continue;
        }
        float lanes[kLanes] = {};
        float largest = 0;
        for (int j = 0; j < n; ++j) {
            if (hidden && hidden[j]) {
                // Clears what the first pass left unset, so the slot gets code 0 and adds nothing
                // to the value sums.
                scores[j] = 0.0f;
                continue;
            }
            // Subtracting `top` keeps the argument at or below 0, as expNonPositive requires, and
            // gives the best slot a weight of exactly 1. For finite scores `sum` is therefore at
            // least 1 and can be divided by.
            const float weight = expNonPositive(scores[j] - top);
            // The lane follows the slot's position, not a count of visible slots, so hiding one
            // slot does not move the others to new lanes.
            lanes[j % kLanes] += weight;
            scores[j] = weight * valueScales[j];
            largest = std::max(largest, scores[j]);
        }
        const float sum = laneTotal(lanes);
        // If every visible value has scale 0, `largest` stays 0: the codes and `factor` come out
        // as 0 and the entry's values are zeros, without a division by 0.
        const float inverse = largest > 0 ? kWeightCodes / largest : 0.0f;
        for (int j = 0; j < n; ++j) {
            // Two weights of 1 with value scales 0.5 and 0.25 give largest 0.5 and inverse 65534,
            // hence codes 32767 and 16384 (16383.5 rounded to even). The minimum keeps the
            // conversion to int16_t in range.
            const float code = std::min(std::nearbyint(scores[j] * inverse), kWeightCodes);
            weights[j] = code == code ? int16_t(code) : int16_t(0); // a weight that is no number shows in `factor`
        }
        // Undoes the weight codes and divides by the sum of weights in one factor. In that example
        // it is 0.5 / 32767 / 2, so value codes of 100 in both slots give about 37.5, as (50 + 25)
        // / 2 does.
        const float factor = largest / kWeightCodes / sum;
        e[0] = top;
        e[1] = sum;
        for (int i = 0; i < dim; ++i) {
            int32_t total = 0;
            // At most 256 products of 32767 * 127 are added, about half of what 32 bits can hold.
            for (int j = 0; j < n; ++j)
                total += int32_t(weights[j]) * int32_t(values[size_t(j) * size_t(dim) + size_t(i)]);
            e[2 + i] = float(total) * factor;
        }
    }
}

const KernelSet& portableKernels()
{
    // The initialiser goes by position, so it must follow the order of KernelSet's members. The
    // three nulls are attendRunF16, scoreTile and mixTile, which callers must test before use.
    static const KernelSet set { "portable", portable::prepareInput, portable::matvec, portable::batches,
        portable::matmul, portable::rowsToFloat,
        toF16,
        roundToI8, dotI8, axpyI8, dot, axpy, portable::scoresI8, portable::mixI8, portable::attendRunI8, nullptr,
        nullptr, nullptr, siluMul, geluTanhMul };
    return set;
}

} // namespace velquin::inference
