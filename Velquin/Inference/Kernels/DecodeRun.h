// Steps of one decoded token's attention over a run of 8-bit keys and values that every kernel
// set takes alike, so that the sets agree bit for bit: the exponential and the order in which a
// run's weights are summed. The vector forms live beside their kernels; these are the scalar ones
// (internal to each file that includes them, so no set's instructions reach another's code).
#pragma once

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velquin::inference::decode_run {

// Weights are summed in 16 lanes (weight j into lane j % 16), then lane i + 8 into lane i, i + 4,
// i + 2 and i + 1.
constexpr int kLanes = 16;

// exp(x) for x <= 0: x = n ln 2 + r with n the nearest integer to x / ln 2, exp(r) from a
// polynomial (within 2 ulp), times 2^n. Below -86 the result is 0 (exp(-86) is 4e-38, nothing
// beside the weight of 1 the run's largest score has). Every step is one rounded operation.
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2High = 0.693359375f, kLn2Low = -2.12194440e-4f;
constexpr float kExpPoly[6] = { 1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f,
    1.6666665459e-1f, 5.0000001201e-1f };
constexpr float kExpFloor = -86.0f;

static inline float expNonPositive(float x)
{
    if (x != x)
        return x;
    if (x < kExpFloor)
        return 0.0f;
    const float n = std::nearbyint(x * kLog2e);
    float r = std::fma(n, -kLn2High, x);
    r = std::fma(n, -kLn2Low, r);
    float p = kExpPoly[0];
    for (int i = 1; i < 6; ++i)
        p = std::fma(p, r, kExpPoly[i]);
    const float rr = r * r;
    const float y = std::fma(p, rr, r) + 1.0f;
    uint32_t bits;
    std::memcpy(&bits, &y, sizeof bits);
    bits += uint32_t(int32_t(n)) << 23;
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

static inline float laneTotal(const float* lanes)
{
    float h[8], g[4];
    for (int i = 0; i < 8; ++i)
        h[i] = lanes[i] + lanes[i + 8];
    for (int i = 0; i < 4; ++i)
        g[i] = h[i] + h[i + 4];
    return (g[0] + g[2]) + (g[1] + g[3]);
}

// The largest of a row's weights (each exp(score - largest) times its value's scale) to a 16-bit
// code: the step is largest / 32767.
constexpr float kWeightCodes = 32767.0f;

// A row's entry when the run has no slot it may see: no largest score, no weight, zeros.
static inline void noneSeen(float* entry, int dim)
{
    entry[0] = -std::numeric_limits<float>::infinity();
    std::fill(entry + 1, entry + 2 + dim, 0.0f);
}

// Streams the cache ahead of the products: the keys a few keys on into the first-level cache, and
// the values of the keys in hand into the second-level one, where they wait for the weighted sums.
static inline void prefetchRun(const int8_t* keys, const int8_t* values, int dim, int j, int count)
{
    constexpr int kAhead = 16;
    const size_t from = size_t(j) * size_t(dim), to = size_t(j + count) * size_t(dim);
    for (size_t b = from; b < to; b += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(keys + b + size_t(kAhead) * size_t(dim)), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(values + b), _MM_HINT_T1);
    }
}

} // namespace velquin::inference::decode_run
