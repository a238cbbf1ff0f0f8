// The tiling of a product of many inputs that the integer kernels share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

namespace velquin::inference {

// Calls block(std::integral_constant<int, N> {}) for the N (1 to Max) that equals n.
template <int Max, typename Block> __attribute__((always_inline)) inline void forInputs(int n, Block&& block)
{
    if constexpr (Max > 1) {
        if (n < Max)
            return forInputs<Max - 1>(n, block);
    }
    block(std::integral_constant<int, Max> {});
}

// Calls block(std::integral_constant<int, N>, inputs, outputs, rs, re) for N (1 to kInputs)
// prepared inputs against rows [rs, re), covering `tokens` inputs and rows [r0, r1) in tiles: a
// block of inputs that stays in the second-level cache, rows in slices whose codes stay in the
// first-level cache while every input of the block passes over them, inputs kInputs at a time
// against each slice.
template <int kInputs = 4, typename Block>
void tiledProduct(const float* prepared, size_t preparedStride, int tokens, float* y, size_t yStride, int r0, int r1,
    Block&& block)
{
    constexpr int kTokenBlock = 32;
    constexpr int kRows = 8;
    for (int tb = 0; tb < tokens; tb += kTokenBlock) {
        const int te = std::min(tokens, tb + kTokenBlock);
        for (int rs = r0; rs < r1; rs += kRows) {
            const int re = std::min(r1, rs + kRows);
            for (int t = tb; t < te; t += kInputs) {
                const float* p[kInputs];
                float* out[kInputs];
                const int n = std::min(kInputs, te - t);
                for (int k = 0; k < n; ++k) {
                    p[k] = prepared + size_t(t + k) * preparedStride;
                    out[k] = y + size_t(t + k) * yStride;
                }
                forInputs<kInputs>(n, [&](auto inputs) { block(inputs, p, out, rs, re); });
            }
        }
    }
}

// Calls body(std::integral_constant<int, R> {}) with R = rows (1 to 8, more taken as 8): the
// attention kernels' row counts as compile-time constants.
template <typename Body>
void forAttentionRows(int rows, Body&& body)
{
    switch (rows) {
    case 1: return body(std::integral_constant<int, 1> {});
    case 2: return body(std::integral_constant<int, 2> {});
    case 3: return body(std::integral_constant<int, 3> {});
    case 4: return body(std::integral_constant<int, 4> {});
    case 5: return body(std::integral_constant<int, 5> {});
    case 6: return body(std::integral_constant<int, 6> {});
    case 7: return body(std::integral_constant<int, 7> {});
    default: return body(std::integral_constant<int, 8> {});
    }
}

} // namespace velquin::inference
