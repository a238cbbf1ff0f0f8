// Small AVX2 + F16C helpers shared by the files compiled with those instructions. Include it only
// from such a file: nothing here may run unless the CPU reports them.
#pragma once

#include "Inference/Tensor.h"

#include <immintrin.h>

#include <cstdint>

namespace velquin::inference::avx2 {

inline float hsum(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Eight half-precision values (IEEE F16 or BF16) widened to floats.
inline __m256 load8Half(const uint16_t* p, bool bf16)
{
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (bf16)
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    return _mm256_cvtph_ps(h);
}

inline float halfToFloat(uint16_t h, bool bf16)
{
    return bf16 ? bf16ToFloat(h) : _cvtsh_ss(h);
}

} // namespace velquin::inference::avx2
