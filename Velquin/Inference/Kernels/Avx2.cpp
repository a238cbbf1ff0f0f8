// AVX2 + FMA + F16C kernels. This file alone is compiled with those instructions enabled; nothing in
// it runs unless the CPU reports them (see Dispatch.cpp).
#include "Inference/Kernels/Kernels.h"
#include "Inference/Kernels/Tiles.h"
#include "Inference/Kernels/Avx2Helpers.h"
#include "Inference/Kernels/DecodeRun.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace velquin::inference {

namespace {

using avx2::halfToFloat;
using avx2::hsum;
using avx2::load8Half;

// The fast paths: 4- and 8-bit codes whose rows and groups come in whole blocks of 32 columns.
inline bool fast(const MatrixView& m)
{
    return (m.bits == 4 || m.bits == 8) && m.cols % 32 == 0 && m.groupSize % 32 == 0;
}

// Integer paths: 4-bit codes in groups of 64 multiply the input rounded to bytes (see
// roundsInputToBytes); 8-bit codes the input rounded to 16 bits per block of 32 columns (scaled by
// the block's largest magnitude, so the rounding error is at most 1/65534 of it), by pairs in
// 32-bit integers, twice the work per instruction of unpacking codes to floats.
inline bool integer(const MatrixView& m)
{
    return fast(m) && (m.bits == 8 || roundsInputToBytes(m));
}

// Prepared layout of the integer paths: the rounded input (int16, in the order the codes unpack),
// the group sums of x at prepared + cols, and at prepared + cols + cols / 8 the scale of each
// 16-bit block, repeated per 128-bit lane as the products come out.
inline const int16_t* roundedInput(const float* prepared) { return reinterpret_cast<const int16_t*>(prepared); }
inline size_t blockScalesAt(const MatrixView& m) { return size_t(m.cols) + size_t(m.cols) / 8; }

float roundBlock(const float* x, int n, float* rounded)
{
    float amax = 0;
    bool finite = true;
    for (int i = 0; i < n; ++i) {
        finite = finite && std::isfinite(x[i]);
        amax = std::max(amax, std::abs(x[i]));
    }
    if (!finite || amax == 0) {
        // A NaN or an infinity must show in the result (through a NaN step), not become zeros.
        std::fill(rounded, rounded + n, 0.0f);
        return finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
    }
    const float inv = 32767.0f / amax;
    for (int i = 0; i < n; ++i)
        rounded[i] = std::nearbyint(x[i] * inv);
    return amax / 32767.0f;
}

// Bytes per block of 64 columns: its 32 even columns, then its 32 odd ones (the order of a block's
// low and high nibbles); the steps repeat per lane as the integer sums come out: lanes 0-3 hold
// the first 32 columns, lanes 4-7 the next. The group sums are those of the rounded input.
void prepareBytes(const MatrixView& m, const float* x, float* prepared)
{
    int8_t* q = reinterpret_cast<int8_t*>(prepared);
    float* sums = prepared + m.cols;
    float* steps = prepared + blockScalesAt(m);
    int8_t r[1024];
    float blockSteps[32];
    for (int g = 0; g < m.groups(); ++g) {
        const int c0 = g * m.groupSize;
        sums[g] = roundGroupToBytes(x + c0, m.groupSize, r, blockSteps);
        for (int c = 0; c < m.groupSize; c += 64) {
            for (int i = 0; i < 32; ++i) {
                q[c0 + c + i] = r[c + 2 * i];
                q[c0 + c + 32 + i] = r[c + 2 * i + 1];
            }
            float* s = steps + (c0 + c) / 8;
            for (int i = 0; i < 4; ++i) {
                s[i] = blockSteps[c / 32];
                s[4 + i] = blockSteps[c / 32 + 1];
            }
        }
    }
}

// 8-bit codes: the input rounded to 16 bits.
void prepareInteger(const MatrixView& m, const float* x, float* prepared)
{
    // The rounded values are built here and copied in bytes: the buffer is a float array.
    char* q = reinterpret_cast<char*>(prepared);
    float* steps = prepared + blockScalesAt(m);
    float r[32];
    int16_t o[32];
    // 32 columns per 32 bytes: 0..7 | 16..23 and 8..15 | 24..31.
    for (int c = 0; c < m.cols; c += 32) {
        const float a = roundBlock(x + c, 32, r);
        for (int i = 0; i < 8; ++i) {
            o[i] = int16_t(r[i]);
            o[8 + i] = int16_t(r[16 + i]);
            o[16 + i] = int16_t(r[8 + i]);
            o[24 + i] = int16_t(r[24 + i]);
        }
        std::memcpy(q + size_t(c) * 2, o, sizeof o);
        float* s = steps + c / 4;
        for (int i = 0; i < 8; ++i)
            s[i] = a;
    }
}

// 4-bit rows unpack a block of 16 bytes into its 16 low nibbles (even columns) and then its 16 high
// nibbles (odd columns); the prepared input holds x in that order so no shuffle runs per row.
void prepareInput(const MatrixView& m, const float* x, float* prepared)
{
    if (!fast(m)) {
        portable::prepareInput(m, x, prepared);
        return;
    }
    if (roundsInputToBytes(m)) {
        prepareBytes(m, x, prepared);
        return;
    }
    if (integer(m)) {
        prepareInteger(m, x, prepared);
    } else { // 4 bits, groups of 32
        for (int c = 0; c < m.cols; c += 32) {
            for (int i = 0; i < 16; ++i) {
                prepared[c + i] = x[c + 2 * i];
                prepared[c + 16 + i] = x[c + 2 * i + 1];
            }
        }
    }
    float* sums = prepared + m.cols;
    for (int g = 0; g < m.groups(); ++g) {
        __m256 s = _mm256_setzero_ps();
        for (int c = g * m.groupSize; c < (g + 1) * m.groupSize; c += 8)
            s = _mm256_add_ps(s, _mm256_loadu_ps(x + c));
        sums[g] = hsum(s);
    }
}

__attribute__((always_inline)) inline float biasTerm(const MatrixView& m, int r, const float* sums)
{
    const int groups = m.groups();
    const uint16_t* b = m.biases + size_t(r) * size_t(groups);
    __m256 acc = _mm256_setzero_ps();
    int g = 0;
    for (; g + 8 <= groups; g += 8)
        acc = _mm256_fmadd_ps(load8Half(b + g, m.bf16Scales), _mm256_loadu_ps(sums + g), acc);
    float s = hsum(acc);
    for (; g < groups; ++g)
        s += halfToFloat(b[g], m.bf16Scales) * sums[g];
    return s;
}

// Two rows per pass share every load of the input.
void matvec4(const MatrixView& m, const float* xp, float* y, int r0, int r1)
{
    const float* sums = xp + m.cols;
    const int groups = m.groups();
    const __m128i low = _mm_set1_epi8(0x0f);
    auto unpack = [&](const uint8_t* p, __m256& f0, __m256& f1, __m256& f2, __m256& f3) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i lo = _mm_and_si128(b, low);
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), low);
        f0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo));
        f1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)));
        f2 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi));
        f3 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)));
    };
    for (int r = r0; r < r1; ++r) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(m.codes + size_t(r) * m.wordsPerRow);
        const uint16_t* sa = m.scales + size_t(r) * size_t(groups);
        __m256 acc = _mm256_setzero_ps();
        for (int g = 0; g < groups; ++g) {
            __m256 t0 = _mm256_setzero_ps(), t1 = _mm256_setzero_ps();
            for (int c = g * m.groupSize; c < (g + 1) * m.groupSize; c += 32) {
                __m256 f0, f1, f2, f3;
                unpack(a + c / 2, f0, f1, f2, f3);
                t0 = _mm256_fmadd_ps(f0, _mm256_loadu_ps(xp + c), t0);
                t1 = _mm256_fmadd_ps(f1, _mm256_loadu_ps(xp + c + 8), t1);
                t0 = _mm256_fmadd_ps(f2, _mm256_loadu_ps(xp + c + 16), t0);
                t1 = _mm256_fmadd_ps(f3, _mm256_loadu_ps(xp + c + 24), t1);
            }
            acc = _mm256_fmadd_ps(_mm256_add_ps(t0, t1), _mm256_set1_ps(halfToFloat(sa[g], m.bf16Scales)), acc);
        }
        y[r] = hsum(acc) + biasTerm(m, r, sums);
    }
}

// Codes are read this far ahead of use: the next page of a row before the hardware would.
constexpr int kPrefetch = 2048;

// Rows against N rounded inputs, with each block of codes unpacked once for all N of them, whose
// partial sums stay in registers. 8-bit rows multiply inputs rounded to 16 bits: 32 bytes of codes
// hold 32 columns, widened by the low and high halves of each 128-bit lane into two vectors whose
// order the prepared input repeats. 4-bit rows multiply inputs rounded to bytes: each block of 32
// bytes of codes (64 columns) splits into its low nibbles (even columns) and high ones (odd
// columns), multiplied with the input's bytes in pairs to 16 bits (at most 2 x 15 x 127, no
// saturation) and in fours to 32 bits.
template <bool Bytes, int N>
void matmulCodesBlock(const MatrixView& m, const float* const* prepared, float* const* y, int r0, int r1)
{
    constexpr int kColumns = Bytes ? 64 : 32; // columns per 32 bytes of codes
    constexpr int kStepsPerColumn = Bytes ? 8 : 4; // block steps: 8 floats per kColumns
    using Input = std::conditional_t<Bytes, int8_t, int16_t>;
    const int groups = m.groups();
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    const Input* xq[N];
    const float* steps[N];
    for (int k = 0; k < N; ++k) {
        xq[k] = reinterpret_cast<const Input*>(prepared[k]);
        steps[k] = prepared[k] + blockScalesAt(m);
    }
    for (int r = r0; r < r1; ++r) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(m.codes + size_t(r) * m.wordsPerRow);
        const uint16_t* sa = m.scales + size_t(r) * size_t(groups);
        __m256 acc[N];
        for (int k = 0; k < N; ++k)
            acc[k] = _mm256_setzero_ps();
        for (int g = 0; g < groups; ++g) {
            const size_t cBegin = size_t(g) * size_t(m.groupSize), cEnd = cBegin + size_t(m.groupSize);
            _mm_prefetch(reinterpret_cast<const char*>(a + cBegin * size_t(m.bits) / 8) + kPrefetch, _MM_HINT_T0);
            __m256 t[N];
            for (int k = 0; k < N; ++k)
                t[k] = _mm256_setzero_ps();
            for (size_t c = cBegin; c < cEnd; c += kColumns) {
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + c * size_t(m.bits) / 8));
                __m256i u0, u1;
                if constexpr (Bytes) {
                    u0 = _mm256_and_si256(b, low);
                    u1 = _mm256_and_si256(_mm256_srli_epi16(b, 4), low);
                } else {
                    u0 = _mm256_unpacklo_epi8(b, zero);
                    u1 = _mm256_unpackhi_epi8(b, zero);
                }
                for (int k = 0; k < N; ++k) {
                    const __m256i* xv = reinterpret_cast<const __m256i*>(xq[k] + c);
                    __m256i p;
                    if constexpr (Bytes)
                        p = _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(u0, _mm256_loadu_si256(xv)), ones),
                            _mm256_madd_epi16(_mm256_maddubs_epi16(u1, _mm256_loadu_si256(xv + 1)), ones));
                    else
                        p = _mm256_add_epi32(_mm256_madd_epi16(u0, _mm256_loadu_si256(xv)),
                            _mm256_madd_epi16(u1, _mm256_loadu_si256(xv + 1)));
                    t[k] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_loadu_ps(steps[k] + c / kStepsPerColumn), t[k]);
                }
            }
            const __m256 scale = _mm256_set1_ps(halfToFloat(sa[g], m.bf16Scales));
            for (int k = 0; k < N; ++k)
                acc[k] = _mm256_fmadd_ps(t[k], scale, acc[k]);
        }
        for (int k = 0; k < N; ++k)
            y[k][r] = hsum(acc[k]) + biasTerm(m, r, prepared[k] + m.cols);
    }
}

template <int N>
void matmulIntegerBlock(const MatrixView& m, const float* const* prepared, float* const* y, int r0, int r1)
{
    if (roundsInputToBytes(m))
        matmulCodesBlock<true, N>(m, prepared, y, r0, r1);
    else
        matmulCodesBlock<false, N>(m, prepared, y, r0, r1);
}

void matvec(const MatrixView& m, const float* prepared, float* y, int r0, int r1);

bool batches(const MatrixView& m)
{
    return integer(m);
}

void matmul(const MatrixView& m, const float* prepared, size_t preparedStride, int tokens, float* y, size_t yStride,
    int r0, int r1)
{
    if (!batches(m)) {
        for (int t = 0; t < tokens; ++t)
            matvec(m, prepared + size_t(t) * preparedStride, y + size_t(t) * yStride, r0, r1);
        return;
    }
    tiledProduct(prepared, preparedStride, tokens, y, yStride, r0, r1,
        [&](auto inputs, const float* const* p, float* const* out, int rs, int re) {
            matmulIntegerBlock<decltype(inputs)::value>(m, p, out, rs, re);
        });
}

template <DType T> inline __m256 load8(const void* data, size_t i)
{
    if constexpr (T == DType::F32)
        return _mm256_loadu_ps(static_cast<const float*>(data) + i);
    else
        return load8Half(static_cast<const uint16_t*>(data) + i, T == DType::BF16);
}

template <DType T> inline float floatAt(const void* data, size_t i)
{
    if constexpr (T == DType::F32)
        return static_cast<const float*>(data)[i];
    else
        return halfToFloat(static_cast<const uint16_t*>(data)[i], T == DType::BF16);
}

// One type per instantiation, so the loop body is only loads and products, with four chains of
// sums so that each product does not wait on the one before.
template <DType T> void matvecFloat(const MatrixView& m, const float* x, float* y, int r0, int r1)
{
    const int cols = m.cols;
    for (int r = r0; r < r1; ++r) {
        const size_t base = size_t(r) * size_t(cols);
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        int c = 0;
        for (; c + 32 <= cols; c += 32) {
            a0 = _mm256_fmadd_ps(load8<T>(m.data, base + size_t(c)), _mm256_loadu_ps(x + c), a0);
            a1 = _mm256_fmadd_ps(load8<T>(m.data, base + size_t(c) + 8), _mm256_loadu_ps(x + c + 8), a1);
            a2 = _mm256_fmadd_ps(load8<T>(m.data, base + size_t(c) + 16), _mm256_loadu_ps(x + c + 16), a2);
            a3 = _mm256_fmadd_ps(load8<T>(m.data, base + size_t(c) + 24), _mm256_loadu_ps(x + c + 24), a3);
        }
        for (; c + 8 <= cols; c += 8)
            a0 = _mm256_fmadd_ps(load8<T>(m.data, base + size_t(c)), _mm256_loadu_ps(x + c), a0);
        float s = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        for (; c < cols; ++c)
            s += floatAt<T>(m.data, base + size_t(c)) * x[c];
        y[r] = s;
    }
}

void matvecFloat(const MatrixView& m, const float* x, float* y, int r0, int r1)
{
    switch (m.dtype) {
    case DType::F16:
        matvecFloat<DType::F16>(m, x, y, r0, r1);
        break;
    case DType::BF16:
        matvecFloat<DType::BF16>(m, x, y, r0, r1);
        break;
    default:
        matvecFloat<DType::F32>(m, x, y, r0, r1);
    }
}

void matvec(const MatrixView& m, const float* prepared, float* y, int r0, int r1)
{
    if (!m.bits) {
        matvecFloat(m, prepared, y, r0, r1);
    } else if (!fast(m)) {
        portable::matvec(m, prepared, y, r0, r1);
    } else if (integer(m)) {
        matmulIntegerBlock<1>(m, &prepared, &y, r0, r1);
    } else {
        matvec4(m, prepared, y, r0, r1);
    }
}

// Plain rows are contiguous: one conversion over all of them.
template <DType T> void plainRowsToFloat(const MatrixView& m, int r0, int r1, float* out)
{
    const size_t begin = size_t(r0) * size_t(m.cols), n = size_t(r1 - r0) * size_t(m.cols);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, load8<T>(m.data, begin + i));
    for (; i < n; ++i)
        out[i] = floatAt<T>(m.data, begin + i);
}

void rowsToFloat(const MatrixView& m, int r0, int r1, float* out)
{
    if (!m.bits) {
        switch (m.dtype) {
        case DType::F16:
            plainRowsToFloat<DType::F16>(m, r0, r1, out);
            break;
        case DType::BF16:
            plainRowsToFloat<DType::BF16>(m, r0, r1, out);
            break;
        default:
            plainRowsToFloat<DType::F32>(m, r0, r1, out);
        }
        return;
    }
    if (!fast(m)) {
        portable::rowsToFloat(m, r0, r1, out);
        return;
    }
    const int groups = m.groups();
    const __m128i low = _mm_set1_epi8(0x0f);
    for (int r = r0; r < r1; ++r) {
        float* o = out + size_t(r - r0) * size_t(m.cols);
        const uint8_t* a = reinterpret_cast<const uint8_t*>(m.codes + size_t(r) * m.wordsPerRow);
        for (int g = 0; g < groups; ++g) {
            const size_t at = size_t(r) * size_t(groups) + size_t(g);
            const __m256 scale = _mm256_set1_ps(halfToFloat(m.scales[at], m.bf16Scales));
            const __m256 bias = _mm256_set1_ps(halfToFloat(m.biases[at], m.bf16Scales));
            for (int c = g * m.groupSize; c < (g + 1) * m.groupSize; c += 16) {
                __m128i v0, v1;
                if (m.bits == 4) {
                    // 8 bytes -> 16 codes in column order: interleave low and high nibbles.
                    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + c / 2));
                    const __m128i codes = _mm_unpacklo_epi8(_mm_and_si128(b, low), _mm_and_si128(_mm_srli_epi16(b, 4), low));
                    v0 = codes;
                    v1 = _mm_srli_si128(codes, 8);
                } else {
                    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c));
                    v0 = b;
                    v1 = _mm_srli_si128(b, 8);
                }
                _mm256_storeu_ps(o + c, _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v0)), scale, bias));
                _mm256_storeu_ps(o + c + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v1)), scale, bias));
            }
        }
    }
}

void toF16(const float* x, uint16_t* out, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
            _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i)
        out[i] = _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// Eight int8 codes as floats.
inline __m256 load8Codes(const int8_t* p)
{
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// x / scale rounded to a code; a value that is not a number (from a NaN input) becomes 0.
inline int8_t i8Code(float q)
{
    q = std::nearbyint(q);
    return q >= 127.0f ? int8_t(127) : q <= -127.0f ? int8_t(-127) : q == q ? int8_t(q) : int8_t(0);
}

float roundToI8(const float* x, int n, int8_t* codes)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 top = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8)
        top = _mm256_max_ps(top, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)));
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    float largest = _mm_cvtss_f32(m);
    for (; i < n; ++i)
        largest = std::max(largest, std::abs(x[i]));
    const float scale = largest / 127.0f;
    if (!(scale > 0)) {
        std::memset(codes, 0, size_t(n));
        return scale;
    }
    // Division, not a product with the reciprocal: the codes must match the portable rounding.
    const __m256 s = _mm256_set1_ps(scale);
    const __m256 low = _mm256_set1_ps(-127.0f), high = _mm256_set1_ps(127.0f);
    i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 q = _mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(x + i), s), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        q = _mm256_min_ps(_mm256_max_ps(q, low), high);
        const __m256i w = _mm256_cvtps_epi32(q);
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + i), _mm_packs_epi16(words, words));
    }
    for (; i < n; ++i)
        codes[i] = i8Code(x[i] / scale);
    return scale;
}

float dotI8(const int8_t* codes, const float* b, int n)
{
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(load8Codes(codes + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(load8Codes(codes + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps(load8Codes(codes + i), _mm256_loadu_ps(b + i), acc0);
    float s = hsum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i)
        s += float(codes[i]) * b[i];
    return s;
}

void axpyI8(float alpha, const int8_t* codes, float* y, int n)
{
    const __m256 a = _mm256_set1_ps(alpha);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(a, load8Codes(codes + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += alpha * float(codes[i]);
}

float dot(const float* a, const float* b, int n)
{
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8)
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    float s = hsum(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

void axpy(float alpha, const float* x, float* y, int n)
{
    const __m256 a = _mm256_set1_ps(alpha);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(a, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += alpha * x[i];
}

// Scores of R query vectors against one key after another: each key's codes widened once for all R.
template <int R>
void scoresRows(const float* q, int dim, const int8_t* codes, const float* scales, int n, float factor, float* s,
    size_t stride)
{
    for (int j = 0; j < n; ++j) {
        const int8_t* c = codes + size_t(j) * size_t(dim);
        __m256 acc[R];
        for (int r = 0; r < R; ++r)
            acc[r] = _mm256_setzero_ps();
        int i = 0;
        for (; i + 8 <= dim; i += 8) {
            const __m256 k = load8Codes(c + i);
            for (int r = 0; r < R; ++r)
                acc[r] = _mm256_fmadd_ps(k, _mm256_loadu_ps(q + size_t(r) * size_t(dim) + size_t(i)), acc[r]);
        }
        const float f = factor * scales[j];
        for (int r = 0; r < R; ++r) {
            float sum = hsum(acc[r]);
            for (int t = i; t < dim; ++t)
                sum += float(c[t]) * q[size_t(r) * size_t(dim) + size_t(t)];
            s[size_t(r) * stride + size_t(j)] = f * sum;
        }
    }
}

void scoresI8(const float* q, int rows, int dim, const int8_t* codes, const float* scales, int n, float factor,
    float* s, size_t stride)
{
    forAttentionRows(rows, [&](auto r) { scoresRows<decltype(r)::value>(q, dim, codes, scales, n, factor, s, stride); });
}

// Weighted sums of R rows over a run of values: 16 outputs of every row held in registers while a
// block of values (in the first-level cache) passes, then the next 16.
template <int R>
void mixRows(const float* w, size_t stride, int dim, const int8_t* codes, const float* scales, int n, float* out)
{
    constexpr int kBlock = 64;
    float weights[R][kBlock];
    bool any[kBlock];
    for (int j0 = 0; j0 < n; j0 += kBlock) {
        const int count = weighBlock(w, stride, R, scales, j0, n, weights[0], any);
        const int8_t* block = codes + size_t(j0) * size_t(dim);
        int i = 0;
        for (; i + 16 <= dim; i += 16) {
            __m256 lo[R], hi[R];
            for (int r = 0; r < R; ++r) {
                lo[r] = _mm256_setzero_ps();
                hi[r] = _mm256_setzero_ps();
            }
            for (int j = 0; j < count; ++j) {
                if (!any[j])
                    continue;
                const int8_t* c = block + size_t(j) * size_t(dim) + size_t(i);
                const __m256 a = load8Codes(c), b = load8Codes(c + 8);
                for (int r = 0; r < R; ++r) {
                    const __m256 wr = _mm256_set1_ps(weights[r][j]);
                    lo[r] = _mm256_fmadd_ps(wr, a, lo[r]);
                    hi[r] = _mm256_fmadd_ps(wr, b, hi[r]);
                }
            }
            for (int r = 0; r < R; ++r) {
                float* o = out + size_t(r) * size_t(dim) + size_t(i);
                _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), lo[r]));
                _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_loadu_ps(o + 8), hi[r]));
            }
        }
        for (; i < dim; ++i)
            for (int j = 0; j < count; ++j)
                if (any[j])
                    for (int r = 0; r < R; ++r)
                        out[size_t(r) * size_t(dim) + size_t(i)] += weights[r][j] * float(block[size_t(j) * size_t(dim) + size_t(i)]);
    }
}

void mixI8(const float* w, size_t stride, int rows, int dim, const int8_t* codes, const float* scales, int n,
    float* out)
{
    forAttentionRows(rows, [&](auto r) { mixRows<decltype(r)::value>(w, stride, dim, codes, scales, n, out); });
}

// One decoded token's attention over a run of 8-bit keys and values (see KernelSet::attendRunI8),
// in the very steps of the portable kernel: key codes widened to 16 bits multiply the query's 16-bit
// codes in pairs into exact integer sums (VPMADDWD), and values the 16-bit weights likewise; the
// exponential and the sum of the weights as decode_run takes them.

constexpr int kRunSlots = KernelSet::kRunSlots;

// The sums of four vectors of 8 partial sums each, as four integers.
inline __m128i sumFour(__m256i a, __m256i b, __m256i c, __m256i d)
{
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    const __m256i abcd = _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

inline __m256i widen16(const int8_t* p)
{
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Integer scores of R query rows against K keys from key j: dots[r * kRunSlots + j + k].
template <int R, int K>
__attribute__((always_inline)) inline void dotKeys(const int16_t* q, int dim, const int8_t* keys, int j, int32_t* dots)
{
    __m256i acc[K][R];
    for (int k = 0; k < K; ++k)
        for (int r = 0; r < R; ++r)
            acc[k][r] = _mm256_setzero_si256();
    int i = 0;
    for (; i + 16 <= dim; i += 16) {
        __m256i key[K];
        for (int k = 0; k < K; ++k)
            key[k] = widen16(keys + size_t(j + k) * size_t(dim) + size_t(i));
        for (int r = 0; r < R; ++r) {
            const __m256i query = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + size_t(r) * size_t(dim) + size_t(i)));
            for (int k = 0; k < K; ++k)
                acc[k][r] = _mm256_add_epi32(acc[k][r], _mm256_madd_epi16(key[k], query));
        }
    }
    const __m256i zero = _mm256_setzero_si256();
    for (int r = 0; r < R; ++r) {
        alignas(16) int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums),
            sumFour(acc[0][r], K > 1 ? acc[K > 1 ? 1 : 0][r] : zero, K > 2 ? acc[K > 2 ? 2 : 0][r] : zero,
                K > 3 ? acc[K > 3 ? 3 : 0][r] : zero));
        for (int k = 0; k < K; ++k) {
            int32_t dot = sums[k];
            for (int t = i; t < dim; ++t)
                dot += int32_t(q[size_t(r) * size_t(dim) + size_t(t)]) * int32_t(keys[size_t(j + k) * size_t(dim) + size_t(t)]);
            dots[r * kRunSlots + j + k] = dot;
        }
    }
}

// decode_run::expNonPositive's steps on 8 lanes, for x within [-86, 88] (2^n of either sign).
inline __m256 expSteps8(__m256 x)
{
    using namespace decode_run;
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2High), x);
    r = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Low), r);
    __m256 p = _mm256_set1_ps(kExpPoly[0]);
    for (int i = 1; i < 6; ++i)
        p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpPoly[i]));
    const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_castps_si256(y), _mm256_slli_epi32(_mm256_cvtps_epi32(n), 23)));
}

// decode_run::expNonPositive on 8 lanes, step for step.
inline __m256 expNonPositive8(__m256 x)
{
    return _mm256_andnot_ps(_mm256_cmp_ps(x, _mm256_set1_ps(decode_run::kExpFloor), _CMP_LT_OQ), expSteps8(x));
}

inline float largestOf(__m256 v)
{
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    return _mm_cvtss_f32(m);
}

// Weighted sums of R rows over 16 outputs from column i: two values at a time, their codes
// widened to 16 bits and interleaved (outputs 0-3 and 8-11 low, 4-7 and 12-15 high), times the
// rows' two 16-bit weights.
template <int R>
__attribute__((always_inline)) inline void mixOutputs(
    const int16_t* weights, int n, const int8_t* values, int dim, int i, const float* factors, float* partial, size_t entry)
{
    __m256i low[R], high[R];
    for (int r = 0; r < R; ++r)
        low[r] = high[r] = _mm256_setzero_si256();
    for (int j = 0; j < n; j += 2) {
        const int8_t* a = values + size_t(j) * size_t(dim) + size_t(i);
        const int8_t* b = j + 1 < n ? a + dim : a; // an odd run's last value pairs with a weight of 0
        const __m256i wa = widen16(a), wb = widen16(b);
        const __m256i lo = _mm256_unpacklo_epi16(wa, wb), hi = _mm256_unpackhi_epi16(wa, wb);
        for (int r = 0; r < R; ++r) {
            int32_t pair;
            std::memcpy(&pair, weights + r * (kRunSlots + 2) + j, sizeof pair);
            const __m256i w = _mm256_set1_epi32(pair);
            low[r] = _mm256_add_epi32(low[r], _mm256_madd_epi16(lo, w));
            high[r] = _mm256_add_epi32(high[r], _mm256_madd_epi16(hi, w));
        }
    }
    for (int r = 0; r < R; ++r) {
        const __m256 f = _mm256_set1_ps(factors[r]);
        float* o = partial + size_t(r) * entry + 2 + size_t(i);
        _mm256_storeu_ps(o, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(low[r], high[r], 0x20)), f));
        _mm256_storeu_ps(o + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_permute2x128_si256(low[r], high[r], 0x31)), f));
    }
}

template <int R>
void attendRunRows(const int16_t* q, const float* qFactors, int dim, const int8_t* keys, const float* keyScales,
    const int8_t* values, const float* valueScales, int n, const uint8_t* hidden, float* partial, size_t entry)
{
    using namespace decode_run;
    alignas(32) int32_t dots[R * kRunSlots + 16];
    alignas(32) float scores[kRunSlots + 16];
    alignas(32) int16_t weights[R * (kRunSlots + 2)];
    // The scales of the slots in use, 0 elsewhere (to a whole number of 16), and which are in use.
    alignas(32) float keyUsed[kRunSlots + 16], valueUsed[kRunSlots + 16], used[kRunSlots + 16];
    const int padded = (n + 15) / 16 * 16;
    bool any = false;
    for (int j = 0; j < padded; ++j) {
        const bool in = j < n && !(hidden && hidden[j]);
        keyUsed[j] = in ? keyScales[j] : 0.0f;
        valueUsed[j] = in ? valueScales[j] : 0.0f;
        used[j] = in ? 1.0f : 0.0f;
        any = any || in;
    }
    constexpr int K = R <= 2 ? 4 : R <= 4 ? 2 : 1; // K x R sums within 16 registers
    int j = 0;
    for (; j + K <= n; j += K) {
        prefetchRun(keys, values, dim, j, K);
        dotKeys<R, K>(q, dim, keys, j,  dots);
    }
    for (; j < n; ++j)
        dotKeys<R, 1>(q, dim, keys, j, dots);
    float factors[R];
    for (int r = 0; r < R; ++r) {
        float* e = partial + size_t(r) * entry;
        int16_t* w = weights + r * (kRunSlots + 2);
        if (!any) {
            noneSeen(e, dim);
            factors[r] = 0.0f;
            continue;
        }
        const __m256 qf = _mm256_set1_ps(qFactors[r]);
        const __m256 none = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
        __m256 top = none;
        int32_t* d = dots + r * kRunSlots;
        for (int t = n; t < padded; ++t)
            d[t] = 0;
        for (int j0 = 0; j0 < padded; j0 += 8) {
            const __m256 in = _mm256_cmp_ps(_mm256_load_ps(used + j0), _mm256_setzero_ps(), _CMP_NEQ_OQ);
            const __m256 f = _mm256_mul_ps(qf, _mm256_load_ps(keyUsed + j0));
            const __m256 score = _mm256_mul_ps(
                _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + j0))), f);
            _mm256_store_ps(scores + j0, score);
            top = _mm256_max_ps(top, _mm256_blendv_ps(none, score, in));
        }
        const float largestScore = largestOf(top);
        const __m256 shift = _mm256_set1_ps(largestScore);
        __m256 lanes[2] = { _mm256_setzero_ps(), _mm256_setzero_ps() };
        __m256 largest = _mm256_setzero_ps();
        for (int j0 = 0; j0 < padded; j0 += 8) {
            const __m256 in = _mm256_cmp_ps(_mm256_load_ps(used + j0), _mm256_setzero_ps(), _CMP_NEQ_OQ);
            const __m256 weight = _mm256_and_ps(in, expNonPositive8(_mm256_sub_ps(_mm256_load_ps(scores + j0), shift)));
            lanes[(j0 / 8) % 2] = _mm256_add_ps(lanes[(j0 / 8) % 2], weight);
            const __m256 scaled = _mm256_mul_ps(weight, _mm256_load_ps(valueUsed + j0));
            _mm256_store_ps(scores + j0, scaled);
            largest = _mm256_max_ps(largest, scaled);
        }
        const float sum = hsum(_mm256_add_ps(lanes[0], lanes[1]));
        const float largestWeight = largestOf(largest);
        const __m256 inverse = _mm256_set1_ps(largestWeight > 0 ? kWeightCodes / largestWeight : 0.0f);
        for (int j0 = 0; j0 < padded; j0 += 8) {
            const __m256 code = _mm256_min_ps(
                _mm256_round_ps(_mm256_mul_ps(_mm256_load_ps(scores + j0), inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                _mm256_set1_ps(kWeightCodes));
            const __m256i c = _mm256_cvtps_epi32(code);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + j0),
                _mm_packs_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1)));
        }
        w[n] = 0;
        factors[r] = largestWeight / kWeightCodes / sum;
        e[0] = largestScore;
        e[1] = sum;
    }
    if (!any)
        return;
    int i = 0;
    for (; i + 16 <= dim; i += 16)
        mixOutputs<R>(weights, n, values, dim, i, factors, partial, entry);
    for (; i < dim; ++i)
        for (int r = 0; r < R; ++r) {
            int32_t total = 0;
            for (int jj = 0; jj < n; ++jj)
                total += int32_t(weights[r * (kRunSlots + 2) + jj]) * int32_t(values[size_t(jj) * size_t(dim) + size_t(i)]);
            partial[size_t(r) * entry + 2 + size_t(i)] = float(total) * factors[r];
        }
}

void attendRunI8(const int16_t* q, const float* qFactors, int rows, int dim, const int8_t* keys,
    const float* keyScales, const int8_t* values, const float* valueScales, int n, const uint8_t* hidden,
    float* partial, size_t entry)
{
    forAttentionRows(rows, [&](auto r) {
        attendRunRows<decltype(r)::value>(q, qFactors, dim, keys, keyScales, values, valueScales, n, hidden, partial, entry);
    });
}

// exp(x) on 8 lanes: below -86 it stays at exp(-86), above 88 it is infinite (a NaN comes out as
// exp(-86), which the callers multiply by the NaN itself).
inline __m256 exp8(__m256 x)
{
    const __m256 over = _mm256_cmp_ps(x, _mm256_set1_ps(88.0f), _CMP_GT_OQ);
    const __m256 e = expSteps8(_mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(decode_run::kExpFloor)), _mm256_set1_ps(88.0f)));
    return _mm256_blendv_ps(e, _mm256_set1_ps(std::numeric_limits<float>::infinity()), over);
}

// gate = gate * sigmoid(argument(gate)) * up, 8 values at a time; the last few go through the same
// vector steps in a padded copy, so every value is worked out alike wherever a slice begins.
template <typename Argument> inline void sigmoidGated(float* gate, const float* up, int n, Argument&& argument)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    auto eight = [&](__m256 g, __m256 u) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), argument(g)));
        return _mm256_mul_ps(_mm256_div_ps(g, _mm256_add_ps(one, e)), u);
    };
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(gate + i, eight(_mm256_loadu_ps(gate + i), _mm256_loadu_ps(up + i)));
    if (i < n) {
        alignas(32) float g[8] = {}, u[8] = {};
        std::copy(gate + i, gate + n, g);
        std::copy(up + i, up + n, u);
        _mm256_store_ps(g, eight(_mm256_load_ps(g), _mm256_load_ps(u)));
        std::copy(g, g + (n - i), gate + i);
    }
}

void siluMul(float* gate, const float* up, int n)
{
    sigmoidGated(gate, up, n, [](__m256 g) { return g; });
}

// 0.5 g (1 + tanh(u)) = g sigmoid(2u), u = sqrt(2 / pi) (g + 0.044715 g^3).
void geluTanhMul(float* gate, const float* up, int n)
{
    const __m256 a = _mm256_set1_ps(2.0f * 0.7978845608028654f), b = _mm256_set1_ps(2.0f * 0.7978845608028654f * 0.044715f);
    sigmoidGated(gate, up, n, [&](__m256 g) { return _mm256_mul_ps(g, _mm256_fmadd_ps(_mm256_mul_ps(g, g), b, a)); });
}

} // namespace

const KernelSet* avx2Kernels()
{
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
        && __builtin_cpu_supports("f16c");
    static const KernelSet set { "avx2", prepareInput, matvec, batches, matmul, rowsToFloat, toF16,
        roundToI8, dotI8, axpyI8, dot, axpy, scoresI8, mixI8, attendRunI8, nullptr, nullptr,
        nullptr, siluMul, geluTanhMul };
    return supported ? &set : nullptr;
}

} // namespace velquin::inference
