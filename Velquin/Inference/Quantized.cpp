/*
 * Turns a checkpoint's weight tensors into matrices checked against config.json and multiplies
 * them by input vectors across a thread pool. Loading parses the quantisation section once, then
 * looks up each module's spec, derives the real bit width and group size from the tensor shapes
 * and refuses any disagreement. A loaded matrix is a view whose pointers lead into the tensors'
 * own memory, so that memory must outlive it. Products first put the input into the form the
 * kernels read, in a buffer the caller supplies, then split the output rows into tasks that write
 * separate ranges and only read the shared input.
 */
#include "Inference/Quantized.h"

#include "Inference/Blas.h"
#include "Inference/InferenceError.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace velquin::inference {

namespace {

bool supportedBits(int bits)
{
    return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}

// Throws unless both values are present and usable; `where` only names the module in the message.
QuantSpec readSpec(const QJsonObject& o, const QString& where, const QString& configPath)
{
    const QJsonValue bits = o.value(QLatin1String("bits"));
    const QJsonValue group = o.value(QLatin1String("group_size"));
    // A missing or non-integer value becomes -1, which the check below rejects along with
    // unsupported widths. A group size that is a multiple of 8 makes each group's codes fill whole
    // bytes at every accepted width: 8 codes of 3 bits take 3 bytes.
    const int b = bits.toInt(-1);
    const int g = group.toInt(-1);
    if (!supportedBits(b) || g <= 0 || g % 8 != 0)
        throw InferenceError(QStringLiteral("%1: quantisation of %2 has bits %3 and group size %4, which are not supported")
                                 .arg(QFileInfo(configPath).fileName(), where, bits.toVariant().toString(),
                                     group.toVariant().toString()));
    return { true, b, g };
}

} // namespace

// "quantization" wins when both sections are objects. With neither, the default-constructed result
// says every module is plain floats.
QuantizationConfig QuantizationConfig::fromConfig(const QJsonObject& config, const QString& configPath)
{
    QuantizationConfig result;
    QJsonValue section = config.value(QLatin1String("quantization"));
    if (!section.isObject())
        section = config.value(QLatin1String("quantization_config"));
    if (!section.isObject())
        return result;
    const QJsonObject q = section.toObject();
    const QString file = QFileInfo(configPath).fileName();
    // An absent mode counts as affine, so only a mode spelled out as something else is refused
    // here.
    const QString mode = q.value(QLatin1String("mode")).toString(QStringLiteral("affine"));
    if (mode != QLatin1String("affine"))
        throw InferenceError(QStringLiteral("%1: quantisation mode \"%2\" is not supported (only MLX affine)").arg(file, mode));
    // The key's mere presence is enough to refuse the section, whatever its value and even when
    // the mode passed the check above.
    if (q.contains(QLatin1String("quant_method"))) {
        const QString method = q.value(QLatin1String("quant_method")).toString();
        throw InferenceError(QStringLiteral("%1: quantisation method \"%2\" is not supported (only MLX affine)").arg(file, method));
    }
    result.m_default = readSpec(q, QStringLiteral("the model"), configPath);
    // The section mixes settings with module paths, so the value's type tells them apart: an
    // object is an override, false marks a module left in floats, and numbers, strings and true
    // are passed over. An override inherits nothing from the defaults: {"bits": 8} without its own
    // group_size throws.
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (it.value().isObject())
            result.m_overrides.insert(it.key(), readSpec(it.value().toObject(), it.key(), configPath));
        else if (it.value().isBool() && !it.value().toBool())
            result.m_overrides.insert(it.key(), QuantSpec {});
    }
    return result;
}

QuantSpec QuantizationConfig::forModule(const QString& modulePath) const
{
    // The path must match a key exactly; there is no prefix or wildcard matching.
    return m_overrides.value(modulePath, m_default);
}

Linear Linear::fromTensor(const TensorView& w, int rows, int cols)
{
    const QString file = QFileInfo(w.file).fileName();
    if (w.dtype != DType::F32 && w.dtype != DType::F16 && w.dtype != DType::BF16)
        throw InferenceError(QStringLiteral("%1: tensor \"%2\": is %3 without scales: neither floats nor MLX affine codes")
                                 .arg(file, w.name, QLatin1String(dtypeName(w.dtype))));
    if (w.rank() != 2 || w.dim(0) != rows || w.dim(1) != cols)
        throw InferenceError(QStringLiteral("%1: tensor \"%2\": has shape %3 but the configuration gives [%4, %5]")
                                 .arg(file, w.name, w.shapeText())
                                 .arg(rows)
                                 .arg(cols));
    Linear linear;
    linear.m_name = w.name;
    linear.m_view.rows = rows;
    linear.m_view.cols = cols;
    linear.m_view.dtype = w.dtype;
    // Borrowed, not copied: the matrix reads the tensor's memory for as long as it is used.
    linear.m_view.data = w.data;
    linear.m_bytes = w.bytes;
    return linear;
}

Linear Linear::load(const SafetensorsSet& weights, const QuantizationConfig& quantization, const QString& modulePath,
    int rows, int cols)
{
    const QString weightName = modulePath + QStringLiteral(".weight");
    const TensorView& w = weights.tensor(weightName);
    const QString file = QFileInfo(w.file).fileName();
    auto bad = [&](const QString& tensor, const QString& what) -> InferenceError {
        return InferenceError(QStringLiteral("%1: tensor \"%2\": %3").arg(file, tensor, what));
    };
    Linear linear;
    linear.m_name = modulePath;
    MatrixView& m = linear.m_view;
    m.rows = rows;
    m.cols = cols;
    const QuantSpec spec = quantization.forModule(modulePath);
    // The presence of scales, not the configuration, chooses the path. Without them the weight
    // must pass as a plain float matrix, and packed U32 codes are turned away there by the type
    // check.
    const TensorView* scales = weights.find(modulePath + QStringLiteral(".scales"));
    if (!scales) {
        linear = fromTensor(w, rows, cols);
        // fromTensor names the matrix after the tensor; a module's matrix goes by its path,
        // without ".weight".
        linear.m_name = modulePath;
        return linear;
    }
    const TensorView* biases = weights.find(modulePath + QStringLiteral(".biases"));
    if (!biases)
        throw bad(modulePath + QStringLiteral(".biases"), QStringLiteral("is missing (only MLX affine quantisation is supported)"));
    if (w.dtype != DType::U32 || w.rank() != 2)
        throw bad(weightName, QStringLiteral("holds %1 %2; quantised weights are U32 [rows, packed columns]").arg(QLatin1String(dtypeName(w.dtype)), w.shapeText()));
    if (w.dim(0) != rows)
        throw bad(weightName, QStringLiteral("has %1 rows but the configuration gives %2").arg(w.dim(0)).arg(rows));
    // Scales and biases must agree in type and group count because the view keeps a single
    // bf16Scales flag and a single group size for both.
    for (const TensorView* t : { scales, biases }) {
        if ((t->dtype != DType::F16 && t->dtype != DType::BF16) || t->rank() != 2 || t->dim(0) != rows
            || t->dtype != scales->dtype || t->dim(1) != scales->dim(1))
            throw bad(t->name, QStringLiteral("holds %1 %2; expected F16 or BF16 [%3, groups] like the scales").arg(QLatin1String(dtypeName(t->dtype)), t->shapeText()).arg(rows));
    }
    // Width and group size follow from the shapes. For 4096 columns, 512 packed words hold 512 *
    // 32 = 16384 bits, so 16384 / 4096 = 4 bits per code; 64 scales per row give groups of 4096 /
    // 64 = 64 columns. The test for groups <= 0 has to come first, as the next one divides by it.
    const int64_t groups = scales->dim(1);
    const int64_t packedBits = w.dim(1) * 32;
    if (groups <= 0 || cols % groups != 0 || packedBits % cols != 0 || !supportedBits(int(packedBits / cols)))
        throw bad(weightName, QStringLiteral("shape %1 with %2 groups does not fit %3 columns at any supported width")
                                  .arg(w.shapeText()).arg(groups).arg(cols));
    m.bits = int(packedBits / cols);
    m.groupSize = int(cols / groups);
    // Shapes alone would be enough to decode the matrix; comparing them with the configuration
    // catches a config.json that does not belong to these weights.
    if (!spec.quantized)
        throw bad(weightName, QStringLiteral("is quantised (%1 bits) but config.json says the module is not").arg(m.bits));
    if (spec.bits != m.bits || spec.groupSize != m.groupSize)
        throw bad(weightName, QStringLiteral("is stored at %1 bits, group size %2, but config.json says %3 bits, group size %4")
                                  .arg(m.bits).arg(m.groupSize).arg(spec.bits).arg(spec.groupSize));
    m.codes = w.as<uint32_t>();
    m.wordsPerRow = size_t(w.dim(1));
    // These stay raw 16-bit patterns; bf16Scales tells the kernels which half format to decode.
    m.scales = scales->as<uint16_t>();
    m.biases = biases->as<uint16_t>();
    m.bf16Scales = scales->dtype == DType::BF16;
    linear.m_bytes = w.bytes + scales->bytes + biases->bytes;
    return linear;
}

void Linear::matvec(const KernelSet& kernels, ThreadPool& pool, const float* x, float* prepared, float* y) const
{
    matvecs(kernels, pool, x, { { this, y } }, prepared);
}

namespace {

// Slices of whole cache lines of output, a few per worker so a slow core does not hold all.
int matvecChunk(int rows, int workers)
{
    // For 1000 rows and 4 workers, 16 slices would need 63 rows each, rounded up to 64, which is
    // four lines of 16 floats. The lower bound matters for a matrix of no rows: it keeps the
    // result above zero, and callers divide by it.
    return std::max(16, ((rows + workers * 4 - 1) / (workers * 4) + 15) / 16 * 16);
}

// Whether prepareInput gives the same result for both matrices (it reads only their layout).
bool preparedAlike(const MatrixView& a, const MatrixView& b)
{
    return a.cols == b.cols && a.bits == b.bits && a.groupSize == b.groupSize && a.dtype == b.dtype
        && a.bf16Scales == b.bf16Scales && a.wordsPerRow == b.wordsPerRow;
}

} // namespace

void Linear::prepareInputs(const KernelSet& kernels, const float* x, const Linear* const* weights, int count,
    float* prepared, const float** at)
{
    float* next = alignedInput(prepared);
    for (int i = 0; i < count; ++i) {
        const MatrixView& m = weights[i]->m_view;
        // The search covers only the products before i, whose at[] entries are already set, and
        // yields i when none matches. With q and v at 4 bits and k at 8, otherwise alike, v reuses
        // q's input and only two are prepared.
        const int same = int(std::find_if(weights, weights + i, [&](const Linear* w) { return preparedAlike(w->m_view, m); })
            - weights);
        if (same < i) {
            at[i] = at[same];
            continue;
        }
        kernels.prepareInput(m, x, next);
        at[i] = next;
        // Advances only after a fresh preparation, so reused inputs leave no gaps in the buffer.
        next += KernelSet::preparedSize(m.cols);
    }
}

void Linear::matvecs(const KernelSet& kernels, ThreadPool& pool, const float* x, std::initializer_list<Product> products,
    float* prepared, Beside beside)
{
    constexpr int kMaxProducts = 4;
    int firstTask[kMaxProducts + 1] = {};
    int chunk[kMaxProducts] = {};
    const Product* list = products.begin();
    const int count = int(products.size());
    if (count > kMaxProducts)
        qFatal("Linear::matvecs takes at most %d products", kMaxProducts);
    const Linear* weights[kMaxProducts] = {};
    const float* preparedFor[kMaxProducts] = {};
    for (int i = 0; i < count; ++i) {
        weights[i] = list[i].weights;
        const int rows = weights[i]->rows();
        chunk[i] = matvecChunk(rows, pool.size());
        // firstTask holds running totals, so product i owns tasks [firstTask[i], firstTask[i +
        // 1]). With 8 workers and rows of 4096, 1024 and 1024, the chunks are 128, 32 and 32 and
        // the totals 0, 32, 64, 96.
        firstTask[i + 1] = firstTask[i] + (rows + chunk[i] - 1) / chunk[i];
    }
    // Must finish before the pass starts, since every task reads these inputs and none waits for
    // another.
    prepareInputs(kernels, x, weights, count, prepared, preparedFor);
    pool.parallelFor(firstTask[count] + (beside.run ? 1 : 0), [&](int task, int) {
        // The extra task has the index just past the products' tasks. It must be caught before the
        // search below, which would otherwise run beyond the last total.
        if (task == firstTask[count]) {
            beside.run(beside.context);
            return;
        }
        int i = 0;
        // With the totals 0, 32, 64, 96, task 70 belongs to product 2 and starts at row (70 - 64)
        // * 32 = 192.
        while (task >= firstTask[i + 1])
            ++i;
        const MatrixView& m = list[i].weights->m_view;
        const int r0 = (task - firstTask[i]) * chunk[i];
        kernels.matvec(m, preparedFor[i], list[i].y, r0, std::min(m.rows, r0 + chunk[i]));
    });
}

void Linear::gatedMatvec(const KernelSet& kernels, ThreadPool& pool, const float* x, const Linear& gate,
    const Linear& up, float* gateOut, float* upOut, float* prepared, Activation activate)
{
    // One row range per task serves both matrices, hence the equal shapes. Their bit widths may
    // differ, because each has its own prepared input.
    if (gate.rows() != up.rows() || gate.cols() != up.cols())
        qFatal("Linear::gatedMatvec: %s and %s differ in shape", qPrintable(gate.name()), qPrintable(up.name()));
    const Linear* weights[2] = { &gate, &up };
    const float* preparedFor[2] = {};
    prepareInputs(kernels, x, weights, 2, prepared, preparedFor);
    const int rows = gate.rows();
    const int chunk = matvecChunk(rows, pool.size());
    pool.parallelFor((rows + chunk - 1) / chunk, [&](int task, int) {
        const int r0 = task * chunk, r1 = std::min(rows, r0 + chunk);
        kernels.matvec(gate.m_view, preparedFor[0], gateOut, r0, r1);
        kernels.matvec(up.m_view, preparedFor[1], upOut, r0, r1);
        // Works in place on the slice this task has just filled, so both products must come first.
        // upOut keeps the plain product.
        activate(gateOut + r0, upOut + r0, r1 - r0);
    });
}

// Hands over to matmuls when the kernels can batch this matrix, and matmuls comes back here for
// products that cannot share an input. The two cannot loop: a single batchable product always
// counts as shared there.
void Linear::matmul(const KernelSet& kernels, ThreadPool& pool, const float* x, int count, float* y, float* panel) const
{
    if (kernels.batches(m_view)) {
        matmuls(kernels, pool, x, count, { { this, y } }, panel);
        return;
    }
    // Each worker dequantises a panel of rows and runs its own single-threaded product.
    singleThreadedBlas();
    const size_t panelSize = size_t(kPanelRows) * size_t(m_view.cols);
    const int tasks = (m_view.rows + kPanelRows - 1) / kPanelRows;
    pool.parallelFor(tasks, [&](int task, int worker) {
        const int r0 = task * kPanelRows;
        const int r1 = std::min(m_view.rows, r0 + kPanelRows);
        // Indexed by worker, not by task: a worker reuses its panel for each task it takes, and no
        // two workers share one.
        float* p = panel + size_t(worker) * panelSize;
        kernels.rowsToFloat(m_view, r0, r1, p);
        // Multiplies X by the transposed panel, giving [count][r1 - r0]. Starting at y + r0 with a
        // stride of all the rows drops that block into its own columns of Y, so tasks never
        // overlap. With 150 rows, the third task fills columns 128 to 149. The zero beta means Y's
        // old contents do not matter.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, r1 - r0, m_view.cols, 1.0f, x, m_view.cols, p,
            m_view.cols, 0.0f, y + r0, m_view.rows);
    });
}

void Linear::matmuls(const KernelSet& kernels, ThreadPool& pool, const float* x, int count,
    std::initializer_list<Product> products, float* panel)
{
    constexpr int kMaxProducts = 4;
    const Product* list = products.begin();
    const int n = int(products.size());
    if (n > kMaxProducts)
        qFatal("Linear::matmuls takes at most %d products", kMaxProducts);
    // The input is rounded once for matrices whose kernels read it alike.
    const MatrixView& first = list[0].weights->m_view;
    bool shared = true;
    for (int i = 0; i < n; ++i) {
        const MatrixView& m = list[i].weights->m_view;
        shared = shared && kernels.batches(m) && m.cols == first.cols && m.bits == first.bits
            && m.groupSize == first.groupSize;
    }
    // One mismatch sends every product down the separate route, one after another. Each may still
    // be batched by itself, and they can reuse the same panel because each finishes before the
    // next begins.
    if (!shared) {
        for (int i = 0; i < n; ++i)
            list[i].weights->matmul(kernels, pool, x, count, list[i].y, panel);
        return;
    }
    const size_t stride = KernelSet::preparedSize(first.cols);
    panel = alignedInput(panel);
    // Each input has its own stretch of `stride` floats, so tasks write apart. This pass has to
    // end before the products start reading.
    pool.parallelFor(count, [&](int t, int) {
        kernels.prepareInput(first, x + size_t(t) * size_t(first.cols), panel + size_t(t) * stride);
    });
    // Inputs in blocks small enough to stay in each core's second-level cache while it streams
    // its rows' codes past them. Every worker takes from the same block at a time, so each block
    // is fetched into a core once, and the codes are read once per block. All the products run in
    // one pass of the pool.
    constexpr int kInputBlock = 32;
    constexpr int kRows = 32;
    const int blocks = (count + kInputBlock - 1) / kInputBlock;
    int firstTask[kMaxProducts + 1] = {};
    for (int i = 0; i < n; ++i)
        firstTask[i + 1] = firstTask[i] + blocks * ((list[i].weights->rows() + kRows - 1) / kRows);
    // Within a product the row range changes fastest and the input block slowest. For 100 inputs
    // and 64 rows there are 4 blocks of 2 row tasks; task 7 takes block 7 / 2 = 3, inputs from 96,
    // and rows from (7 % 2) * 32 = 32. Only 4 inputs remain there, hence the min.
    pool.parallelFor(firstTask[n], [&](int task, int) {
        int i = 0;
        while (task >= firstTask[i + 1])
            ++i;
        const MatrixView& m = list[i].weights->m_view;
        const int rowTasks = (m.rows + kRows - 1) / kRows;
        const int local = task - firstTask[i];
        const int t0 = (local / rowTasks) * kInputBlock;
        const int r0 = (local % rowTasks) * kRows;
        kernels.matmul(m, panel + size_t(t0) * stride, stride, std::min(kInputBlock, count - t0),
            list[i].y + size_t(t0) * size_t(m.rows), size_t(m.rows), r0, std::min(m.rows, r0 + kRows));
    });
}

// Zero bits marks a plain float matrix, which has one range to give back; a quantised one has
// three. The sizes are worked out from the view, and its pointers stay as they were.
void Linear::releasePages() const
{
    const MatrixView& m = m_view;
    if (!m.bits) {
        releaseMappedPages(m.data, size_t(m.rows) * size_t(m.cols) * size_t(dtypeSize(m.dtype)));
        return;
    }
    releaseMappedPages(m.codes, size_t(m.rows) * m.wordsPerRow * sizeof(uint32_t));
    const size_t groupBytes = size_t(m.rows) * size_t(m.groups()) * sizeof(uint16_t);
    releaseMappedPages(m.scales, groupBytes);
    releaseMappedPages(m.biases, groupBytes);
}

void Linear::row(const KernelSet& kernels, int r, float* out) const
{
    // The same unpacking as matmul's panels, for a range of one row. `out` takes cols() floats,
    // and r is not checked here against the row count.
    kernels.rowsToFloat(m_view, r, r + 1, out);
}

} // namespace velquin::inference
