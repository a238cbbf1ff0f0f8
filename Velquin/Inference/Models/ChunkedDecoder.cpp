#include "Inference/Models/ChunkedDecoder.h"

#include "Inference/InferenceError.h"
#include "Inference/ModelConfig.h"

#include <QFileInfo>

#include <algorithm>

namespace velquin::inference {

ChunkedDecoder::ChunkedDecoder(const QString& folder, const DecoderOptions& options)
    : m_weights(folder)
    , m_kernels(options.kernels ? *options.kernels : bestKernels())
    , m_pool(options.threads)
{
}

std::span<const float> ChunkedDecoder::prefill(std::span<const int> tokens, const Progress& progress)
{
    checkTokens(tokens);
    if (tokens.empty())
        throw InferenceError(QStringLiteral("There are no tokens to read"));
    const int total = int(tokens.size());
    for (int done = 0; done < total;) {
        const int count = std::min(kChunk, total - done);
        forward(tokens.subspan(size_t(done), size_t(count)), done + count == total);
        for (auto& c : m_caches)
            c->commit(count);
        done += count;
        if (progress && !progress(done, total))
            throw DecodeCancelled();
    }
    return m_logits;
}

std::span<const float> ChunkedDecoder::prefillEmbedded(
    std::span<const int> tokens, int placeholder, std::span<const float> embeddings, const Progress& progress)
{
    const size_t placeholders = size_t(std::count(tokens.begin(), tokens.end(), placeholder));
    if (embeddings.size() != placeholders * size_t(m_hidden))
        throw InferenceError(QStringLiteral("The prompt holds %1 placeholders but %2 values of embeddings were given "
                                            "(%3 per row)")
                                 .arg(placeholders)
                                 .arg(embeddings.size())
                                 .arg(m_hidden));
    m_replacement = { placeholder, embeddings, 0 };
    struct Clear
    {
        Replacement& r;
        ~Clear() { r = Replacement(); }
    } clear { m_replacement };
    return prefill(tokens, progress);
}

std::span<const float> ChunkedDecoder::decode(int token)
{
    const int one[1] = { token };
    checkTokens(one);
    forward(one, true);
    for (auto& c : m_caches)
        c->commit(1);
    return m_logits;
}

void ChunkedDecoder::checkTokens(std::span<const int> tokens) const
{
    for (int t : tokens) {
        if (t < 0 || t >= m_vocab)
            throw InferenceError(QStringLiteral("Token id %1 is outside the vocabulary of %2").arg(t).arg(m_vocab));
    }
}

int ChunkedDecoder::capacityFor(int tokens) const
{
    // More room than the model has positions would hold nothing it can use.
    return tokens > 0 ? std::min(tokens, m_context) : m_context;
}

void ChunkedDecoder::setCacheCapacity(int tokens)
{
    const std::vector<CacheShape> shapes = cacheShapes(capacityFor(tokens));
    // The old cache goes first, so the two are never held at once.
    m_caches.clear();
    m_attentionScratch.reset();
    for (const CacheShape& s : shapes)
        m_caches.push_back(
            std::make_unique<KVCache>(s.layers, s.kvHeads, s.headDim, s.capacity, s.keep, s.window, s.precision));
    const ScratchShape scratch = scratchShape(shapes, m_heads);
    m_attentionScratch = std::make_unique<AttentionScratch>(m_pool.size(), scratch.positions, kChunk, scratch.group,
        scratch.headDim);
}

void ChunkedDecoder::reset()
{
    for (auto& c : m_caches)
        c->reset();
}

void ChunkedDecoder::repeatLastTo(int length)
{
    for (auto& c : m_caches)
        c->repeatLastTo(length);
}

void ChunkedDecoder::trim(int length)
{
    for (auto& c : m_caches)
        c->trim(length);
}

ChunkedDecoder::ScratchShape ChunkedDecoder::scratchShape(const std::vector<CacheShape>& shapes, int heads)
{
    ScratchShape shape;
    for (const CacheShape& s : shapes) {
        shape.positions = std::max(shape.positions, s.capacity);
        shape.group = std::max(shape.group, heads / s.kvHeads);
        shape.headDim = std::max(shape.headDim, s.headDim);
    }
    return shape;
}

size_t ChunkedDecoder::attentionScratchFloats(int workers, const std::vector<CacheShape>& shapes, int heads)
{
    const ScratchShape s = scratchShape(shapes, heads);
    return AttentionScratch::floatsPerWorker(s.positions, kChunk, s.group, s.headDim) * size_t(workers);
}

size_t ChunkedDecoder::fixedScratchBytes() const
{
    size_t bytes = (m_prepared.size() + m_panel.size() + m_logits.size()) * sizeof(float);
    for (const auto* v : { &m_a.x, &m_a.h, &m_a.q, &m_a.k, &m_a.v, &m_a.attn, &m_a.gate, &m_a.up })
        bytes += v->size() * sizeof(float);
    for (const KVRows& s : m_staged)
        bytes += s.bytes();
    return bytes + modelScratchBytes();
}

DecoderMemory ChunkedDecoder::memoryFor(int tokens) const
{
    const std::vector<CacheShape> shapes = cacheShapes(capacityFor(tokens));
    DecoderMemory memory;
    memory.mappedWeights = m_weights.mappedBytes();
    memory.weightsRead = m_weightsRead;
    for (const CacheShape& s : shapes)
        memory.cacheAllocated += KVCache::bytesFor(s.layers, s.kvHeads, s.headDim, s.capacity, s.precision);
    memory.scratch = fixedScratchBytes() + attentionScratchFloats(m_pool.size(), shapes, m_heads) * sizeof(float);
    return memory;
}

DecoderMemory ChunkedDecoder::memory() const
{
    DecoderMemory memory;
    memory.mappedWeights = m_weights.mappedBytes();
    memory.weightsRead = m_weightsRead;
    for (const auto& c : m_caches) {
        memory.cacheAllocated += c->allocatedBytes();
        memory.cacheUsed += c->usedBytes();
    }
    memory.scratch = fixedScratchBytes() + m_attentionScratch->data.size() * sizeof(float);
    return memory;
}

void ChunkedDecoder::readCommonSettings(const ModelConfig& config, const QString& modelType)
{
    m_hidden = config.integer(QStringLiteral("hidden_size"), 1, 1 << 16);
    m_layerCount = config.integer(QStringLiteral("num_hidden_layers"), 1, 1024);
    m_heads = config.integer(QStringLiteral("num_attention_heads"), 1, 1024);
    m_vocab = config.integer(QStringLiteral("vocab_size"), 1, 1 << 24);
    m_context = config.integer(QStringLiteral("max_position_embeddings"), 1, 1 << 24, 32768);
    m_eps = float(config.number(QStringLiteral("rms_norm_eps"), 1e-6));
    if (config.boolean(QStringLiteral("attention_bias"), false))
        config.fail(QStringLiteral("attention biases are not supported for %1").arg(modelType));
}

Linear ChunkedDecoder::loadLinear(const QuantizationConfig& quantization, const QString& path, int rows, int cols,
    bool everyToken)
{
    Linear linear = Linear::load(m_weights, quantization, path, rows, cols);
    if (everyToken)
        m_weightsRead += linear.bytes();
    return linear;
}

std::vector<float> ChunkedDecoder::floatVector(const QString& name, int size) const
{
    const TensorView& t = m_weights.tensor(name);
    if ((t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16) || t.rank() != 1 || t.dim(0) != size)
        throw InferenceError(QStringLiteral("%1: tensor \"%2\" holds %3 %4; expected a float vector of %5")
                                 .arg(QFileInfo(t.file).fileName(), name, QLatin1String(dtypeName(t.dtype)), t.shapeText())
                                 .arg(size));
    return toFloatVector(t);
}

void ChunkedDecoder::allocateActivations(int qWidth, int kvWidth, int mlpWidth, int widestCols,
    std::vector<std::pair<int, int>> stages, KVPrecision stagePrecision)
{
    const size_t rows = kChunk;
    m_a.x.resize(rows * size_t(m_hidden));
    m_a.h.resize(rows * size_t(m_hidden));
    m_a.q.resize(rows * size_t(qWidth));
    m_a.k.resize(rows * size_t(kvWidth));
    m_a.v.resize(rows * size_t(kvWidth));
    m_a.attn.resize(rows * size_t(qWidth));
    m_a.gate.resize(rows * size_t(mlpWidth));
    m_a.up.resize(rows * size_t(mlpWidth));
    for (const auto& [kvHeads, headDim] : stages)
        m_staged.emplace_back(kChunk, kvHeads, headDim, stagePrecision);
    // Room for up to three products of one input in a single pass of the pool.
    m_prepared.resize(KernelSet::preparedSize(widestCols) * 3);
    m_panel.resize(Linear::panelFloats(widestCols, kChunk, m_pool.size()));
    m_logits.resize(size_t(m_vocab));
    m_replacedRows.reserve(rows);
}

void ChunkedDecoder::embed(const Linear& table, std::span<const int> tokens, float scale)
{
    // The rows that stand in for placeholders are taken in order, so each token's row is known
    // before the lookups run across the pool (a table's rows may still have to come from disk).
    std::vector<size_t>& replaced = m_replacedRows;
    replaced.assign(tokens.size(), SIZE_MAX);
    for (size_t t = 0; t < tokens.size(); ++t)
        if (tokens[t] == m_replacement.placeholder)
            replaced[t] = m_replacement.next++;
    inRows(int(tokens.size()), size_t(m_hidden) * 8, [&](int t0, int t1) {
        for (int t = t0; t < t1; ++t) {
            float* x = m_a.x.data() + size_t(t) * size_t(m_hidden);
            if (replaced[size_t(t)] != SIZE_MAX) {
                // Stands in as it is: the replaced rows take no embedding scale.
                std::copy_n(m_replacement.rows.data() + replaced[size_t(t)] * size_t(m_hidden), m_hidden, x);
                continue;
            }
            table.row(m_kernels, tokens[size_t(t)], x);
            if (scale != 1.0f) {
                for (int i = 0; i < m_hidden; ++i)
                    x[i] *= scale;
            }
        }
    });
}

void ChunkedDecoder::apply(const Linear& w, const float* x, int count, float* y)
{
    if (count == 1)
        w.matvec(m_kernels, m_pool, x, m_prepared.data(), y);
    else
        w.matmul(m_kernels, m_pool, x, count, y, m_panel.data());
}

void ChunkedDecoder::project(const float* x, int count, std::initializer_list<Linear::Product> products)
{
    if (count == 1) {
        Linear::matvecs(m_kernels, m_pool, x, products, m_prepared.data());
        return;
    }
    Linear::matmuls(m_kernels, m_pool, x, count, products, m_panel.data());
}

void ChunkedDecoder::gatedProject(const float* x, int count, const Linear& gate, const Linear& up, Gate activation)
{
    const GatedActivation activate = activation == Gate::silu ? m_kernels.siluMul : m_kernels.geluTanhMul;
    if (count == 1) {
        Linear::gatedMatvec(m_kernels, m_pool, x, gate, up, m_a.gate.data(), m_a.up.data(), m_prepared.data(), activate);
        return;
    }
    project(x, count, { { &gate, m_a.gate.data() }, { &up, m_a.up.data() } });
    gatedActivation(m_pool, activate, m_a.gate.data(), m_a.up.data(), size_t(count) * size_t(gate.rows()));
}

void ChunkedDecoder::norm(const float* x, const float* weight, int width, int rows, float* out)
{
    inRows(rows, size_t(width), [&](int r0, int r1) {
        rmsNormRows(x + size_t(r0) * size_t(width), weight, width, r1 - r0, m_eps, out + size_t(r0) * size_t(width));
    });
}

void ChunkedDecoder::addInto(std::vector<float>& x, const std::vector<float>& y, size_t n)
{
    constexpr size_t kRow = 1024;
    inRows(int((n + kRow - 1) / kRow), kRow, [&](int r0, int r1) {
        const size_t end = std::min(n, size_t(r1) * kRow);
        for (size_t i = size_t(r0) * kRow; i < end; ++i)
            x[i] += y[i];
    });
}

void ChunkedDecoder::rotate(const Rope& rope, float* rows, int heads, int first, int count)
{
    const size_t width = size_t(heads) * size_t(rope.headDim());
    // The angles once, here; the slices then only read them.
    rope.cover(first, count);
    inRows(count, width * 8, [&](int r0, int r1) { rope.apply(rows + size_t(r0) * width, heads, first + r0, r1 - r0); });
}

void ChunkedDecoder::stage(KVRows& chunk, const float* keys, const float* values, int count)
{
    const size_t width = size_t(chunk.kvHeads) * size_t(chunk.headDim);
    inRows(count, width * 2, [&](int r0, int r1) { chunk.assign(m_kernels, keys, values, r0, r1); });
}

void ChunkedDecoder::attend(const KVCache& cache, int layer, const KVRows& chunk, int count, float scale)
{
    attention(m_kernels, m_pool, cache, layer, m_a.q.data(), chunk, count, m_heads, scale, m_a.attn.data(),
        *m_attentionScratch);
}

void ChunkedDecoder::outputLogits(const Linear& head, const std::vector<float>& finalNorm, int count)
{
    const float* last = m_a.x.data() + size_t(count - 1) * size_t(m_hidden);
    rmsNorm(last, finalNorm.data(), m_hidden, m_eps, m_a.h.data());
    head.matvec(m_kernels, m_pool, m_a.h.data(), m_prepared.data(), m_logits.data());
}

} // namespace velquin::inference
