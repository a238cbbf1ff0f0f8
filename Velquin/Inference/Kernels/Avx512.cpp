// AVX-512 kernels with the integer dot-product instructions (VNNI) for the common weight format:
// 4-bit codes in groups of 64 whose rows come in whole blocks of 128 columns. One 512-bit load
// takes two groups' codes, and each product of four codes with four input bytes adds into its sums
// in one instruction.
// Plain (not quantised) matrices have their own 512-bit product, and attention over 8-bit keys and
// values its own 512-bit scores and weighted sums; every other shape and helper is the AVX2 set's.
// This file alone is compiled with these instructions; nothing in it runs unless the CPU (and the
// system) report them.
#include "Inference/Kernels/Avx2Helpers.h"
#include "Inference/Kernels/DecodeRun.h"
#include "Inference/Kernels/Kernels.h"
#include "Inference/Kernels/Tiles.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace velquin::inference {

namespace {

const KernelSet* g_base = nullptr; // the AVX2 set this one extends

inline bool wide(const MatrixView& m)
{
    return m.bits == 4 && m.groupSize == 64 && m.cols % 128 == 0;
}

// The AVX2 set's prepared input (the same rounding to bytes, sums and steps, see
// roundGroupToBytes), with the bytes of each pair of 64-column blocks regrouped: the even columns of
// both, then the odd columns of both, the order in which a 512-bit load of two groups' codes
// splits into low and high nibbles. The group sums and the steps lie where the AVX2 set puts them
// (its steps per 64 columns already follow the lanes of two groups in a row). Rounded here 128
// columns at a time in 512-bit registers.
void prepareInput(const MatrixView& m, const float* x, float* prepared)
{
    if (!wide(m)) {
        g_base->prepareInput(m, x, prepared);
        return;
    }
    int8_t* q = reinterpret_cast<int8_t*>(prepared);
    float* sums = prepared + m.cols;
    float* steps = prepared + size_t(m.cols) + size_t(m.cols) / 8;
    const __m512 zero = _mm512_setzero_ps();
    const __m512 limit = _mm512_set1_ps(127.0f);
    const __m512i evens = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
    for (int c = 0; c < m.cols; c += 128) {
        alignas(64) int32_t codes[128];
        float parts[4];
        for (int b = 0; b < 4; ++b) {
            const float* v = x + c + 32 * b;
            const __m512 v0 = _mm512_loadu_ps(v), v1 = _mm512_loadu_ps(v + 16);
            // x - x is 0 for a finite value and NaN for a NaN or an infinity.
            const bool finite = !_mm512_cmp_ps_mask(_mm512_sub_ps(v0, v0), zero, _CMP_NEQ_UQ)
                && !_mm512_cmp_ps_mask(_mm512_sub_ps(v1, v1), zero, _CMP_NEQ_UQ);
            const float largest = finite ? _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1))) : 0.0f;
            float step;
            if (!finite || largest == 0) {
                step = finite ? 0.0f : std::numeric_limits<float>::quiet_NaN();
                _mm512_store_si512(codes + 32 * b, _mm512_setzero_si512());
                _mm512_store_si512(codes + 32 * b + 16, _mm512_setzero_si512());
                parts[b] = step * 0.0f;
            } else {
                step = largest / 127.0f;
                const __m512 s = _mm512_set1_ps(step);
                auto round = [&](__m512 value) {
                    const __m512 r = _mm512_roundscale_ps(_mm512_div_ps(value, s), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                    return _mm512_cvtps_epi32(_mm512_min_ps(_mm512_max_ps(r, _mm512_sub_ps(zero, limit)), limit));
                };
                const __m512i c0 = round(v0), c1 = round(v1);
                _mm512_store_si512(codes + 32 * b, c0);
                _mm512_store_si512(codes + 32 * b + 16, c1);
                float part = float(_mm512_reduce_add_epi32(_mm512_add_epi32(c0, c1))) * step;
                // A product of its own, as the plain code takes it, never fused into the sum below.
                asm volatile("" : "+x"(part));
                parts[b] = part;
            }
            _mm_storeu_ps(steps + (c + 32 * b) / 8, _mm_set1_ps(step));
        }
        sums[c / 64] = parts[0] + parts[1];
        sums[c / 64 + 1] = parts[2] + parts[3];
        for (int h = 0; h < 4; ++h) {
            const __m512i lo = _mm512_load_si512(codes + 32 * h), hi = _mm512_load_si512(codes + 32 * h + 16);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + c + 16 * h),
                _mm512_cvtepi32_epi8(_mm512_permutex2var_epi32(lo, evens, hi)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + c + 64 + 16 * h),
                _mm512_cvtepi32_epi8(_mm512_permutex2var_epi32(lo, odds, hi)));
        }
    }
}

// Sixteen half-precision values (IEEE F16 or BF16) widened to floats; with `count` below 16, only
// that many are read and the rest are 0.
inline __m512 load16Half(const uint16_t* p, bool bf16, int count = 16)
{
    const __m256i h = count >= 16 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                                  : _mm256_maskz_loadu_epi16(__mmask16((1u << count) - 1), p);
    if (bf16)
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    return _mm512_cvtph_ps(h);
}

// The horizontal sums of M (at most 16) vectors: out[j] = the sum of v[j]'s lanes. Every vector's
// lanes are added in the same tree (lane l with l + 8, then l + 4, l + 2, l + 1) whichever vectors
// share the call, so a sum does not depend on its neighbours; four vectors cost about what one
// reduction alone does.
template <int M> __attribute__((always_inline)) inline void sumLanes(const __m512* v, float* out)
{
    if constexpr (M > 16) {
        sumLanes<16>(v, out);
        sumLanes<M - 16>(v + 16, out + 16);
        return;
    }
    static_assert(M >= 1);
    __m512 a[16];
    for (int j = 0; j < 16; ++j)
        a[j] = j < M ? v[j] : _mm512_setzero_ps();
    constexpr int used1 = (M + 1) / 2, used2 = (M + 3) / 4, used3 = (M + 7) / 8;
    __m512 b[8], c[4], d[2];
    // Halves: each vector's 256-bit halves added, two vectors to a register.
    for (int j = 0; j < used1; ++j)
        b[j] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * j], a[2 * j + 1], 0x44),
            _mm512_shuffle_f32x4(a[2 * j], a[2 * j + 1], 0xee));
    for (int j = used1; j < 8; ++j)
        b[j] = _mm512_setzero_ps();
    // Quarters: one vector's four partial sums to each 128-bit lane.
    for (int j = 0; j < used2; ++j)
        c[j] = _mm512_add_ps(_mm512_shuffle_f32x4(b[2 * j], b[2 * j + 1], 0x88),
            _mm512_shuffle_f32x4(b[2 * j], b[2 * j + 1], 0xdd));
    for (int j = used2; j < 4; ++j)
        c[j] = _mm512_setzero_ps();
    for (int j = 0; j < used3; ++j)
        d[j] = _mm512_add_ps(_mm512_shuffle_ps(c[2 * j], c[2 * j + 1], _MM_SHUFFLE(1, 0, 1, 0)),
            _mm512_shuffle_ps(c[2 * j], c[2 * j + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    if (used3 < 2)
        d[1] = _mm512_setzero_ps();
    const __m512 e = _mm512_add_ps(_mm512_shuffle_ps(d[0], d[1], _MM_SHUFFLE(2, 0, 2, 0)),
        _mm512_shuffle_ps(d[0], d[1], _MM_SHUFFLE(3, 1, 3, 1)));
    // Vector j ends in lane (j % 4) * 4 + j / 4.
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, e);
    for (int j = 0; j < M; ++j)
        out[j] = lanes[(j % 4) * 4 + j / 4];
}

// Codes are read this far ahead of use: the next page of a row before the hardware would.
constexpr int kPrefetch = 2048;

// R rows from r0 against N prepared inputs; the codes of each pair of groups are split into
// nibbles once for all inputs, and each load of an input serves all R rows. The low nibbles of a
// 64-byte load are the two groups' even columns, the high ones their odd columns; each 32-bit lane
// sums four products of a code and a byte, so lanes 0-3 cover the first 32 columns, 4-7 the next,
// 8-15 the second group likewise. Each row's sums run in the same order whatever R and N are, so a
// prompt's products equal those of its tokens one by one.
template <int R, int N>
__attribute__((always_inline)) inline void wideRows(const MatrixView& m, const int8_t* const* xq,
    const float* const* steps, const float* const* prepared, float* const* y, int r0)
{
    const int groups = m.groups();
    const __m512i low = _mm512_set1_epi8(0x0f);
    const __m512i zero = _mm512_setzero_si512();
    // Lanes 0-7 take the first group's scale, lanes 8-15 the second's.
    const __m512i pairIndex = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    const uint8_t* a[R];
    const uint16_t* sa[R];
    for (int i = 0; i < R; ++i) {
        a[i] = reinterpret_cast<const uint8_t*>(m.codes + size_t(r0 + i) * m.wordsPerRow);
        sa[i] = m.scales + size_t(r0 + i) * size_t(groups);
    }
    __m512 acc[R][N];
    for (int i = 0; i < R; ++i)
        for (int k = 0; k < N; ++k)
            acc[i][k] = _mm512_setzero_ps();
    // The pair of groups starting at group g (columns g * 64 onwards).
    auto pair = [&](size_t g, const __m512* scale) __attribute__((always_inline)) {
        const size_t c = g * 64;
        __m512i lo[R], hi[R];
        for (int i = 0; i < R; ++i) {
            const __m512i b = _mm512_loadu_si512(a[i] + c / 2);
            lo[i] = _mm512_and_si512(b, low);
            hi[i] = _mm512_and_si512(_mm512_srli_epi16(b, 4), low);
        }
        for (int k = 0; k < N; ++k) {
            const __m512i* xv = reinterpret_cast<const __m512i*>(xq[k] + c);
            const __m512i even = _mm512_loadu_si512(xv), odd = _mm512_loadu_si512(xv + 1);
            const __m512 step = _mm512_loadu_ps(steps[k] + c / 8);
            for (int i = 0; i < R; ++i) {
                const __m512i p = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo[i], even), hi[i], odd);
                const __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(p), step);
                acc[i][k] = _mm512_fmadd_ps(v, scale[i], acc[i][k]);
            }
        }
    };
    // The bias term, sum over groups of bias * (the group's sum of rounded inputs), joins each
    // row's sums sixteen groups at a time: no reduction of its own.
    auto addBias = [&](int g, int count) __attribute__((always_inline)) {
        const __mmask16 mask = __mmask16((1u << count) - 1);
        __m512 bias[R];
        for (int i = 0; i < R; ++i)
            bias[i] = load16Half(m.biases + size_t(r0 + i) * size_t(groups) + size_t(g), m.bf16Scales, count);
        for (int k = 0; k < N; ++k) {
            const __m512 sums = _mm512_maskz_loadu_ps(mask, prepared[k] + m.cols + g);
            for (int i = 0; i < R; ++i)
                acc[i][k] = _mm512_fmadd_ps(bias[i], sums, acc[i][k]);
        }
    };
    int g = 0;
    __m512 scale[R];
    for (; g + 16 <= groups; g += 16) {
        addBias(g, 16);
        __m512 sixteen[R];
        for (int i = 0; i < R; ++i) {
            sixteen[i] = load16Half(sa[i] + g, m.bf16Scales);
            const char* ahead = reinterpret_cast<const char*>(a[i] + size_t(g) * 32) + kPrefetch;
            for (int line = 0; line < 512; line += 64)
                _mm_prefetch(ahead + line, _MM_HINT_T0);
        }
        for (int j = 0; j < 8; ++j) {
            const __m512i index = _mm512_add_epi32(pairIndex, _mm512_set1_epi32(2 * j));
            for (int i = 0; i < R; ++i)
                scale[i] = _mm512_permutexvar_ps(index, sixteen[i]);
            pair(size_t(g + 2 * j), scale);
        }
    }
    if (g < groups) {
        // The last pairs of groups, fewer than eight: their scales read at once as well.
        const int left = groups - g;
        addBias(g, left);
        __m512 rest[R];
        for (int i = 0; i < R; ++i)
            rest[i] = load16Half(sa[i] + g, m.bf16Scales, left);
        for (int j = 0; j < left / 2; ++j) {
            const __m512i index = _mm512_add_epi32(pairIndex, _mm512_set1_epi32(2 * j));
            for (int i = 0; i < R; ++i)
                scale[i] = _mm512_permutexvar_ps(index, rest[i]);
            pair(size_t(g + 2 * j), scale);
        }
    }
    float sums[R * N];
    sumLanes<R * N>(&acc[0][0], sums);
    for (int i = 0; i < R; ++i)
        for (int k = 0; k < N; ++k)
            y[k][r0 + i] = sums[i * N + k];
}

constexpr int kWideInputs = 4, kWideRows = 4;

// Rows [r0, r1) against N prepared inputs, four rows at a time where the inputs are several:
// 16 sums, the codes of four rows split into nibbles and an input and a step in 32 registers.
template <int N>
void wideBlock(const MatrixView& m, const float* const* prepared, float* const* y, int r0, int r1)
{
    const int8_t* xq[N];
    const float* steps[N];
    for (int k = 0; k < N; ++k) {
        xq[k] = reinterpret_cast<const int8_t*>(prepared[k]);
        steps[k] = prepared[k] + size_t(m.cols) + size_t(m.cols) / 8;
    }
    int r = r0;
    if constexpr (N > 1) {
        for (; r + kWideRows <= r1; r += kWideRows)
            wideRows<kWideRows, N>(m, xq, steps, prepared, y, r);
        for (; r + 2 <= r1; r += 2)
            wideRows<2, N>(m, xq, steps, prepared, y, r);
    }
    for (; r < r1; ++r)
        wideRows<1, N>(m, xq, steps, prepared, y, r);
}

template <DType T> inline __m512 load16(const void* data, size_t i)
{
    if constexpr (T == DType::F32)
        return _mm512_loadu_ps(static_cast<const float*>(data) + i);
    else
        return load16Half(static_cast<const uint16_t*>(data) + i, T == DType::BF16);
}

// Plain matrices (the speech model's half-precision weights): 16 values per conversion and four
// chains of sums, so a row streams at the speed of memory rather than of the conversions.
template <DType T> void matvecFloat(const MatrixView& m, const float* x, float* y, int r0, int r1)
{
    const int cols = m.cols;
    for (int r = r0; r < r1; ++r) {
        const size_t base = size_t(r) * size_t(cols);
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(),
               a3 = _mm512_setzero_ps();
        int c = 0;
        for (; c + 64 <= cols; c += 64) {
            a0 = _mm512_fmadd_ps(load16<T>(m.data, base + size_t(c)), _mm512_loadu_ps(x + c), a0);
            a1 = _mm512_fmadd_ps(load16<T>(m.data, base + size_t(c) + 16), _mm512_loadu_ps(x + c + 16), a1);
            a2 = _mm512_fmadd_ps(load16<T>(m.data, base + size_t(c) + 32), _mm512_loadu_ps(x + c + 32), a2);
            a3 = _mm512_fmadd_ps(load16<T>(m.data, base + size_t(c) + 48), _mm512_loadu_ps(x + c + 48), a3);
        }
        for (; c + 16 <= cols; c += 16)
            a0 = _mm512_fmadd_ps(load16<T>(m.data, base + size_t(c)), _mm512_loadu_ps(x + c), a0);
        float s = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
        for (; c < cols; ++c) {
            if constexpr (T == DType::F32)
                s += static_cast<const float*>(m.data)[base + size_t(c)] * x[c];
            else
                s += avx2::halfToFloat(
                         static_cast<const uint16_t*>(m.data)[base + size_t(c)], T == DType::BF16)
                    * x[c];
        }
        y[r] = s;
    }
}

void matvec(const MatrixView& m, const float* prepared, float* y, int r0, int r1)
{
    if (!m.bits) {
        switch (m.dtype) {
        case DType::F16:
            matvecFloat<DType::F16>(m, prepared, y, r0, r1);
            break;
        case DType::BF16:
            matvecFloat<DType::BF16>(m, prepared, y, r0, r1);
            break;
        default:
            matvecFloat<DType::F32>(m, prepared, y, r0, r1);
        }
        return;
    }
    if (!wide(m)) {
        g_base->matvec(m, prepared, y, r0, r1);
        return;
    }
    wideBlock<1>(m, &prepared, &y, r0, r1);
}

void matmul(const MatrixView& m, const float* prepared, size_t preparedStride, int tokens, float* y, size_t yStride,
    int r0, int r1)
{
    if (!wide(m)) {
        g_base->matmul(m, prepared, preparedStride, tokens, y, yStride, r0, r1);
        return;
    }
    tiledProduct<kWideInputs>(prepared, preparedStride, tokens, y, yStride, r0, r1,
        [&](auto inputs, const float* const* p, float* const* out, int rs, int re) {
            wideBlock<decltype(inputs)::value>(m, p, out, rs, re);
        });
}

// Scores of R query vectors against K keys at a time: each key's codes widened 16 at a time once
// for all R rows, K x R sums held in registers, so that a query load serves K keys and the sums'
// reductions are spread over more work. Each sum runs over the same lanes in the same order
// whatever K is, so a key's score does not depend on its neighbours.
template <int R, int K>
__attribute__((always_inline)) inline void scoreKeys(const float* q, int dim, const int8_t* codes, const float* scales,
    int j, float factor, float* s, size_t stride)
{
    __m512 acc[K][R];
    for (int k = 0; k < K; ++k)
        for (int r = 0; r < R; ++r)
            acc[k][r] = _mm512_setzero_ps();
    int i = 0;
    for (; i + 16 <= dim; i += 16) {
        __m512 key[K];
        for (int k = 0; k < K; ++k)
            key[k] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + size_t(j + k) * size_t(dim) + size_t(i)))));
        for (int r = 0; r < R; ++r) {
            const __m512 query = _mm512_loadu_ps(q + size_t(r) * size_t(dim) + size_t(i));
            for (int k = 0; k < K; ++k)
                acc[k][r] = _mm512_fmadd_ps(key[k], query, acc[k][r]);
        }
    }
    for (int k = 0; k < K; ++k) {
        const int8_t* c = codes + size_t(j + k) * size_t(dim);
        const float f = factor * scales[j + k];
        for (int r = 0; r < R; ++r) {
            float sum = _mm512_reduce_add_ps(acc[k][r]);
            for (int t = i; t < dim; ++t)
                sum += float(c[t]) * q[size_t(r) * size_t(dim) + size_t(t)];
            s[size_t(r) * stride + size_t(j + k)] = f * sum;
        }
    }
}

template <int R>
void scoresRows(const float* q, int dim, const int8_t* codes, const float* scales, int n, float factor, float* s,
    size_t stride)
{
    constexpr int K = R <= 4 ? 4 : 2; // K x R sums, K keys and a query within 32 registers
    int j = 0;
    for (; j + K <= n; j += K)
        scoreKeys<R, K>(q, dim, codes, scales, j, factor, s, stride);
    for (; j < n; ++j)
        scoreKeys<R, 1>(q, dim, codes, scales, j, factor, s, stride);
}

// Weighted sums of R rows over V x 16 outputs from column i, over `count` values of a block: each
// value's codes widened once for all R rows, each weight broadcast once for the V vectors.
template <int R, int V>
__attribute__((always_inline)) inline void mixColumns(const float (*weights)[64], const bool* any, int count,
    const int8_t* block, int dim, int i, float* out)
{
    __m512 acc[R][V];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v)
            acc[r][v] = _mm512_setzero_ps();
    for (int j = 0; j < count; ++j) {
        if (!any[j])
            continue;
        const int8_t* c = block + size_t(j) * size_t(dim) + size_t(i);
        __m512 value[V];
        for (int v = 0; v < V; ++v)
            value[v] = _mm512_cvtepi32_ps(
                _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * v))));
        for (int r = 0; r < R; ++r) {
            const __m512 weight = _mm512_set1_ps(weights[r][j]);
            for (int v = 0; v < V; ++v)
                acc[r][v] = _mm512_fmadd_ps(weight, value[v], acc[r][v]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) {
            float* o = out + size_t(r) * size_t(dim) + size_t(i) + size_t(16 * v);
            _mm512_storeu_ps(o, _mm512_add_ps(_mm512_loadu_ps(o), acc[r][v]));
        }
}

// Weighted sums of R rows over a run of values, a block of 64 values (in the first-level cache)
// at a time; a value no row weighs is never read.
template <int R>
void mixRows(const float* w, size_t stride, int dim, const int8_t* codes, const float* scales, int n, float* out)
{
    constexpr int kBlock = 64;
    constexpr int V = R <= 4 ? 4 : 2; // R x V sums within 32 registers
    float weights[R][kBlock];
    bool any[kBlock];
    for (int j0 = 0; j0 < n; j0 += kBlock) {
        const int count = weighBlock(w, stride, R, scales, j0, n, weights[0], any);
        const int8_t* block = codes + size_t(j0) * size_t(dim);
        int i = 0;
        for (; i + 16 * V <= dim; i += 16 * V)
            mixColumns<R, V>(weights, any, count, block, dim, i, out);
        for (; i + 16 <= dim; i += 16)
            mixColumns<R, 1>(weights, any, count, block, dim, i, out);
        for (; i < dim; ++i)
            for (int j = 0; j < count; ++j)
                if (any[j])
                    for (int r = 0; r < R; ++r)
                        out[size_t(r) * size_t(dim) + size_t(i)]
                            += weights[r][j] * float(block[size_t(j) * size_t(dim) + size_t(i)]);
    }
}

void mixI8(const float* w, size_t stride, int rows, int dim, const int8_t* codes, const float* scales, int n,
    float* out)
{
    forAttentionRows(rows, [&](auto r) { mixRows<decltype(r)::value>(w, stride, dim, codes, scales, n, out); });
}

void scoresI8(const float* q, int rows, int dim, const int8_t* codes, const float* scales, int n, float factor,
    float* s, size_t stride)
{
    forAttentionRows(rows, [&](auto r) { scoresRows<decltype(r)::value>(q, dim, codes, scales, n, factor, s, stride); });
}

// One decoded token's attention over a run of 8-bit keys and values (see KernelSet::attendRunI8),
// in the very steps of the portable kernel. Scores: each key's codes widened to 16 bits multiply
// the query's 16-bit codes in pairs into exact integer sums (VPDPWSSD).

constexpr int kRunSlots = KernelSet::kRunSlots;

// The sums of four vectors of 16 partial sums each, as four integers.
inline __m128i sumFour(__m512i a, __m512i b, __m512i c, __m512i d)
{
    const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
    const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
    const __m512i abcd = _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
    const __m256i half = _mm256_add_epi32(_mm512_castsi512_si256(abcd), _mm512_extracti64x4_epi64(abcd, 1));
    return _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

// Integer scores of R query rows against K keys from key j: dots[r * kRunSlots + j + k].
template <int R, int K>
__attribute__((always_inline)) inline void dotKeys(const int16_t* q, int dim, const int8_t* keys, int j, int32_t* dots)
{
    __m512i acc[K][R];
    for (int k = 0; k < K; ++k)
        for (int r = 0; r < R; ++r)
            acc[k][r] = _mm512_setzero_si512();
    for (int i = 0; i < dim; i += 32) {
        const int left = dim - i;
        const __mmask32 m = left >= 32 ? ~__mmask32(0) : (__mmask32(1) << left) - 1;
        __m512i key[K];
        for (int k = 0; k < K; ++k)
            key[k] = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(m, keys + size_t(j + k) * size_t(dim) + size_t(i)));
        for (int r = 0; r < R; ++r) {
            const __m512i query = _mm512_maskz_loadu_epi16(m, q + size_t(r) * size_t(dim) + size_t(i));
            for (int k = 0; k < K; ++k)
                acc[k][r] = _mm512_dpwssd_epi32(acc[k][r], key[k], query);
        }
    }
    const __m512i zero = _mm512_setzero_si512();
    for (int r = 0; r < R; ++r) {
        alignas(16) int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums),
            sumFour(acc[0][r], K > 1 ? acc[K > 1 ? 1 : 0][r] : zero, K > 2 ? acc[K > 2 ? 2 : 0][r] : zero,
                K > 3 ? acc[K > 3 ? 3 : 0][r] : zero));
        for (int k = 0; k < K; ++k)
            dots[r * kRunSlots + j + k] = sums[k];
    }
}

// decode_run::expNonPositive on 16 lanes, step for step.
inline __m512 expNonPositive16(__m512 x)
{
    using namespace decode_run;
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fmadd_ps(n, _mm512_set1_ps(-kLn2High), x);
    r = _mm512_fmadd_ps(n, _mm512_set1_ps(-kLn2Low), r);
    __m512 p = _mm512_set1_ps(kExpPoly[0]);
    for (int i = 1; i < 6; ++i)
        p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpPoly[i]));
    const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
    const __m512i bits = _mm512_add_epi32(_mm512_castps_si512(y), _mm512_slli_epi32(_mm512_cvtps_epi32(n), 23));
    return _mm512_mask_mov_ps(_mm512_castsi512_ps(bits), _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpFloor), _CMP_LT_OQ),
        _mm512_setzero_ps());
}

// decode_run::laneTotal.
inline float laneTotal16(__m512 v)
{
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    __m128 g = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    g = _mm_add_ps(g, _mm_movehl_ps(g, g));
    g = _mm_add_ss(g, _mm_movehdup_ps(g));
    return _mm_cvtss_f32(g);
}

// Weighted sums of R rows over Q x 32 outputs from column i: two values at a time, their codes
// widened to 16 bits and interleaved, times the rows' two 16-bit weights (VPDPWSSD). Each
// interleaved register holds outputs in the order 0-3, 8-11, ... (low) and 4-7, 12-15, ... (high),
// put back in order at the end.
template <int R, int Q>
__attribute__((always_inline)) inline void mixOutputs(
    const int16_t* weights, int n, const int8_t* values, int dim, int i, const float* factors, float* partial, size_t entry)
{
    __m512i acc[R][2 * Q];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < 2 * Q; ++v)
            acc[r][v] = _mm512_setzero_si512();
    __mmask32 m[Q];
    for (int v = 0; v < Q; ++v) {
        const int left = dim - i - 32 * v;
        m[v] = left >= 32 ? ~__mmask32(0) : left <= 0 ? 0 : (__mmask32(1) << left) - 1;
    }
    for (int j = 0; j < n; j += 2) {
        const int8_t* a = values + size_t(j) * size_t(dim) + size_t(i);
        const int8_t* b = j + 1 < n ? a + dim : a; // an odd run's last value pairs with a weight of 0
        __m512i low[Q], high[Q];
        for (int v = 0; v < Q; ++v) {
            const __m512i wa = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(m[v], a + 32 * v));
            const __m512i wb = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(m[v], b + 32 * v));
            low[v] = _mm512_unpacklo_epi16(wa, wb);
            high[v] = _mm512_unpackhi_epi16(wa, wb);
        }
        for (int r = 0; r < R; ++r) {
            int32_t pair;
            std::memcpy(&pair, weights + r * (kRunSlots + 2) + j, sizeof pair);
            const __m512i w = _mm512_set1_epi32(pair);
            for (int v = 0; v < Q; ++v) {
                acc[r][2 * v] = _mm512_dpwssd_epi32(acc[r][2 * v], low[v], w);
                acc[r][2 * v + 1] = _mm512_dpwssd_epi32(acc[r][2 * v + 1], high[v], w);
            }
        }
    }
    const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i second = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    for (int r = 0; r < R; ++r) {
        const __m512 f = _mm512_set1_ps(factors[r]);
        float* o = partial + size_t(r) * entry + 2 + size_t(i);
        for (int v = 0; v < Q; ++v) {
            const __m512i lo = acc[r][2 * v], hi = acc[r][2 * v + 1];
            const __mmask16 m0 = __mmask16(m[v]), m1 = __mmask16(m[v] >> 16);
            _mm512_mask_storeu_ps(o + 32 * v, m0, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_permutex2var_epi32(lo, first, hi)), f));
            _mm512_mask_storeu_ps(o + 32 * v + 16, m1, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_permutex2var_epi32(lo, second, hi)), f));
        }
    }
}

template <int R>
void attendRunRows(const int16_t* q, const float* qFactors, int dim, const int8_t* keys, const float* keyScales,
    const int8_t* values, const float* valueScales, int n, const uint8_t* hidden, float* partial, size_t entry)
{
    using namespace decode_run;
    alignas(64) int32_t dots[R * kRunSlots];
    alignas(64) float scores[kRunSlots + 16];
    alignas(64) int16_t weights[R * (kRunSlots + 2)];
    constexpr int K = R <= 4 ? 4 : 2; // K x R sums, K keys within 32 registers
    int j = 0;
    for (; j + K <= n; j += K) {
        prefetchRun(keys, values, dim, j, K);
        dotKeys<R, K>(q, dim, keys, j, dots);
    }
    for (; j < n; ++j)
        dotKeys<R, 1>(q, dim, keys, j, dots);
    // The slots each 16 may use.
    __mmask16 seen[kRunSlots / 16];
    bool any = false;
    for (int j0 = 0; j0 < n; j0 += 16) {
        const __mmask16 inRun = n - j0 >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - j0)) - 1);
        seen[j0 / 16] = hidden ? __mmask16(inRun & ~_mm_test_epi8_mask(_mm_maskz_loadu_epi8(inRun, hidden + j0),
                                                      _mm_set1_epi8(-1)))
                               : inRun;
        any = any || seen[j0 / 16];
    }
    float factors[R];
    for (int r = 0; r < R; ++r) {
        float* e = partial + size_t(r) * entry;
        int16_t* w = weights + r * (kRunSlots + 2);
        if (!any) {
            noneSeen(e, dim);
            factors[r] = 0.0f;
            continue;
        }
        const __m512 qf = _mm512_set1_ps(qFactors[r]);
        __m512 top = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
        for (int j0 = 0; j0 < n; j0 += 16) {
            const __mmask16 s = seen[j0 / 16];
            const __m512 f = _mm512_mul_ps(qf, _mm512_maskz_loadu_ps(s, keyScales + j0));
            const __m512 score = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_load_si512(dots + r * kRunSlots + j0)), f);
            _mm512_store_ps(scores + j0, score);
            top = _mm512_mask_max_ps(top, s, top, score);
        }
        const float largestScore = _mm512_reduce_max_ps(top);
        const __m512 shift = _mm512_set1_ps(largestScore);
        __m512 lanes = _mm512_setzero_ps(), largest = _mm512_setzero_ps();
        for (int j0 = 0; j0 < n; j0 += 16) {
            const __mmask16 s = seen[j0 / 16];
            const __m512 weight = _mm512_maskz_mov_ps(s, expNonPositive16(_mm512_sub_ps(_mm512_load_ps(scores + j0), shift)));
            lanes = _mm512_add_ps(lanes, weight);
            const __m512 scaled = _mm512_mul_ps(weight, _mm512_maskz_loadu_ps(s, valueScales + j0));
            _mm512_store_ps(scores + j0, scaled);
            largest = _mm512_max_ps(largest, scaled);
        }
        const float sum = laneTotal16(lanes);
        const float largestWeight = _mm512_reduce_max_ps(largest);
        const __m512 inverse = _mm512_set1_ps(largestWeight > 0 ? kWeightCodes / largestWeight : 0.0f);
        for (int j0 = 0; j0 < n; j0 += 16) {
            const __m512 code = _mm512_min_ps(
                _mm512_roundscale_ps(_mm512_mul_ps(_mm512_load_ps(scores + j0), inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                _mm512_set1_ps(kWeightCodes));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + j0), _mm512_cvtepi32_epi16(_mm512_cvtps_epi32(code)));
        }
        w[n] = 0;
        factors[r] = largestWeight / kWeightCodes / sum;
        e[0] = largestScore;
        e[1] = sum;
    }
    if (!any)
        return;
    constexpr int Q = R <= 4 ? 2 : 1; // 2 x Q x R sums within 32 registers
    for (int i = 0; i < dim; i += 32 * Q)
        mixOutputs<R, Q>(weights, n, values, dim, i, factors, partial, entry);
}

void attendRunI8(const int16_t* q, const float* qFactors, int rows, int dim, const int8_t* keys,
    const float* keyScales, const int8_t* values, const float* valueScales, int n, const uint8_t* hidden,
    float* partial, size_t entry)
{
    forAttentionRows(rows, [&](auto r) {
        attendRunRows<decltype(r)::value>(q, qFactors, dim, keys, keyScales, values, valueScales, n, hidden, partial, entry);
    });
}

// One decoded token's attention over a run of half-precision keys and values (see
// KernelSet::attendRunF16): each key widened once in registers for every query head, two keys at
// a time; then each head's weights; then the values widened once for every head, 32 outputs at a
// time. The values are fetched into the second-level cache while the keys are scored.
template <int R>
void attendRunF16Rows(const float* q, int dim, float scale, const uint16_t* keys, const uint16_t* values, int n,
    const uint8_t* hidden, float* partial, size_t entry)
{
    constexpr float none = -std::numeric_limits<float>::infinity();
    alignas(64) float scores[R][kRunSlots + 16];
    auto score = [&](int j, auto count) {
        constexpr int K = decltype(count)::value;
        __m512 acc[K][R];
        for (int k = 0; k < K; ++k)
            for (int r = 0; r < R; ++r)
                acc[k][r] = _mm512_setzero_ps();
        // The keys a few keys on into the first-level cache (a prefetch past the cache's end is
        // harmless: it never faults), this key's values into the second.
        constexpr int kAhead = 6;
        for (int k = 0; k < K; ++k) {
            const char* key = reinterpret_cast<const char*>(keys + size_t(j + k + kAhead) * size_t(dim));
            const char* v = reinterpret_cast<const char*>(values + size_t(j + k) * size_t(dim));
            for (size_t b = 0; b < size_t(dim) * 2; b += 64) {
                _mm_prefetch(key + b, _MM_HINT_T0);
                _mm_prefetch(v + b, _MM_HINT_T1);
            }
        }
        for (int i = 0; i < dim; i += 16) {
            __m512 key[K];
            for (int k = 0; k < K; ++k)
                key[k] = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + size_t(j + k) * size_t(dim) + size_t(i))));
            for (int r = 0; r < R; ++r) {
                const __m512 query = _mm512_loadu_ps(q + size_t(r) * size_t(dim) + size_t(i));
                for (int k = 0; k < K; ++k)
                    acc[k][r] = _mm512_fmadd_ps(query, key[k], acc[k][r]);
            }
        }
        for (int k = 0; k < K; ++k)
            for (int r = 0; r < R; ++r)
                scores[r][j + k] = hidden && hidden[j + k] ? none : _mm512_reduce_add_ps(acc[k][r]) * scale;
    };
    int j = 0;
    for (; j + 2 <= n; j += 2)
        score(j, std::integral_constant<int, 2> {});
    if (j < n)
        score(j, std::integral_constant<int, 1> {});
    // The slots whose values are read: a hidden slot's may be anything.
    int seen[kRunSlots];
    int count = 0;
    for (int s = 0; s < n; ++s)
        if (!hidden || !hidden[s])
            seen[count++] = s;
    if (count == 0) {
        for (int r = 0; r < R; ++r)
            decode_run::noneSeen(partial + size_t(r) * entry, dim);
        return;
    }
    float inverse[R];
    for (int r = 0; r < R; ++r) {
        float* row = scores[r];
        __m512 top = _mm512_set1_ps(none);
        for (int s = 0; s < n; s += 16)
            top = _mm512_max_ps(top, _mm512_mask_loadu_ps(top, n - s >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - s)) - 1), row + s));
        const float largest = _mm512_reduce_max_ps(top);
        const __m512 shift = _mm512_set1_ps(largest);
        __m512 sum = _mm512_setzero_ps();
        for (int s = 0; s < n; s += 16) {
            const __mmask16 m = n - s >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (n - s)) - 1);
            const __m512 w = _mm512_maskz_mov_ps(m, expNonPositive16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, row + s), shift)));
            _mm512_mask_storeu_ps(row + s, m, w);
            sum = _mm512_add_ps(sum, w);
        }
        const float total = _mm512_reduce_add_ps(sum);
        partial[size_t(r) * entry] = largest;
        partial[size_t(r) * entry + 1] = total;
        inverse[r] = 1.0f / total;
    }
    for (int i = 0; i < dim; i += 32) {
        __m512 acc[R][2];
        for (int r = 0; r < R; ++r)
            acc[r][0] = acc[r][1] = _mm512_setzero_ps();
        for (int c = 0; c < count; ++c) {
            const int s = seen[c];
            const uint16_t* v = values + size_t(s) * size_t(dim) + size_t(i);
            const __m512 a = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v)));
            const __m512 b = i + 16 < dim ? _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16)))
                                          : _mm512_setzero_ps();
            for (int r = 0; r < R; ++r) {
                const __m512 w = _mm512_set1_ps(scores[r][s]);
                acc[r][0] = _mm512_fmadd_ps(w, a, acc[r][0]);
                acc[r][1] = _mm512_fmadd_ps(w, b, acc[r][1]);
            }
        }
        for (int r = 0; r < R; ++r) {
            float* out = partial + size_t(r) * entry + 2 + size_t(i);
            const __m512 f = _mm512_set1_ps(inverse[r]);
            _mm512_storeu_ps(out, _mm512_mul_ps(acc[r][0], f));
            if (i + 16 < dim)
                _mm512_storeu_ps(out + 16, _mm512_mul_ps(acc[r][1], f));
        }
    }
}

void attendRunF16(const float* q, int rows, int dim, float scale, const uint16_t* keys, const uint16_t* values, int n,
    const uint8_t* hidden, float* partial, size_t entry)
{
    forAttentionRows(rows, [&](auto r) {
        attendRunF16Rows<decltype(r)::value>(q, dim, scale, keys, values, n, hidden, partial, entry);
    });
}

// The sums of four vectors' lanes, in the order [a, b, c, d].
inline __m128 sumFour(__m512 a, __m512 b, __m512 c, __m512 d)
{
    const __m512 ab = _mm512_add_ps(_mm512_unpacklo_ps(a, b), _mm512_unpackhi_ps(a, b));
    const __m512 cd = _mm512_add_ps(_mm512_unpacklo_ps(c, d), _mm512_unpackhi_ps(c, d));
    const __m512 abcd = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(ab), _mm512_castps_pd(cd))),
        _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(ab), _mm512_castps_pd(cd))));
    const __m256 half = _mm256_add_ps(_mm512_castps512_ps256(abcd), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(abcd), 1)));
    return _mm_add_ps(_mm256_castps256_ps128(half), _mm256_extractf128_ps(half, 1));
}

// R query rows against K keys, 16 columns at a time, each score's lanes summed at the end.
template <int R, int K>
inline void scoreBlock(const float* q, int dim, const uint16_t* const* k, float scale, float* s, size_t stride)
{
    __m512 acc[R][4];
    for (int r = 0; r < R; ++r)
        for (int j = 0; j < 4; ++j)
            acc[r][j] = _mm512_setzero_ps();
    for (int i = 0; i < dim; i += 16) {
        __m512 key[K];
        for (int j = 0; j < K; ++j)
            key[j] = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k[j] + i)));
        for (int r = 0; r < R; ++r) {
            const __m512 query = _mm512_loadu_ps(q + size_t(r) * size_t(dim) + size_t(i));
            for (int j = 0; j < K; ++j)
                acc[r][j] = _mm512_fmadd_ps(query, key[j], acc[r][j]);
        }
    }
    for (int r = 0; r < R; ++r) {
        alignas(16) float sums[4];
        _mm_store_ps(sums, _mm_mul_ps(sumFour(acc[r][0], acc[r][1], acc[r][2], acc[r][3]), _mm_set1_ps(scale)));
        std::copy(sums, sums + K, s + size_t(r) * stride);
    }
}

// Keys in groups that stay in the first-level cache while every query row passes over them, four
// rows by four keys at a time.
void scoreTile(const float* q, int rows, int dim, const uint16_t* const* k, int n, float scale, float* s, size_t stride)
{
    constexpr int kGroup = 8;
    for (int j0 = 0; j0 < n; j0 += kGroup) {
        const int j1 = std::min(n, j0 + kGroup);
        for (int r = 0; r < rows; r += 4) {
            forInputs<4>(std::min(4, rows - r), [&](auto rs) {
                for (int j = j0; j < j1; j += 4) {
                    forInputs<4>(std::min(4, j1 - j), [&](auto ks) {
                        scoreBlock<decltype(rs)::value, decltype(ks)::value>(q + size_t(r) * size_t(dim), dim,
                            k + j, scale, s + size_t(r) * stride + size_t(j), stride);
                    });
                }
            });
        }
    }
}

// R rows' weighted sums of 16 x V outputs from column i.
template <int R, int V>
inline void mixBlock(const float* p, size_t stride, int dim, const uint16_t* const* v, int n, float* o, int i)
{
    __m512 acc[R][V];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < V; ++c)
            acc[r][c] = _mm512_loadu_ps(o + size_t(r) * size_t(dim) + size_t(i + 16 * c));
    for (int j = 0; j < n; ++j) {
        __m512 value[V];
        for (int c = 0; c < V; ++c)
            value[c] = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v[j] + i + 16 * c)));
        for (int r = 0; r < R; ++r) {
            const __m512 w = _mm512_set1_ps(p[size_t(r) * stride + size_t(j)]);
            for (int c = 0; c < V; ++c)
                acc[r][c] = _mm512_fmadd_ps(w, value[c], acc[r][c]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < V; ++c)
            _mm512_storeu_ps(o + size_t(r) * size_t(dim) + size_t(i + 16 * c), acc[r][c]);
}

void mixTile(const float* p, size_t stride, int rows, int dim, const uint16_t* const* v, int n, float* o)
{
    for (int r = 0; r < rows; r += 4) {
        forInputs<4>(std::min(4, rows - r), [&](auto rs) {
            constexpr int R = decltype(rs)::value;
            const float* pr = p + size_t(r) * stride;
            float* orow = o + size_t(r) * size_t(dim);
            int i = 0;
            for (; i + 64 <= dim; i += 64)
                mixBlock<R, 4>(pr, stride, dim, v, n, orow, i);
            for (; i < dim; i += 16)
                mixBlock<R, 1>(pr, stride, dim, v, n, orow, i);
        });
    }
}

} // namespace

const KernelSet* avx512Kernels()
{
    static const KernelSet* chosen = []() -> const KernelSet* {
        const KernelSet* base = avx2Kernels();
        const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
        if (!base || !supported)
            return nullptr;
        g_base = base;
        static KernelSet set = *base;
        set.name = "avx512";
        set.prepareInput = prepareInput;
        set.matvec = matvec;
        set.matmul = matmul;
        set.scoresI8 = scoresI8;
        set.mixI8 = mixI8;
        set.attendRunI8 = attendRunI8;
        set.attendRunF16 = attendRunF16;
        set.scoreTile = scoreTile;
        set.mixTile = mixTile;
        return &set;
    }();
    return chosen;
}

} // namespace velquin::inference
