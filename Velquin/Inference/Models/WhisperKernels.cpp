/*
 * Plain scalar versions of the kernels, and the choice of which table a process uses. The
 * functions share no state: portableWhisperKernels() gathers their addresses into one table, and
 * best() hands out that table when neither vector set qualifies. The choice is made on the first
 * call to best() and kept, so every later call returns the same table.
 */
#include "Inference/Models/WhisperKernels.h"

#include "Inference/Kernels/Kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velquin::inference {

namespace {

void toFloat(DType dtype, const void* in, size_t n, float* out)
{
    // Read only in the two half-precision cases; any other dtype is copied as 32-bit floats.
    const auto* half = static_cast<const uint16_t*>(in);
    switch (dtype) {
    case DType::F16:
        for (size_t i = 0; i < n; ++i)
            out[i] = f16ToFloat(half[i]);
        break;
    case DType::BF16:
        for (size_t i = 0; i < n; ++i)
            out[i] = bf16ToFloat(half[i]);
        break;
    default:
        std::memcpy(out, in, n * sizeof(float));
    }
}

void biasGelu(float* x, const float* bias, int n)
{
    for (int i = 0; i < n; ++i) {
        const float v = x[i] + (bias ? bias[i] : 0.0f);
        x[i] = 0.5f * v * (1.0f + std::erf(v * float(M_SQRT1_2)));
    }
}

void biasSilu(float* x, const float* bias, int n)
{
    for (int i = 0; i < n; ++i) {
        const float v = x[i] + (bias ? bias[i] : 0.0f);
        x[i] = v / (1.0f + std::exp(-v));
    }
}

void glu(const float* a, const float* gate, int n, float* out)
{
    for (int i = 0; i < n; ++i)
        out[i] = a[i] / (1.0f + std::exp(-gate[i]));
}

double logSumExp(const float* x, int n)
{
    float peak = -INFINITY;
    for (int i = 0; i < n; ++i)
        peak = std::max(peak, x[i]);
    // Without this return, -inf minus -inf below would give NaN. An empty row ends here too, since
    // its peak stays -inf.
    if (peak == -INFINITY)
        return -INFINITY;
    // Taking the peak out first keeps the exponentials at 1 or below: for {1000, 1000} the sum is
    // 2 and the result 1000 + 0.693, where exp(1000) would overflow even a double.
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += std::exp(double(x[i]) - peak);
    return peak + std::log(sum);
}

// Expects visible <= n and, unless visible is 0, at least one visible value above -inf. With
// visible 0 the whole row becomes zeros.
void softmax(float* row, int visible, int n)
{
    float peak = -INFINITY;
    for (int j = 0; j < visible; ++j)
        peak = std::max(peak, row[j]);
    double sum = 0;
    for (int j = 0; j < visible; ++j) {
        row[j] = std::exp(row[j] - peak);
        sum += row[j];
    }
    const float inv = float(1.0 / sum);
    for (int j = 0; j < visible; ++j)
        row[j] *= inv;
    std::fill(row + visible, row + n, 0.0f);
}

inline float valueAt(const float* p)
{
    return *p;
}
inline float valueAt(const uint16_t* p)
{
    return f16ToFloat(*p);
}

// The stride ld counts elements of E, not bytes, so one formula finds the keys in both precisions.
template <typename E> void scores(const float* q, const E* k, size_t ld, int hd, int n, float scale, float* s)
{
    for (int j = 0; j < n; ++j) {
        const E* key = k + size_t(j) * ld;
        float dot = 0;
        for (int i = 0; i < hd; ++i)
            dot += valueAt(key + i) * q[i];
        s[j] = dot * scale;
    }
}

template <typename E> void mix(const float* s, const E* v, size_t ld, int hd, int n, float* out)
{
    std::fill(out, out + hd, 0.0f);
    for (int j = 0; j < n; ++j) {
        const E* value = v + size_t(j) * ld;
        for (int i = 0; i < hd; ++i)
            out[i] += s[j] * valueAt(value + i);
    }
}

} // namespace

namespace whisper_detail {

const WhisperKernels& portableWhisperKernels()
{
    // Filled by position, in the field order of WhisperKernels. biasGelu and biasSilu have the
    // same signature, so swapping them would still compile.
    static const WhisperKernels set { toFloat, biasGelu, softmax, scores<float>, scores<uint16_t>, mix<float>,
        mix<uint16_t>, biasSilu, glu, logSumExp };
    return set;
}

} // namespace whisper_detail

const WhisperKernels& WhisperKernels::best()
{
    static const WhisperKernels& chosen = []() -> const WhisperKernels& {
        const WhisperKernels* avx512 = whisper_detail::avx512WhisperKernels();
        // The CPU's support alone is not enough: if the shared kernels settled on their AVX2 set,
        // this test fails and the AVX2 table below is taken.
        if (avx512 && std::strcmp(bestKernels().name, "avx512") == 0)
            return *avx512;
        const WhisperKernels* avx2 = whisper_detail::avx2WhisperKernels();
        if (avx2 && &bestKernels() != &portableKernels())
            return *avx2;
        return whisper_detail::portableWhisperKernels();
    }();
    return chosen;
}

} // namespace velquin::inference
