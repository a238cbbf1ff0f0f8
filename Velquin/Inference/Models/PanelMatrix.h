#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquin::inference {

class Linear;
class ThreadPool;
struct KernelSet;

// A weight matrix of `rows` outputs by `cols` terms held in 16 bits (half the memory of floats),
// laid out for the product kernels: panels of 64 outputs, each term of a panel 64 values, so a
// kernel reads one panel front to back. Rows past `rows` are zero.
// In bfloat16, 32-bit lane i of a term's first 32 values holds output i (low half) and output
// 16 + i (high half), of the second 32 outputs 32 + i and 48 + i: one shift or one mask turns 32
// values into two vectors of floats. In IEEE half precision (a checkpoint's own F16 weights, kept
// exact), value i of a term is output i, as the conversion instructions read them.
class PanelMatrix
{
public:
    static constexpr int kPanel = 64;
    enum class Format { Bfloat16, Float16 };

    PanelMatrix() = default;
    // From row-major floats (rounded to the nearest bfloat16), row-major bfloat16 bits or
    // row-major IEEE half-precision bits.
    static PanelMatrix fromFloats(const float* w, int rows, int cols);
    static PanelMatrix fromBfloat16(const uint16_t* w, int rows, int cols);
    static PanelMatrix fromFloat16(const uint16_t* w, int rows, int cols);
    // A checkpoint's matrix, floats or MLX affine codes (turned to floats by `kernels` first), in
    // bfloat16, in bands of rows across the pool.
    static PanelMatrix fromLinear(const Linear& w, const KernelSet& kernels, ThreadPool& pool);

    Format format() const { return m_format; }
    int rows() const { return m_rows; }
    int cols() const { return m_cols; }
    size_t bytes() const { return m_data.size() * sizeof(uint16_t); }
    // Panel p: cols() terms of kPanel values.
    const uint16_t* panel(int p) const { return m_data.data() + size_t(p) * size_t(m_cols) * kPanel; }
    // Rows [r0, r1) as row-major floats.
    void toFloats(int r0, int r1, float* out) const;

private:
    template <typename Value> static PanelMatrix pack(const Value* w, int rows, int cols, Format format);
    // Rows [r0, r1) from w (row r0 first), into a matrix already shaped.
    template <typename Value> void packRows(const Value* w, int r0, int r1);
    size_t offset(int row, int col) const;

    Format m_format = Format::Bfloat16;
    int m_rows = 0, m_cols = 0;
    std::vector<uint16_t> m_data;
};

// Floats in panels of 64 outputs, each term of a panel 64 consecutive values: activations (keys,
// values) packed once for many products. The buffer is kept and reused by the next packing.
class FloatPanels
{
public:
    static constexpr int kPanel = PanelMatrix::kPanel;

    // From w[output][term] (each value times `scale`) or from w[term][output], rows `ld` floats apart.
    void packOutputRows(const float* w, size_t ld, int outputs, int terms, float scale = 1.0f);
    void packTermRows(const float* w, size_t ld, int terms, int outputs);

    int rows() const { return m_rows; }
    int cols() const { return m_cols; }
    const float* panel(int p) const { return m_data.data() + size_t(p) * size_t(m_cols) * kPanel; }
    void toFloats(int r0, int r1, float* out) const;

private:
    void shape(int outputs, int terms);

    int m_rows = 0, m_cols = 0;
    std::vector<float> m_data;
};

// The product kernel: y[t][c] (+)= sum_i x[t][i] w[c][i] for t < count and c in [c0, c1), with
// c0 a multiple of kPanel; x's rows `ldx` floats apart, y's `ldy`. Accumulation in floats.
using PanelProduct = void (*)(const float* x, size_t ldx, int count, const PanelMatrix& w, int c0, int c1,
    float* y, size_t ldy, bool accumulate);

// The same over float panels.
using FloatPanelProduct = void (*)(const float* x, size_t ldx, int count, const FloatPanels& w, int c0, int c1,
    float* y, size_t ldy, bool accumulate);

// With AVX-512, null when the CPU lacks it.
PanelProduct avx512PanelProduct();
FloatPanelProduct avx512FloatPanelProduct();
// Anywhere: the panels turned to floats in a buffer of the calling thread, then OpenBLAS.
void portablePanelProduct(const float* x, size_t ldx, int count, const PanelMatrix& w, int c0, int c1,
    float* y, size_t ldy, bool accumulate);
void portableFloatPanelProduct(const float* x, size_t ldx, int count, const FloatPanels& w, int c0, int c1,
    float* y, size_t ldy, bool accumulate);
// The fastest of each this CPU runs (AVX-512 unless VELQUIN_KERNELS asks for another set), chosen
// once.
PanelProduct bestPanelProduct();
FloatPanelProduct bestFloatPanelProduct();

} // namespace velquin::inference
