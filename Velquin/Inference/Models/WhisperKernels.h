#pragma once

#include "Inference/Tensor.h"

#include <cstddef>
#include <cstdint>

namespace velquin::inference {

// The element-wise passes of the speech encoders, per instruction set: F16/BF16 weights to
// floats, GELU and SiLU, and the exponentials of a softmax row. The AVX2 (AVX-512) set is used only
// when the CPU has it and the shared kernels chose it too (so VELQUIN_KERNELS=portable runs the
// plain code here, and VELQUIN_KERNELS=avx2 the AVX2 set).
struct WhisperKernels
{
    // out[i] = in[i] for `n` values of `dtype` (F32, F16 or BF16).
    void (*toFloat)(DType dtype, const void* in, size_t n, float* out);
    // x[i] = gelu(x[i] + bias[i]) (the exact form, with erf); `bias` may be null.
    void (*biasGelu)(float* x, const float* bias, int n);
    // The row becomes softmax(row) over its first `visible` values, zero after them.
    void (*softmax)(float* row, int visible, int n);
    // One query of one head against `n` keys of `hd` values, key j at k + j * ld:
    // s[j] = scale * (q . key j). In floats (the decoder's own keys) and in half precision (the
    // audio's).
    void (*scores)(const float* q, const float* k, size_t ld, int hd, int n, float scale, float* s);
    void (*scoresF16)(const float* q, const uint16_t* k, size_t ld, int hd, int n, float scale, float* s);
    // out[i] = sum_j s[j] * value j [i] for i < hd, value j at v + j * ld.
    void (*mix)(const float* s, const float* v, size_t ld, int hd, int n, float* out);
    void (*mixF16)(const float* s, const uint16_t* v, size_t ld, int hd, int n, float* out);
    // The gates of the Conformer speech encoders: x[i] = silu(x[i] + bias[i]) (`bias` may be null),
    // and the gated linear unit out[i] = a[i] * sigmoid(gate[i]).
    void (*biasSilu)(float* x, const float* bias, int n);
    void (*glu)(const float* a, const float* gate, int n, float* out);
    // log(sum(exp(x[i]))) over `n` values, stable for -inf entries (-inf when all are): a decoded
    // token's log-probability over the whole vocabulary. The sum is kept in doubles.
    double (*logSumExp)(const float* x, int n);

    static const WhisperKernels& best();
};

namespace whisper_detail {
    const WhisperKernels& portableWhisperKernels();
    // Nullptr when the CPU lacks AVX2, FMA or F16C.
    const WhisperKernels* avx2WhisperKernels();
    // The AVX2 set with its widest passes in AVX-512; nullptr when the CPU lacks either.
    const WhisperKernels* avx512WhisperKernels();
} // namespace whisper_detail

} // namespace velquin::inference
