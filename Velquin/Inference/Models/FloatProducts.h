#pragma once

#include "Inference/Blas.h"
#include "Inference/Models/PanelMatrix.h"
#include "Inference/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace velquin::inference {

// out = (x - mean) / sqrt(var + eps) * w + b over n values; out may be x.
inline void layerNorm(const float* x, const float* w, const float* b, int n, float* out, float eps = 1e-5f)
{
    float sum = 0;
    for (int i = 0; i < n; ++i)
        sum += x[i];
    const float mean = sum / float(n);
    float var = 0;
    for (int i = 0; i < n; ++i)
        var += (x[i] - mean) * (x[i] - mean);
    const float inv = 1.0f / std::sqrt(var / float(n) + eps);
    for (int i = 0; i < n; ++i)
        out[i] = (x[i] - mean) * inv * w[i] + b[i];
}

// layerNorm of `count` rows of n floats, side by side on the pool.
inline void normRows(ThreadPool& pool, const float* x, int count, int n, const float* w, const float* b, float* out,
    float eps = 1e-5f)
{
    constexpr int block = 32;
    pool.parallelFor((count + block - 1) / block, [&](int task, int) {
        const int t1 = std::min(count, (task + 1) * block);
        for (int t = task * block; t < t1; ++t)
            layerNorm(x + size_t(t) * n, w, b, n, out + size_t(t) * n, eps);
    });
}

// Output columns per product task: wide enough that OpenBLAS runs near its peak.
inline constexpr int kColumnBlock = 384;

// Splits a product of `count` inputs by n outputs into tiles of whole column blocks (starting at
// multiples of `align`) and row bands, and runs `tile(t0, t1, c0, c1)` for each on the pool.
template <typename Tile> void forEachTile(ThreadPool& pool, int count, int n, int align, Tile&& tile)
{
    const int columnBlocks = std::max(1, (n + kColumnBlock / 2) / kColumnBlock);
    const int columns = ((n + columnBlocks - 1) / columnBlocks + align - 1) / align * align;
    // About 24 tasks, three per worker of an 8-core machine, so that a core slowed by other work
    // does not hold up the rest. The bands do not depend on the number of workers: OpenBLAS may sum
    // a row in another order by its place in a block, and results must not change with it.
    constexpr int kTasks = 24;
    const int wantBands = std::max(1, (kTasks + columnBlocks - 1) / columnBlocks);
    const int band = std::max(16, ((count + wantBands - 1) / wantBands + 7) / 8 * 8);
    const int bands = (count + band - 1) / band;
    pool.parallelFor(bands * columnBlocks, [&](int task, int) {
        const int c0 = (task / bands) * columns, c1 = std::min(n, c0 + columns);
        const int t0 = (task % bands) * band, t1 = std::min(count, t0 + band);
        if (c0 < c1)
            tile(t0, t1, c0, c1);
    });
}

// y[t][c] (+)= sum_i x[t][i] w[c][i] for t < count, c < n, split into tiles of whole column blocks
// and row bands, then `finish(t0, t1, c0, c1)` on each tile while it is still in cache.
template <typename Finish>
void multiply(ThreadPool& pool, const float* x, int ldx, int count, const float* w, int n, int k, float* y,
    int ldy, bool accumulate, Finish&& finish)
{
    forEachTile(pool, count, n, 16, [&](int t0, int t1, int c0, int c1) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t1 - t0, c1 - c0, k, 1.0f, x + size_t(t0) * ldx, ldx,
            w + size_t(c0) * k, k, accumulate ? 1.0f : 0.0f, y + size_t(t0) * ldy + c0, ldy);
        finish(t0, t1, c0, c1);
    });
}

// The fastest panel kernel this CPU runs for each kind of panels, chosen once.
inline PanelProduct panelKernelFor(const PanelMatrix&)
{
    static const PanelProduct kernel = bestPanelProduct();
    return kernel;
}
inline FloatPanelProduct panelKernelFor(const FloatPanels&)
{
    static const FloatPanelProduct kernel = bestFloatPanelProduct();
    return kernel;
}

// The same product with weights in panels: 16-bit (PanelMatrix) or float (FloatPanels).
template <typename Panels, typename Finish>
    requires std::is_same_v<Panels, PanelMatrix> || std::is_same_v<Panels, FloatPanels>
void multiply(ThreadPool& pool, const float* x, int ldx, int count, const Panels& w, float* y, int ldy,
    bool accumulate, Finish&& finish)
{
    const auto kernel = panelKernelFor(w);
    forEachTile(pool, count, w.rows(), PanelMatrix::kPanel, [&](int t0, int t1, int c0, int c1) {
        kernel(x + size_t(t0) * ldx, size_t(ldx), t1 - t0, w, c0, c1, y + size_t(t0) * ldy, size_t(ldy),
            accumulate);
        finish(t0, t1, c0, c1);
    });
}

} // namespace velquin::inference
