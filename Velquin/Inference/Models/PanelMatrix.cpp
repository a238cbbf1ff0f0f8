#include "Inference/Models/PanelMatrix.h"

#include "Inference/Blas.h"
#include "Inference/Kernels/Kernels.h"
#include "Inference/Quantized.h"
#include "Inference/ThreadPool.h"
#include "Inference/Tensor.h"

#include <algorithm>
#include <cstring>

namespace velquin::inference {

namespace {

inline uint16_t bits(uint16_t v)
{
    return v;
}

inline uint16_t bits(float f)
{
    return floatToBf16(f);
}

} // namespace

size_t PanelMatrix::offset(int row, int col) const
{
    const int panel = row / kPanel, i = row % kPanel;
    const size_t term = (size_t(panel) * size_t(m_cols) + size_t(col)) * kPanel;
    if (m_format == Format::Float16)
        return term + size_t(i);
    // Within a term: half h (32 outputs) of the panel, 32-bit lane, low or high 16 bits.
    const int half = i / 32, inHalf = i % 32;
    const int lane = inHalf % 16, high = inHalf / 16;
    return term + size_t(half) * 32 + size_t(lane) * 2 + size_t(high);
}

template <typename Value> void PanelMatrix::packRows(const Value* w, int r0, int r1)
{
    for (int r = r0; r < r1; ++r) {
        // Each row's terms lie kPanel values apart from its place in the first term.
        uint16_t* out = m_data.data() + offset(r, 0);
        const Value* in = w + size_t(r - r0) * size_t(m_cols);
        for (int c = 0; c < m_cols; ++c)
            out[size_t(c) * kPanel] = bits(in[c]);
    }
}

template <typename Value> PanelMatrix PanelMatrix::pack(const Value* w, int rows, int cols, Format format)
{
    PanelMatrix m;
    m.m_format = format;
    m.m_rows = rows;
    m.m_cols = cols;
    const int panels = (rows + kPanel - 1) / kPanel;
    m.m_data.assign(size_t(panels) * size_t(cols) * kPanel, 0);
    m.packRows(w, 0, rows);
    return m;
}

PanelMatrix PanelMatrix::fromLinear(const Linear& w, const KernelSet& kernels, ThreadPool& pool)
{
    const MatrixView& view = w.view();
    PanelMatrix m;
    m.m_rows = view.rows;
    m.m_cols = view.cols;
    const int panels = (view.rows + kPanel - 1) / kPanel;
    m.m_data.assign(size_t(panels) * size_t(view.cols) * kPanel, 0);
    pool.parallelFor(panels, [&](int p, int) {
        const int r0 = p * kPanel, r1 = std::min(view.rows, r0 + kPanel);
        if (!view.bits && view.dtype == DType::BF16) {
            m.packRows(static_cast<const uint16_t*>(view.data) + size_t(r0) * size_t(view.cols), r0, r1);
            return;
        }
        thread_local std::vector<float> band;
        band.resize(size_t(r1 - r0) * size_t(view.cols));
        kernels.rowsToFloat(view, r0, r1, band.data());
        m.packRows(band.data(), r0, r1);
    });
    return m;
}

PanelMatrix PanelMatrix::fromFloats(const float* w, int rows, int cols)
{
    return pack(w, rows, cols, Format::Bfloat16);
}

PanelMatrix PanelMatrix::fromBfloat16(const uint16_t* w, int rows, int cols)
{
    return pack(w, rows, cols, Format::Bfloat16);
}

PanelMatrix PanelMatrix::fromFloat16(const uint16_t* w, int rows, int cols)
{
    return pack(w, rows, cols, Format::Float16);
}

void PanelMatrix::toFloats(int r0, int r1, float* out) const
{
    const bool half = m_format == Format::Float16;
    for (int r = r0; r < r1; ++r) {
        float* row = out + size_t(r - r0) * size_t(m_cols);
        const size_t first = offset(r, 0);
        for (int c = 0; c < m_cols; ++c) {
            const uint16_t v = m_data[first + size_t(c) * kPanel];
            row[c] = half ? f16ToFloat(v) : bf16ToFloat(v);
        }
    }
}

void FloatPanels::shape(int outputs, int terms)
{
    m_rows = outputs;
    m_cols = terms;
    const size_t size = size_t((outputs + kPanel - 1) / kPanel) * size_t(terms) * kPanel;
    if (m_data.size() < size)
        m_data.resize(size);
    // The last panel's padding outputs are read by the kernels and must be finite.
    if (outputs % kPanel) {
        float* last = m_data.data() + size_t(outputs / kPanel) * size_t(terms) * kPanel;
        for (int i = 0; i < terms; ++i)
            std::fill(last + size_t(i) * kPanel + outputs % kPanel, last + size_t(i + 1) * kPanel, 0.0f);
    }
}

void FloatPanels::packOutputRows(const float* w, size_t ld, int outputs, int terms, float scale)
{
    shape(outputs, terms);
    for (int o = 0; o < outputs; ++o) {
        float* out = m_data.data() + size_t(o / kPanel) * size_t(terms) * kPanel + size_t(o % kPanel);
        const float* row = w + size_t(o) * ld;
        for (int i = 0; i < terms; ++i)
            out[size_t(i) * kPanel] = row[i] * scale;
    }
}

void FloatPanels::packTermRows(const float* w, size_t ld, int terms, int outputs)
{
    shape(outputs, terms);
    for (int p = 0; p * kPanel < outputs; ++p) {
        const int n = std::min(kPanel, outputs - p * kPanel);
        float* out = m_data.data() + size_t(p) * size_t(terms) * kPanel;
        for (int i = 0; i < terms; ++i)
            std::copy_n(w + size_t(i) * ld + size_t(p) * kPanel, n, out + size_t(i) * kPanel);
    }
}

void FloatPanels::toFloats(int r0, int r1, float* out) const
{
    for (int r = r0; r < r1; ++r) {
        const float* in = panel(r / kPanel) + r % kPanel;
        float* row = out + size_t(r - r0) * size_t(m_cols);
        for (int c = 0; c < m_cols; ++c)
            row[c] = in[size_t(c) * kPanel];
    }
}

namespace {

// The rows turned to floats in a buffer of the calling thread, then OpenBLAS.
template <typename Panels>
void portableProduct(const float* x, size_t ldx, int count, const Panels& w, int c0, int c1, float* y, size_t ldy,
    bool accumulate)
{
    if (count <= 0 || c1 <= c0)
        return;
    thread_local std::vector<float> rows;
    rows.resize(size_t(c1 - c0) * size_t(w.cols()));
    w.toFloats(c0, c1, rows.data());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, c1 - c0, w.cols(), 1.0f, x, int(ldx), rows.data(),
        w.cols(), accumulate ? 1.0f : 0.0f, y + c0, int(ldy));
}

bool avx512Chosen()
{
    return std::strcmp(bestKernels().name, "avx512") == 0;
}

} // namespace

void portablePanelProduct(const float* x, size_t ldx, int count, const PanelMatrix& w, int c0, int c1, float* y,
    size_t ldy, bool accumulate)
{
    portableProduct(x, ldx, count, w, c0, c1, y, ldy, accumulate);
}

void portableFloatPanelProduct(const float* x, size_t ldx, int count, const FloatPanels& w, int c0, int c1, float* y,
    size_t ldy, bool accumulate)
{
    portableProduct(x, ldx, count, w, c0, c1, y, ldy, accumulate);
}

PanelProduct bestPanelProduct()
{
    static const PanelProduct chosen
        = avx512Chosen() && avx512PanelProduct() ? avx512PanelProduct() : portablePanelProduct;
    return chosen;
}

FloatPanelProduct bestFloatPanelProduct()
{
    static const FloatPanelProduct chosen
        = avx512Chosen() && avx512FloatPanelProduct() ? avx512FloatPanelProduct() : portableFloatPanelProduct;
    return chosen;
}

} // namespace velquin::inference
