// The panel product with AVX-512. This file alone is compiled with those instructions; nothing
// in it runs unless the CPU reports them.
#include "Inference/Models/PanelMatrix.h"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

namespace velquin::inference {

namespace {

constexpr int kRows = 6; // inputs per tile: 6 x 4 accumulators stay in registers
constexpr int kTerms = 512; // terms per pass: a tile's inputs stay in the first-level cache

// How a panel's 16-bit values become floats.
struct Bfloat16Values
{
};
struct Float16Values
{
};

// One term of a panel as four vectors of 16 outputs each.
inline void loadTerm(const uint16_t* b, __m512 w[4], Bfloat16Values)
{
    const __m512i high = _mm512_set1_epi32(int(0xffff0000u));
    const __m512i v0 = _mm512_loadu_si512(b);
    const __m512i v1 = _mm512_loadu_si512(b + 32);
    w[0] = _mm512_castsi512_ps(_mm512_slli_epi32(v0, 16));
    w[1] = _mm512_castsi512_ps(_mm512_and_si512(v0, high));
    w[2] = _mm512_castsi512_ps(_mm512_slli_epi32(v1, 16));
    w[3] = _mm512_castsi512_ps(_mm512_and_si512(v1, high));
}

inline void loadTerm(const uint16_t* b, __m512 w[4], Float16Values)
{
    for (int j = 0; j < 4; ++j)
        w[j] = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 16 * j)));
}

inline void loadTerm(const float* b, __m512 w[4], float)
{
    for (int j = 0; j < 4; ++j)
        w[j] = _mm512_loadu_ps(b + 16 * j);
}

// y[r][0, outputs) (+)= sum over terms [p0, p0 + kc) of x[r][p] w[p][.] for r < Rows, one panel.
template <int Rows, typename Value, typename Values>
void tile(const float* x, size_t ldx, const Value* panel, int p0, int kc, float* y, size_t ldy, int outputs,
    bool accumulate)
{
    __m512 acc[Rows][4];
    for (int r = 0; r < Rows; ++r)
        for (int j = 0; j < 4; ++j)
            acc[r][j] = _mm512_setzero_ps();
    const Value* b = panel + size_t(p0) * PanelMatrix::kPanel;
    const float* a = x + p0;
    for (int p = 0; p < kc; ++p, b += PanelMatrix::kPanel) {
        __m512 w[4];
        loadTerm(b, w, Values {});
#pragma GCC unroll 6
        for (int r = 0; r < Rows; ++r) {
            const __m512 s = _mm512_set1_ps(a[size_t(r) * ldx + size_t(p)]);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j)
                acc[r][j] = _mm512_fmadd_ps(s, w[j], acc[r][j]);
        }
    }
    for (int j = 0; j < 4; ++j) {
        const int n = std::clamp(outputs - 16 * j, 0, 16);
        if (n == 0)
            break;
        const __mmask16 mask = __mmask16((1u << n) - 1u);
        for (int r = 0; r < Rows; ++r) {
            float* out = y + size_t(r) * ldy + size_t(16 * j);
            __m512 v = acc[r][j];
            if (accumulate)
                v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, out));
            _mm512_mask_storeu_ps(out, mask, v);
        }
    }
}

template <typename Values, typename Panels>
void product(const float* x, size_t ldx, int count, const Panels& w, int c0, int c1, float* y, size_t ldy,
    bool accumulate)
{
    constexpr int P = PanelMatrix::kPanel;
    using Value = std::remove_cv_t<std::remove_pointer_t<decltype(w.panel(0))>>;
    using Tile = void (*)(const float*, size_t, const Value*, int, int, float*, size_t, int, bool);
    // The tile for 1 to kRows inputs.
    static constexpr Tile tiles[kRows + 1] = { nullptr, tile<1, Value, Values>, tile<2, Value, Values>,
        tile<3, Value, Values>, tile<4, Value, Values>, tile<5, Value, Values>, tile<6, Value, Values> };
    const int k = w.cols();
    for (int p0 = 0; p0 < k; p0 += kTerms) {
        const int kc = std::min(kTerms, k - p0);
        const bool add = accumulate || p0 > 0;
        for (int t = 0; t < count; t += kRows) {
            const int rows = std::min(kRows, count - t);
            const float* xt = x + size_t(t) * ldx;
            for (int c = c0; c < c1; c += P) {
                const auto* panel = w.panel(c / P);
                float* yt = y + size_t(t) * ldy + size_t(c);
                const int outputs = std::min(P, c1 - c);
                tiles[rows](xt, ldx, panel, p0, kc, yt, ldy, outputs, add);
            }
        }
    }
}

void panelProduct(const float* x, size_t ldx, int count, const PanelMatrix& w, int c0, int c1, float* y, size_t ldy,
    bool accumulate)
{
    if (w.format() == PanelMatrix::Format::Float16)
        product<Float16Values>(x, ldx, count, w, c0, c1, y, ldy, accumulate);
    else
        product<Bfloat16Values>(x, ldx, count, w, c0, c1, y, ldy, accumulate);
}

bool supported()
{
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return yes;
}

} // namespace

PanelProduct avx512PanelProduct()
{
    return supported() ? panelProduct : nullptr;
}

FloatPanelProduct avx512FloatPanelProduct()
{
    return supported() ? product<float, FloatPanels> : nullptr;
}

} // namespace velquin::inference
