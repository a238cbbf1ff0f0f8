#pragma once

#include "Inference/Tensor.h"

#include <cstddef>
#include <cstdint>

namespace velquin::inference {

// A weight matrix [rows, cols] as the kernels read it: either MLX affine codes (bits 2-8, one scale
// and one bias per group of columns, w = scale * q + bias, each row a little-endian bit stream in
// 32-bit words) or plain F32/F16/BF16 values, row-major.
struct MatrixView
{
    int rows = 0;
    int cols = 0;
    int bits = 0; // 0: not quantised
    int groupSize = 0;
    const uint32_t* codes = nullptr;
    size_t wordsPerRow = 0;
    const uint16_t* scales = nullptr; // [rows, cols / groupSize]
    const uint16_t* biases = nullptr;
    bool bf16Scales = false; // scales and biases in BF16, else F16
    DType dtype = DType::F32; // of `data` when not quantised
    const void* data = nullptr;

    int groups() const { return bits ? cols / groupSize : 0; }
};

// One instruction set's kernels. Every function works on a slice of rows so that the thread pool
// can hand each worker its own contiguous part of the matrix.
struct KernelSet
{
    const char* name;
    // Floats `prepareInput` needs for a matrix of `cols` columns, with room to start the buffer on
    // a cache line (see alignedInput).
    static size_t preparedSize(int cols) { return size_t(cols) * 2 + 80; }
    // Rearranges the input vector once per product (group sums, the order the unpacking yields).
    void (*prepareInput)(const MatrixView& m, const float* x, float* prepared);
    // y[r] = sum_c W[r, c] * x[c] for r in [r0, r1); y points at the full output.
    void (*matvec)(const MatrixView& m, const float* prepared, float* y, int r0, int r1);
    // Whether `matmul` runs this matrix faster than a float product over rowsToFloat panels.
    bool (*batches)(const MatrixView& m);
    // matvec for `tokens` inputs at once, each prepared at prepared + t * preparedStride, into
    // y[t * yStride + r]: every block of codes is unpacked once for several inputs.
    void (*matmul)(const MatrixView& m, const float* prepared, size_t preparedStride, int tokens, float* y,
        size_t yStride, int r0, int r1);
    // Rows [r0, r1) as F32 into out[(r - r0) * cols + c].
    void (*rowsToFloat)(const MatrixView& m, int r0, int r1, float* out);
    // Rounds floats to half precision (the speech decoder keeps its cross-attention so).
    void (*toF16)(const float* x, uint16_t* out, int n);
    // 8-bit key-value cache helpers. roundToI8 rounds x to codes with one symmetric scale, the
    // largest magnitude over 127 (code = x / scale rounded to nearest, ties to even), and returns
    // the scale (0 for a vector of zeros, whose codes are all 0).
    float (*roundToI8)(const float* x, int n, int8_t* codes);
    float (*dotI8)(const int8_t* codes, const float* b, int n); // sum codes[i] * b[i]
    void (*axpyI8)(float a, const int8_t* codes, float* y, int n); // y += a * codes
    // Float vectors.
    float (*dot)(const float* a, const float* b, int n);
    void (*axpy)(float a, const float* x, float* y, int n); // y += a * x
    // Attention over n int8 vectors of `dim` codes stored one after another (vector j at
    // codes + j * dim, its scale scales[j]) for up to kAttentionRows query vectors at once.
    // scoresI8: s[r * stride + j] = factor * scales[j] * (q[r * dim ..] . vector j).
    void (*scoresI8)(const float* q, int rows, int dim, const int8_t* codes, const float* scales, int n, float factor,
        float* s, size_t stride);
    // mixI8: out[r * dim + i] += sum_j w[r * stride + j] * scales[j] * vector j [i]; a vector whose
    // weights are all 0 is skipped.
    void (*mixI8)(const float* w, size_t stride, int rows, int dim, const int8_t* codes, const float* scales, int n,
        float* out);
    static constexpr int kAttentionRows = 8;
    // One decoded token's attention over a run of n (at most kRunSlots) 8-bit keys and values
    // (key j at keys + j * dim, its scale keyScales[j]; values alike; dim at most kRunDim) for
    // `rows` (at most kAttentionRows) query heads that share them, each query head rounded to
    // 16-bit codes (q + r * dim) with factor qFactors[r] (its step times the score's scale). A slot
    // with hidden[j] != 0 (hidden may be null: none is) takes no weight, and its vectors and scales
    // are never used. Per row r, partial + r * entry receives the run's largest score, the sum of
    // exp(score - largest) over the run and, from partial + 2, the run's softmax-weighted sum of the
    // values; a run where every slot is hidden gives -infinity, 0 and zeros.
    // Scores are integer sums of code products; the weights exp(score - largest) times each
    // value's scale are rounded to 16 bits against the row's largest (so every weight moves by at
    // most 1/65534 of that), and the weighted sums are integer sums too. Every set gives the very
    // same results (the exponential and the sums follow the same steps), on any number of threads.
    // Null where a set has no such kernel (attention then widens the codes to floats).
    void (*attendRunI8)(const int16_t* q, const float* qFactors, int rows, int dim, const int8_t* keys,
        const float* keyScales, const int8_t* values, const float* valueScales, int n, const uint8_t* hidden,
        float* partial, size_t entry);
    static constexpr int kRunSlots = 256;
    static constexpr int kRunDim = 512; // integer sums stay within 32 bits
    // The same over a run of n (at most kRunSlots) half-precision keys and values (dim a multiple
    // of 16), the float query heads q + r * dim read in one pass over the keys and one over the
    // values: scores scale * (q . key j) summed in floats; partial + 2 receives the run's
    // softmax-weighted mean of the values (its weighted sum over the sum of weights). Null where a
    // set has no such kernel (attention then takes each query head on its own).
    void (*attendRunF16)(const float* q, int rows, int dim, float scale, const uint16_t* keys, const uint16_t* values,
        int n, const uint8_t* hidden, float* partial, size_t entry);
    // A prompt's attention over a tile of n half-precision keys and values (k[j] and v[j] point at
    // `dim` values each, dim a multiple of 16, wherever they lie), widened in registers:
    // scoreTile s[r * stride + j] = scale * (q[r] . k[j]) for `rows` float query rows (q + r * dim),
    // summed in floats; mixTile o[r * dim + i] += sum_j p[r * stride + j] * v[j][i]. Null where a
    // set has none (the tiles are then turned to floats and multiplied by the BLAS).
    void (*scoreTile)(const float* q, int rows, int dim, const uint16_t* const* k, int n, float scale, float* s,
        size_t stride);
    void (*mixTile)(const float* p, size_t stride, int rows, int dim, const uint16_t* const* v, int n, float* o);
    // Gated activations of an MLP: gate[i] = silu(gate[i]) * up[i], and the same with GELU in its
    // tanh form. Each value is worked out alone, the same way wherever it sits in the slice.
    void (*siluMul)(float* gate, const float* up, int n);
    void (*geluTanhMul)(float* gate, const float* up, int n);
};

// A prepared-input buffer moved to its first cache-line boundary (at most 15 floats on, which
// preparedSize leaves room for): wide loads of it then never straddle two lines.
inline float* alignedInput(float* p)
{
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63));
}

const KernelSet& portableKernels();
// The AVX2 + FMA + F16C set, or nullptr when this CPU lacks them.
const KernelSet* avx2Kernels();
// The AVX2 set with AVX-512 VNNI products for 4-bit rows in groups of 64 and 512-bit products of
// plain matrices, or nullptr when this CPU lacks them.
const KernelSet* avx512Kernels();
// The fastest set this CPU runs, chosen once; VELQUIN_KERNELS=portable or avx2 forces that set
// (where the CPU runs it).
const KernelSet& bestKernels();

// 4-bit matrices in groups of a multiple of 64 columns (up to 1024) multiply bytes: every set
// rounds the input to 8 bits per block of 32 columns against the block's largest magnitude (the
// same rounding everywhere, so every set sums the same integers). The bias term takes the sums of
// the rounded input, so that a product moves by sum_c w_c * (rounded - exact)_c: at most half a
// step (1/254 of the block's largest) per input, and with zero-mean weights far less.
// Prepared layout: the rounded bytes (in the order each set unpacks codes) at the buffer's start,
// the group sums of the rounded input at prepared + cols, and from prepared + cols + cols / 8 the
// step of each block as the set's products come out.
bool roundsInputToBytes(const MatrixView& m);
// Rounds one group of `size` values (a multiple of 32, at most 1024) to bytes in column order
// (code = x / step rounded to nearest, ties to even, step = the block's largest magnitude / 127)
// with each block's step in steps[size / 32], and answers the group's sum of the rounded values.
// A block of zeros has step 0; a block holding a NaN or an infinity has step NaN (and zero codes),
// so that the broken input shows in every result.
float roundGroupToBytes(const float* x, int size, int8_t* codes, float* steps);

// The weights of `rows` rows (w[r * stride + j]) times each value's scale for the block of at most
// 64 values from j0 (of n) into weights[r * 64 + j], and whether any row weighs value j (a value
// none weighs is never read: its scale may be anything). Answers the block's length.
int weighBlock(const float* w, size_t stride, int rows, const float* scales, int j0, int n, float* weights, bool* any);

// Shared by the portable set and the others' fallbacks.
namespace portable {
    void prepareInput(const MatrixView& m, const float* x, float* prepared);
    void matvec(const MatrixView& m, const float* prepared, float* y, int r0, int r1);
    void rowsToFloat(const MatrixView& m, int r0, int r1, float* out);
    bool batches(const MatrixView& m);
    void matmul(const MatrixView& m, const float* prepared, size_t preparedStride, int tokens, float* y,
        size_t yStride, int r0, int r1);
    float scaleAt(const MatrixView& m, const uint16_t* p, size_t i);
    void scoresI8(const float* q, int rows, int dim, const int8_t* codes, const float* scales, int n, float factor,
        float* s, size_t stride);
    void mixI8(const float* w, size_t stride, int rows, int dim, const int8_t* codes, const float* scales, int n,
        float* out);
    void attendRunI8(const int16_t* q, const float* qFactors, int rows, int dim, const int8_t* keys,
        const float* keyScales, const int8_t* values, const float* valueScales, int n, const uint8_t* hidden,
        float* partial, size_t entry);
} // namespace portable

} // namespace velquin::inference
