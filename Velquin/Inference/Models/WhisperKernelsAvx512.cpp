// Whisper's widest element-wise passes (a softmax row over 1,500 frames, GELU over the
// feed-forward) with AVX-512, sixteen values at a time; the rest are the AVX2 set's. This file
// alone is compiled with those instructions; nothing in it runs unless the CPU reports them.
#include "Inference/Models/WhisperKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace velquin::inference {

namespace {

// e^x as the AVX2 set works it out, sixteen at a time: x = n ln2 + r with |r| <= ln2 / 2, a
// degree-6 polynomial for e^r, and 2^n put into the exponent bits. Inputs below -87 give
// (nearly) 0.
inline __m512 exp16(__m512 x)
{
    x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3f)), _mm512_set1_ps(88.3f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    const __m512i scale = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(p, _mm512_castsi512_ps(scale));
}

// gelu(x) = x/2 (1 + erf(x / sqrt 2)), erf by Abramowitz and Stegun 7.1.26 (error below 1.5e-7),
// as in the AVX2 set.
inline __m512 gelu16(__m512 x)
{
    const __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(0.70710678f));
    const __m512 a = _mm512_abs_ps(z);
    const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(a, _mm512_set1_ps(0.3275911f), _mm512_set1_ps(1.0f)));
    __m512 p = _mm512_set1_ps(1.061405429f);
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
    p = _mm512_mul_ps(p, t);
    const __m512 e = exp16(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), a), a)); // e^(-a^2)
    __m512 erf = _mm512_fnmadd_ps(p, e, _mm512_set1_ps(1.0f));
    // erf takes z's sign.
    erf = _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(erf),
        _mm512_and_si512(_mm512_castps_si512(z), _mm512_set1_epi32(int(0x80000000u)))));
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), _mm512_add_ps(_mm512_set1_ps(1.0f), erf));
}

inline __mmask16 first(int count)
{
    return __mmask16((1u << count) - 1u);
}

void biasGelu(float* x, const float* bias, int n)
{
    for (int i = 0; i < n; i += 16) {
        const __mmask16 m = first(std::min(16, n - i));
        __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        if (bias)
            v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, bias + i));
        _mm512_mask_storeu_ps(x + i, m, gelu16(v));
    }
}

void softmax(float* row, int visible, int n)
{
    __m512 m16 = _mm512_set1_ps(-INFINITY);
    for (int j = 0; j < visible; j += 16)
        m16 = _mm512_max_ps(m16, _mm512_mask_loadu_ps(m16, first(std::min(16, visible - j)), row + j));
    const __m512 peak = _mm512_set1_ps(_mm512_reduce_max_ps(m16));
    __m512 s16 = _mm512_setzero_ps();
    for (int j = 0; j < visible; j += 16) {
        const __mmask16 m = first(std::min(16, visible - j));
        const __m512 e = _mm512_maskz_mov_ps(m, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + j), peak)));
        _mm512_mask_storeu_ps(row + j, m, e);
        s16 = _mm512_add_ps(s16, e);
    }
    const __m512 inverse = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(s16));
    for (int j = 0; j < visible; j += 16) {
        const __mmask16 m = first(std::min(16, visible - j));
        _mm512_mask_storeu_ps(row + j, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, row + j), inverse));
    }
    for (int j = visible; j < n; ++j)
        row[j] = 0.0f;
}

} // namespace

namespace whisper_detail {

const WhisperKernels* avx512WhisperKernels()
{
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    static const WhisperKernels set = [] {
        const WhisperKernels* avx2 = avx2WhisperKernels();
        WhisperKernels s = avx2 ? *avx2 : portableWhisperKernels();
        s.biasGelu = biasGelu;
        s.softmax = softmax;
        return s;
    }();
    return supported && avx2WhisperKernels() ? &set : nullptr;
}

} // namespace whisper_detail

} // namespace velquin::inference
