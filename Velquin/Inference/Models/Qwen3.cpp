#include "Inference/Models/Qwen3.h"

#include "Inference/Models/ChunkedDecoder.h"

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

class Qwen3Decoder : public ChunkedDecoder
{
public:
    Qwen3Decoder(const QString& folder, const ModelConfig& config, const DecoderOptions& options)
        : ChunkedDecoder(folder, options)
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
        auto norm = [&](const QString& name, int size) { return floatVector(name, size); };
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
        allocateBuffers(widest);
        setCacheCapacity(options.cacheCapacity);
        m_weights.adviseWillNeed();
    }

    QString modelType() const override { return QStringLiteral("qwen3"); }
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

    void reset() override { m_cache->reset(); }
    void trim(int length) override { m_cache->trim(length); }

    DecoderMemory memory() const override
    {
        DecoderMemory memory;
        memory.mappedWeights = m_weights.mappedBytes();
        memory.cacheAllocated = m_cache->allocatedBytes();
        memory.cacheUsed = m_cache->usedBytes();
        for (const auto* v : { &m_x, &m_h, &m_q, &m_k, &m_v, &m_attn, &m_gate, &m_up })
            memory.scratch += v->size() * sizeof(float);
        memory.scratch += bufferBytes();
        memory.scratch += (m_stageK.size() + m_stageV.size()) * 2 + m_attentionScratch->data.size() * sizeof(float);
        return memory;
    }

private:
    // One pass over `tokens` (at most kChunk), appending them to the cache; the logits of the last
    // token when `wantLogits`.
    void forward(std::span<const int> tokens, bool wantLogits) override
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

    int m_hidden = 0, m_layerCount = 0, m_heads = 0, m_kvHeads = 0, m_headDim = 0, m_intermediate = 0;
    int m_context = 0;
    float m_eps = 1e-6f;
    std::unique_ptr<Rope> m_rope;
    Linear m_embed, m_lmHead;
    std::vector<float> m_finalNorm;
    std::vector<Layer> m_layers;
    std::unique_ptr<KVCache> m_cache;
    std::unique_ptr<AttentionScratch> m_attentionScratch;
    std::vector<float> m_x, m_h, m_q, m_k, m_v, m_attn, m_gate, m_up;
    std::vector<uint16_t> m_stageK, m_stageV;
};

} // namespace

std::unique_ptr<Decoder> loadQwen3(const QString& folder, const ModelConfig& config, const DecoderOptions& options)
{
    return std::make_unique<Qwen3Decoder>(folder, config, options);
}

} // namespace velquin::inference
