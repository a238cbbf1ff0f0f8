// Whisper's element-wise passes with AVX2 + FMA + F16C. This file alone is compiled with those
// instructions; nothing in it runs unless the CPU reports them.
#include "Inference/Models/WhisperKernels.h"
#include "Inference/Kernels/Avx2Helpers.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velquin::inference {

namespace {

using avx2::hsum;
using avx2::load8Half;

// Halves the candidates three times, 8 to 4 to 2 to 1, the larger of each pair surviving in the
// low lanes.
inline float hmax(__m256 v)
{
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// e^x to about one unit in the last place: x = n ln2 + r with |r| <= ln2 / 2, a degree-6
// polynomial for e^r, and 2^n put into the exponent bits. Inputs below -87 give (nearly) 0.
inline __m256 exp8(__m256 x)
{
    // The bounds keep n within -126..127, so that n + 127 below lands in 1..254, the exponents of
    // normal floats. Beyond them the shifted bits would stand for zero, infinity or a wrong sign.
    // An input of -inf becomes -87.3 here.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.3f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln2 is subtracted in two parts, 0.693359375 and then -0.000212194440. The first has so few
    // significant bits that n times it is exact, which keeps the rounding error of r small.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    // Horner's scheme from the highest power down; the last step multiplies by r * r and adds 1 +
    // r, the two leading terms of the series.
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // Builds 2^n directly as a bit pattern: for n = 3, 130 shifted left by 23 is the float 8.0.
    const __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
}

// gelu(x) = x/2 (1 + erf(x / sqrt 2)), erf by Abramowitz and Stegun 7.1.26 (error below 1.5e-7).
inline __m256 gelu8(__m256 x)
{
    // -0.0f has only its sign bit set, so this mask can clear a sign, flip it or copy it.
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(0.70710678f));
    // The approximation holds for non-negative arguments only, so it works on |z|; erf is odd, and
    // the sign is put back at the end.
    const __m256 a = _mm256_andnot_ps(signMask, z);
    const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_fmadd_ps(a, _mm256_set1_ps(0.3275911f), _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    // The polynomial has no constant term, hence one more factor t.
    p = _mm256_mul_ps(p, t);
    const __m256 e = exp8(_mm256_mul_ps(_mm256_xor_ps(a, signMask), a)); // e^(-a^2)
    __m256 erf = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
    // For |z| the value lies between about 0 and 1 with its sign bit clear, so OR-ing in the sign
    // of z negates it where z was negative: 0.9 becomes -0.9.
    erf = _mm256_or_ps(erf, _mm256_and_ps(z, signMask));
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), _mm256_add_ps(_mm256_set1_ps(1.0f), erf));
}

void toFloat(DType dtype, const void* in, size_t n, float* out)
{
    const auto* half = static_cast<const uint16_t*>(in);
    size_t i = 0;
    switch (dtype) {
    case DType::F16:
    case DType::BF16: {
        const bool bf16 = dtype == DType::BF16;
        // Both half formats share the loops, the flag picking the conversion. The index carries on
        // into the scalar tail, so n = 19 takes two blocks and then three single values.
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps(out + i, load8Half(half + i, bf16));
        for (; i < n; ++i)
            out[i] = avx2::halfToFloat(half[i], bf16);
        break;
    }
    default:
        std::memcpy(out, in, n * sizeof(float));
    }
}

void biasGelu(float* x, const float* bias, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        if (bias)
            v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
        _mm256_storeu_ps(x + i, gelu8(v));
    }
    // The last n % 8 values use the library's erf rather than the approximation, so equal inputs
    // may differ in their last digits depending on where they stand in the row.
    for (; i < n; ++i) {
        const float v = x[i] + (bias ? bias[i] : 0.0f);
        x[i] = 0.5f * v * (1.0f + std::erf(v * float(M_SQRT1_2)));
    }
}

// 1 / (1 + e^-x); e^-x stays finite, so very negative x gives (nearly) 0, never a NaN.
inline __m256 sigmoid8(__m256 x)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    // exp8 caps its input at 88.3, where e^88.3 is about 2.2e38 and still fits a float, so the
    // division never sees an infinity.
    return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

void biasSilu(float* x, const float* bias, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        if (bias)
            v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(v, sigmoid8(v)));
    }
    for (; i < n; ++i) {
        const float v = x[i] + (bias ? bias[i] : 0.0f);
        x[i] = v / (1.0f + std::exp(-v));
    }
}

// Each block is loaded in full before it is stored, so out may be the same array as a or gate, but
// must not overlap either at a shifted position.
void glu(const float* a, const float* gate, int n, float* out)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), sigmoid8(_mm256_loadu_ps(gate + i))));
    for (; i < n; ++i)
        out[i] = a[i] / (1.0f + std::exp(-gate[i]));
}

// The largest of x[0], ..., x[n - 1] (-inf for none).
inline float rowMax(const float* x, int n)
{
    int j = 0;
    // Starting from -inf means a row shorter than eight leaves the whole decision to the scalar
    // loop.
    __m256 m8 = _mm256_set1_ps(-INFINITY);
    for (; j + 8 <= n; j += 8)
        m8 = _mm256_max_ps(m8, _mm256_loadu_ps(x + j));
    float peak = hmax(m8);
    for (; j < n; ++j)
        peak = x[j] > peak ? x[j] : peak;
    return peak;
}

// The exponentials in floats (about one unit in the last place each), their sum in doubles. A
// -inf entry counts as e^-87, nothing beside the largest term's 1.
double logSumExp(const float* x, int n)
{
    const float peak = rowMax(x, n);
    // Returns before the subtraction, where -inf minus -inf would be NaN and the tail loop would
    // carry it into the sum. This also answers n = 0.
    if (peak == -INFINITY)
        return -INFINITY;
    const __m256 p8 = _mm256_set1_ps(peak);
    // Each vector of eight floats widens to two vectors of four doubles, summed apart and joined
    // after the loop. In floats, many small terms could be lost against a large running total.
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    int j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + j), p8));
        low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(e)));
        high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(e, 1)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(low, high));
    double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    // Here a -inf entry adds exactly 0, unlike in the blocks above.
    for (; j < n; ++j)
        sum += std::exp(double(x[j]) - peak);
    return peak + std::log(sum);
}

// Two passes over the visible part: the first replaces scores by exponentials and sums them, the
// second divides by that sum. Unlike in logSumExp the sum stays in floats. A -inf score inside a
// block of eight keeps a tiny positive weight, because exp8 does not return 0. With visible 0 both
// passes are skipped and the row is only zeroed.
void softmax(float* row, int visible, int n)
{
    const float peak = rowMax(row, visible);
    const __m256 p8 = _mm256_set1_ps(peak);
    __m256 s8 = _mm256_setzero_ps();
    int j = 0;
    for (; j + 8 <= visible; j += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + j), p8));
        _mm256_storeu_ps(row + j, e);
        s8 = _mm256_add_ps(s8, e);
    }
    float sum = hsum(s8);
    for (; j < visible; ++j) {
        row[j] = std::exp(row[j] - peak);
        sum += row[j];
    }
    const float inv = 1.0f / sum;
    const __m256 i8 = _mm256_set1_ps(inv);
    j = 0;
    for (; j + 8 <= visible; j += 8)
        _mm256_storeu_ps(row + j, _mm256_mul_ps(_mm256_loadu_ps(row + j), i8));
    for (; j < visible; ++j)
        row[j] *= inv;
    for (j = visible; j < n; ++j)
        row[j] = 0.0f;
}

inline __m256 load8(const float* p)
{
    return _mm256_loadu_ps(p);
}
// Half-precision keys and values are read as F16, never BF16; the caller has to hold them in that
// format.
inline __m256 load8(const uint16_t* p)
{
    return load8Half(p, false);
}
inline float valueAt(const float* p)
{
    return *p;
}
inline float valueAt(const uint16_t* p)
{
    return _cvtsh_ss(*p);
}

// Eight sums at once: lane i of the result is the sum of the lanes of v[i].
inline __m256 hsum8(const __m256* v)
{
    // hadd adds neighbours only within each 128-bit half, so a holds the sums of the low halves of
    // v[0]..v[3] in its low half and those of their high halves in its high half; b does the same
    // for v[4]..v[7].
    const __m256 a = _mm256_hadd_ps(_mm256_hadd_ps(v[0], v[1]), _mm256_hadd_ps(v[2], v[3]));
    const __m256 b = _mm256_hadd_ps(_mm256_hadd_ps(v[4], v[5]), _mm256_hadd_ps(v[6], v[7]));
    // 0x20 pairs the low halves of a and b, 0x31 their high halves; adding the two completes all
    // eight totals in order.
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

// Takes any hd, finishing with scalars: hd = 20 is two vectors and four single products. scores
// uses it for the keys its blocks leave over.
template <typename E> float dot(const float* q, const E* key, int hd)
{
    __m256 acc = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= hd; i += 8)
        acc = _mm256_fmadd_ps(load8(key + i), _mm256_loadu_ps(q + i), acc);
    float s = hsum(acc);
    for (; i < hd; ++i)
        s += valueAt(key + i) * q[i];
    return s;
}

// Keys eight at a time: eight independent chains of sums share each load of the query, and the
// eight totals leave in one store.
template <typename E> void scores(const float* q, const E* k, size_t ld, int hd, int n, float scale, float* s)
{
    int j = 0;
    // The block path has no tail for leftover dimensions, so hd must be a multiple of 8; otherwise
    // j stays 0 and every key goes through dot. With hd = 64 and n = 20, two blocks cover 16 keys
    // and dot the last 4.
    if (hd % 8 == 0) {
        const __m256 sc = _mm256_set1_ps(scale);
        for (; j + 8 <= n; j += 8) {
            const E* key = k + size_t(j) * ld;
            __m256 acc[8];
            for (int r = 0; r < 8; ++r)
                acc[r] = _mm256_setzero_ps();
            for (int i = 0; i < hd; i += 8) {
                const __m256 x = _mm256_loadu_ps(q + i);
                for (int r = 0; r < 8; ++r)
                    acc[r] = _mm256_fmadd_ps(load8(key + size_t(r) * ld + i), x, acc[r]);
            }
            _mm256_storeu_ps(s + j, _mm256_mul_ps(hsum8(acc), sc));
        }
    }
    for (; j < n; ++j)
        s[j] = dot(q, k + size_t(j) * ld, hd) * scale;
}

// V vectors of eight output columns kept in registers over every value row.
template <int V, typename E> void mixColumns(const float* s, const E* v, size_t ld, int n, float* out)
{
    // V is a template parameter so that the inner loops have a fixed length the compiler can
    // unroll. The output is written only after the last row, and with n = 0 it is zeros.
    __m256 acc[V];
    for (int i = 0; i < V; ++i)
        acc[i] = _mm256_setzero_ps();
    for (int j = 0; j < n; ++j) {
        const __m256 w = _mm256_broadcast_ss(s + j);
        const E* value = v + size_t(j) * ld;
        for (int i = 0; i < V; ++i)
            acc[i] = _mm256_fmadd_ps(w, load8(value + 8 * i), acc[i]);
    }
    for (int i = 0; i < V; ++i)
        _mm256_storeu_ps(out + 8 * i, acc[i]);
}

template <typename E> void mix(const float* s, const E* v, size_t ld, int hd, int n, float* out)
{
    // Columns in blocks of up to 64: eight accumulators, the most that leave registers for the
    // loads.
    int c = 0;
    for (; c + 8 <= hd;) {
        // The loop condition leaves at least 8 columns, so the count is 1 to 8 and default means
        // 1. For hd = 100 the first block takes 64 columns, the next (36 / 8 = 4) takes 32, and
        // the last 4 are left to the scalar loop.
        switch (std::min(8, (hd - c) / 8)) {
        case 8:
            mixColumns<8>(s, v + c, ld, n, out + c);
            c += 64;
            break;
        case 7:
            mixColumns<7>(s, v + c, ld, n, out + c);
            c += 56;
            break;
        case 6:
            mixColumns<6>(s, v + c, ld, n, out + c);
            c += 48;
            break;
        case 5:
            mixColumns<5>(s, v + c, ld, n, out + c);
            c += 40;
            break;
        case 4:
            mixColumns<4>(s, v + c, ld, n, out + c);
            c += 32;
            break;
        case 3:
            mixColumns<3>(s, v + c, ld, n, out + c);
            c += 24;
            break;
        case 2:
            mixColumns<2>(s, v + c, ld, n, out + c);
            c += 16;
            break;
        default:
            mixColumns<1>(s, v + c, ld, n, out + c);
            c += 8;
        }
    }
    // Fewer than eight columns remain; each is summed down all the rows, stepping by ld.
    for (; c < hd; ++c) {
        float sum = 0;
        for (int j = 0; j < n; ++j)
            sum += s[j] * valueAt(v + size_t(j) * ld + size_t(c));
        out[c] = sum;
    }
}

} // namespace

namespace whisper_detail {

const WhisperKernels* avx2WhisperKernels()
{
    // F16C is required as well, for the half-precision loads. The CPU is asked once, on the first
    // call.
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
        && __builtin_cpu_supports("f16c");
    // Building the table only stores addresses, so it is harmless on a CPU without these
    // instructions. The entries must keep the field order of WhisperKernels.
    static const WhisperKernels set { toFloat, biasGelu, softmax, scores<float>, scores<uint16_t>, mix<float>,
        mix<uint16_t>, biasSilu, glu, logSumExp };
    return supported ? &set : nullptr;
}

} // namespace whisper_detail

} // namespace velquin::inference
