#include "Inference/Models/Qwen3.h"

#include "Inference/InferenceError.h"
#include "Inference/ModelConfig.h"
#include "Inference/Ops.h"
#include "Inference/Quantized.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <vector>

namespace velquin::inference {

namespace {

struct Layer
{
    std::vector<float> inputNorm, postNorm, qNorm, kNorm;
    Linear q, k, v, o, gate, up, down;
};

class Qwen3Decoder : public Decoder
{
public:
    // Prompt tokens per forward pass: enough rows for the matrix products to run at full speed,
    // few enough for the activations to stay small.
    static constexpr int kChunk = 256;

    Qwen3Decoder(const QString& folder, const ModelConfig& config, const DecoderOptions& options)
        : m_weights(folder)
        , m_kernels(options.kernels ? *options.kernels : bestKernels())
        , m_pool(options.threads)
    {
        m_hidden = config.integer(QStringLiteral("hidden_size"), 1, 1 << 16);
        m_layerCount = config.integer(QStringLiteral("num_hidden_layers"), 1, 1024);
        m_heads = config.integer(QStringLiteral("num_attention_heads"), 1, 1024);
        m_kvHeads = config.integer(QStringLiteral("num_key_value_heads"), 1, m_heads, m_heads);
        if (m_heads % m_kvHeads != 0)
            config.fail(QStringLiteral("num_attention_heads (%1) is not a multiple of num_key_value_heads (%2)").arg(m_heads).arg(m_kvHeads));
        m_headDim = config.integer(QStringLiteral("head_dim"), 2, 1024, m_hidden / m_heads);
        if (m_headDim % 2 != 0)
            config.fail(QStringLiteral("\"head_dim\" must be even"));
        m_intermediate = config.integer(QStringLiteral("intermediate_size"), 1, 1 << 20);
        m_vocab = config.integer(QStringLiteral("vocab_size"), 1, 1 << 24);
        m_context = config.integer(QStringLiteral("max_position_embeddings"), 1, 1 << 24, 32768);
        m_eps = float(config.number(QStringLiteral("rms_norm_eps"), 1e-6));
        if (config.boolean(QStringLiteral("attention_bias"), false))
            config.fail(QStringLiteral("attention biases are not supported for qwen3"));
        const QJsonValue scaling = config.root().value(QLatin1String("rope_scaling"));
        if (!scaling.isNull() && !scaling.isUndefined()) {
            const QString type = scaling.toObject().value(QLatin1String("rope_type")).toString(
                scaling.toObject().value(QLatin1String("type")).toString());
            if (type != QLatin1String("default"))
                config.fail(QStringLiteral("rope_scaling \"%1\" is not supported").arg(type));
        }
        m_rope = std::make_unique<Rope>(m_headDim, config.number(QStringLiteral("rope_theta"), 1000000.0));
        const bool tied = config.boolean(QStringLiteral("tie_word_embeddings"), false);

        const QuantizationConfig quantization = QuantizationConfig::fromConfig(config.root(), config.path());
        auto linear = [&](const QString& path, int rows, int cols) {
            return Linear::load(m_weights, quantization, path, rows, cols);
        };
        auto norm = [&](const QString& name, int size) {
            const TensorView& t = m_weights.tensor(name);
            if ((t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16) || t.rank() != 1
                || t.dim(0) != size)
                throw InferenceError(QStringLiteral("%1: tensor \"%2\" holds %3 %4; expected a float vector of %5")
                                         .arg(QFileInfo(t.file).fileName(), name, QLatin1String(dtypeName(t.dtype)), t.shapeText())
                                         .arg(size));
            return toFloatVector(t);
        };
        m_embed = linear(QStringLiteral("model.embed_tokens"), m_vocab, m_hidden);
        m_lmHead = tied ? m_embed : linear(QStringLiteral("lm_head"), m_vocab, m_hidden);
        m_finalNorm = norm(QStringLiteral("model.norm.weight"), m_hidden);
        const int qRows = m_heads * m_headDim;
        const int kvRows = m_kvHeads * m_headDim;
        for (int i = 0; i < m_layerCount; ++i) {
            const QString p = QStringLiteral("model.layers.%1.").arg(i);
            Layer layer;
            layer.inputNorm = norm(p + QStringLiteral("input_layernorm.weight"), m_hidden);
            layer.postNorm = norm(p + QStringLiteral("post_attention_layernorm.weight"), m_hidden);
            layer.qNorm = norm(p + QStringLiteral("self_attn.q_norm.weight"), m_headDim);
            layer.kNorm = norm(p + QStringLiteral("self_attn.k_norm.weight"), m_headDim);
            layer.q = linear(p + QStringLiteral("self_attn.q_proj"), qRows, m_hidden);
            layer.k = linear(p + QStringLiteral("self_attn.k_proj"), kvRows, m_hidden);
            layer.v = linear(p + QStringLiteral("self_attn.v_proj"), kvRows, m_hidden);
            layer.o = linear(p + QStringLiteral("self_attn.o_proj"), m_hidden, qRows);
            layer.gate = linear(p + QStringLiteral("mlp.gate_proj"), m_intermediate, m_hidden);
            layer.up = linear(p + QStringLiteral("mlp.up_proj"), m_intermediate, m_hidden);
            layer.down = linear(p + QStringLiteral("mlp.down_proj"), m_hidden, m_intermediate);
            m_layers.push_back(std::move(layer));
        }

        const int widest = std::max({ m_hidden, qRows, m_intermediate });
        m_x.resize(size_t(kChunk) * m_hidden);
        m_h.resize(size_t(kChunk) * m_hidden);
        m_q.resize(size_t(kChunk) * qRows);
        m_k.resize(size_t(kChunk) * kvRows);
        m_v.resize(size_t(kChunk) * kvRows);
        m_attn.resize(size_t(kChunk) * qRows);
        m_gate.resize(size_t(kChunk) * m_intermediate);
        m_up.resize(size_t(kChunk) * m_intermediate);
        m_stageK.resize(size_t(kChunk) * kvRows);
        m_stageV.resize(size_t(kChunk) * kvRows);
        m_prepared.resize(KernelSet::preparedSize(widest) * 3);
        m_panel.resize(Linear::panelFloats(widest, kChunk, m_pool.size()));
        m_logits.resize(size_t(m_vocab));
        setCacheCapacity(options.cacheCapacity);
        m_weights.adviseWillNeed();
    }

    QString modelType() const override { return QStringLiteral("qwen3"); }
    int vocabularySize() const override { return m_vocab; }
    int contextLength() const override { return m_context; }

    void setCacheCapacity(int tokens) override
    {
        // More room than the model has positions would hold nothing it can use.
        const int capacity = tokens > 0 ? std::min(tokens, m_context) : m_context;
        m_cache.reset();
        m_cache = std::make_unique<KVCache>(m_layerCount, m_kvHeads, m_headDim, capacity);
        m_attentionScratch = std::make_unique<AttentionScratch>(m_pool.size(), capacity, kChunk, m_heads / m_kvHeads);
    }
    int cacheCapacity() const override { return m_cache->capacity(); }
    int position() const override { return m_cache->length(); }

    std::span<const float> prefill(std::span<const int> tokens, const Progress& progress) override
    {
        checkTokens(tokens);
        if (tokens.empty())
            throw InferenceError(QStringLiteral("There are no tokens to read"));
        const int total = int(tokens.size());
        for (int done = 0; done < total;) {
            const int count = std::min(kChunk, total - done);
            forward(tokens.subspan(size_t(done), size_t(count)), done + count == total);
            done += count;
            if (progress && !progress(done, total))
                throw DecodeCancelled();
        }
        return m_logits;
    }

    std::span<const float> decode(int token) override
    {
        const int one[1] = { token };
        checkTokens(one);
        forward(one, true);
        return m_logits;
    }

    void reset() override { m_cache->reset(); }
    void trim(int length) override { m_cache->trim(length); }

    DecoderMemory memory() const override
    {
        DecoderMemory memory;
        memory.mappedWeights = m_weights.mappedBytes();
        memory.cacheAllocated = m_cache->allocatedBytes();
        memory.cacheUsed = m_cache->usedBytes();
        for (const auto* v : { &m_x, &m_h, &m_q, &m_k, &m_v, &m_attn, &m_gate, &m_up, &m_prepared, &m_panel, &m_logits })
            memory.scratch += v->size() * sizeof(float);
        memory.scratch += (m_stageK.size() + m_stageV.size()) * 2 + m_attentionScratch->data.size() * sizeof(float);
        return memory;
    }

private:
    void checkTokens(std::span<const int> tokens) const
    {
        for (int t : tokens) {
            if (t < 0 || t >= m_vocab)
                throw InferenceError(QStringLiteral("Token id %1 is outside the vocabulary of %2").arg(t).arg(m_vocab));
        }
    }

    void apply(const Linear& w, const float* x, int count, float* y)
    {
        if (count == 1)
            w.matvec(m_kernels, m_pool, x, m_prepared.data(), y);
        else
            w.matmul(m_kernels, m_pool, x, count, y, m_panel.data());
    }

    // One pass over `tokens` (at most kChunk), appending them to the cache; the logits of the last
    // token when `wantLogits`.
    void forward(std::span<const int> tokens, bool wantLogits)
    {
        const int n = int(tokens.size());
        const int start = m_cache->length();
        const int qRows = m_heads * m_headDim;
        const int kvRows = m_kvHeads * m_headDim;
        const float scale = 1.0f / std::sqrt(float(m_headDim));
        for (int t = 0; t < n; ++t)
            m_embed.row(m_kernels, tokens[size_t(t)], m_x.data() + size_t(t) * m_hidden);

        for (int l = 0; l < m_layerCount; ++l) {
            const Layer& layer = m_layers[size_t(l)];
            for (int t = 0; t < n; ++t)
                rmsNorm(m_x.data() + size_t(t) * m_hidden, layer.inputNorm.data(), m_hidden, m_eps, m_h.data() + size_t(t) * m_hidden);
            if (n == 1) {
                Linear::matvecs(m_kernels, m_pool, m_h.data(),
                    { { &layer.q, m_q.data() }, { &layer.k, m_k.data() }, { &layer.v, m_v.data() } }, m_prepared.data());
            } else {
                apply(layer.q, m_h.data(), n, m_q.data());
                apply(layer.k, m_h.data(), n, m_k.data());
                apply(layer.v, m_h.data(), n, m_v.data());
            }
            for (int t = 0; t < n; ++t) {
                float* q = m_q.data() + size_t(t) * qRows;
                float* k = m_k.data() + size_t(t) * kvRows;
                for (int h = 0; h < m_heads; ++h)
                    rmsNorm(q + size_t(h) * m_headDim, layer.qNorm.data(), m_headDim, m_eps, q + size_t(h) * m_headDim);
                for (int h = 0; h < m_kvHeads; ++h)
                    rmsNorm(k + size_t(h) * m_headDim, layer.kNorm.data(), m_headDim, m_eps, k + size_t(h) * m_headDim);
                m_rope->apply(q, m_heads, start + t);
                m_rope->apply(k, m_kvHeads, start + t);
            }
            m_kernels.toF16(m_k.data(), m_stageK.data(), n * kvRows);
            m_kernels.toF16(m_v.data(), m_stageV.data(), n * kvRows);
            attention(m_kernels, m_pool, *m_cache, l, m_q.data(), m_stageK.data(), m_stageV.data(), n, m_heads, scale,
                m_attn.data(), *m_attentionScratch);
            m_cache->store(l, m_stageK.data(), m_stageV.data(), n);
            apply(layer.o, m_attn.data(), n, m_h.data());
            for (size_t i = 0; i < size_t(n) * m_hidden; ++i)
                m_x[i] += m_h[i];

            for (int t = 0; t < n; ++t)
                rmsNorm(m_x.data() + size_t(t) * m_hidden, layer.postNorm.data(), m_hidden, m_eps, m_h.data() + size_t(t) * m_hidden);
            if (n == 1) {
                Linear::matvecs(m_kernels, m_pool, m_h.data(), { { &layer.gate, m_gate.data() }, { &layer.up, m_up.data() } },
                    m_prepared.data());
            } else {
                apply(layer.gate, m_h.data(), n, m_gate.data());
                apply(layer.up, m_h.data(), n, m_up.data());
            }
            siluMul(m_gate.data(), m_up.data(), n * m_intermediate);
            apply(layer.down, m_gate.data(), n, m_h.data());
            for (size_t i = 0; i < size_t(n) * m_hidden; ++i)
                m_x[i] += m_h[i];
        }
        m_cache->commit(n);
        if (!wantLogits)
            return;
        const float* last = m_x.data() + size_t(n - 1) * m_hidden;
        rmsNorm(last, m_finalNorm.data(), m_hidden, m_eps, m_h.data());
        m_lmHead.matvec(m_kernels, m_pool, m_h.data(), m_prepared.data(), m_logits.data());
    }

    SafetensorsSet m_weights;
    const KernelSet& m_kernels;
    ThreadPool m_pool;
    int m_hidden = 0, m_layerCount = 0, m_heads = 0, m_kvHeads = 0, m_headDim = 0, m_intermediate = 0;
    int m_vocab = 0, m_context = 0;
    float m_eps = 1e-6f;
    std::unique_ptr<Rope> m_rope;
    Linear m_embed, m_lmHead;
    std::vector<float> m_finalNorm;
    std::vector<Layer> m_layers;
    std::unique_ptr<KVCache> m_cache;
    std::unique_ptr<AttentionScratch> m_attentionScratch;
    std::vector<float> m_x, m_h, m_q, m_k, m_v, m_attn, m_gate, m_up, m_prepared, m_panel, m_logits;
    std::vector<uint16_t> m_stageK, m_stageV;
};

} // namespace

std::unique_ptr<Decoder> loadQwen3(const QString& folder, const ModelConfig& config, const DecoderOptions& options)
{
    return std::make_unique<Qwen3Decoder>(folder, config, options);
}

} // namespace velquin::inference
