#pragma once

#include "Inference/Kernels/Kernels.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <initializer_list>

#include <optional>

namespace velquin::inference {

class SafetensorsSet;
class ThreadPool;

// How config.json says a module is stored: MLX affine codes of `bits` bits with a scale and bias
// per `groupSize` columns, or plain floats.
struct QuantSpec
{
    bool quantized = false;
    int bits = 0;
    int groupSize = 0;
};

// The "quantization" (or "quantization_config") section of config.json: the default bits and group
// size and per-module overrides (a module path mapped to its own {bits, group_size}, or false for a
// module left in floats, as mixed-precision repositories have). Any mode but MLX affine is refused.
class QuantizationConfig
{
public:
    QuantizationConfig() = default;
    // Throws InferenceError naming `configPath` for a section it cannot honour.
    static QuantizationConfig fromConfig(const QJsonObject& config, const QString& configPath);

    bool isQuantized() const { return m_default.quantized; }
    QuantSpec forModule(const QString& modulePath) const;

private:
    QuantSpec m_default;
    QHash<QString, QuantSpec> m_overrides;
};

// A weight matrix of a model, read from the checkpoint as `module.weight` (plus `.scales` and
// `.biases` when quantised). Bits and group size come from the tensor shapes and are checked
// against the configuration; the shape is checked against the one the model expects.
class Linear
{
public:
    Linear() = default;
    static Linear load(const SafetensorsSet& weights, const QuantizationConfig& quantization,
        const QString& modulePath, int rows, int cols);
    // A plain F32/F16/BF16 matrix stored under a name of its own (a recurrent layer's "Wx"), its
    // type and shape checked.
    static Linear fromTensor(const TensorView& weight, int rows, int cols);

    const MatrixView& view() const { return m_view; }
    int rows() const { return m_view.rows; }
    int cols() const { return m_view.cols; }
    size_t bytes() const { return m_bytes; }
    const QString& name() const { return m_name; }

    // y = W x. `prepared` holds KernelSet::preparedSize(cols) floats.
    void matvec(const KernelSet& kernels, ThreadPool& pool, const float* x, float* prepared, float* y) const;
    // Several products of the same input in one pass of the pool (the q, k and v projections):
    // one fork and join instead of one per matrix. `prepared` holds preparedSize(cols) per product.
    struct Product
    {
        const Linear* weights;
        float* y;
    };
    // `beside`, when given, runs as one more task of the same pass: work the products neither
    // wait for nor touch.
    struct Beside
    {
        void (*run)(void* context); // null: nothing beside
        void* context;
    };
    static void matvecs(const KernelSet& kernels, ThreadPool& pool, const float* x, std::initializer_list<Product> products,
        float* prepared, Beside beside = {});
    // gateOut = activate(gate x) * (up x) (a gated feed-forward's first half) for one input: each
    // task computes the same rows of both products and applies the activation to them, so the
    // whole step takes one pass of the pool. `activate(g, u, n)` sets g[i] from g[i] and u[i];
    // `prepared` holds preparedSize(cols) floats per product. Both matrices have the same shape.
    using Activation = void (*)(float* gate, const float* up, int n);
    static void gatedMatvec(const KernelSet& kernels, ThreadPool& pool, const float* x, const Linear& gate,
        const Linear& up, float* gateOut, float* upOut, float* prepared, Activation activate);
    // Y[t] = W X[t] for `count` rows of X ([count][cols]) into Y ([count][rows]). `panel` holds
    // panelFloats() floats per pool worker and preparedSize(cols) per input (at most `count`).
    void matmul(const KernelSet& kernels, ThreadPool& pool, const float* x, int count, float* y, float* panel) const;
    // Several products of the same `count` rows of X (the q, k and v projections; gate and up) in
    // one pass of the pool, the input rounded once where the matrices' kernels read it alike.
    static void matmuls(const KernelSet& kernels, ThreadPool& pool, const float* x, int count,
        std::initializer_list<Product> products, float* panel);
    static size_t panelFloats(int maxCols, int maxCount, int workers)
    {
        return std::max(size_t(kPanelRows) * size_t(maxCols) * size_t(workers),
            KernelSet::preparedSize(maxCols) * size_t(maxCount) + 16);
    }
    static constexpr int kPanelRows = 64;
    // Gives back the pages of the mapping the matrix lies in, once a copy of it serves instead.
    void releasePages() const;
    // One row as floats (an embedding lookup).
    void row(const KernelSet& kernels, int r, float* out) const;

private:
    // Prepares x for each product into `prepared` (preparedSize(cols) floats apart), once for
    // products whose matrices read it alike; at[i] is the input of product i.
    static void prepareInputs(const KernelSet& kernels, const float* x, const Linear* const* weights, int count,
        float* prepared, const float** at);

    QString m_name;
    MatrixView m_view;
    size_t m_bytes = 0;
};

} // namespace velquin::inference
