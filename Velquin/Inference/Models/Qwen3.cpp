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
        readCommonSettings(config, QStringLiteral("qwen3"));
        m_kvHeads = config.integer(QStringLiteral("num_key_value_heads"), 1, m_heads, m_heads);
        if (m_heads % m_kvHeads != 0)
            config.fail(QStringLiteral("num_attention_heads (%1) is not a multiple of num_key_value_heads (%2)").arg(m_heads).arg(m_kvHeads));
        m_headDim = config.integer(QStringLiteral("head_dim"), 2, 1024, m_hidden / m_heads);
        if (m_headDim % 2 != 0)
            config.fail(QStringLiteral("\"head_dim\" must be even"));
        m_intermediate = config.integer(QStringLiteral("intermediate_size"), 1, 1 << 20);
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
        auto linear = [&](const QString& path, int rows, int cols) { return loadLinear(quantization, path, rows, cols); };
        auto norm = [&](const QString& name, int size) { return floatVector(name, size); };
        // Only a row per token of an embedding table that is not also the output projection is read.
        m_embed = loadLinear(quantization, QStringLiteral("model.embed_tokens"), m_vocab, m_hidden, tied);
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

        // Each layer's keys and values go into the cache as soon as it has run: one stage serves all.
        allocateActivations(qRows, kvRows, m_intermediate, std::max({ m_hidden, qRows, m_intermediate }),
            { { m_kvHeads, m_headDim } });
        setCacheCapacity(options.cacheCapacity);
        m_weights.adviseWillNeed();
    }

    QString modelType() const override { return QStringLiteral("qwen3"); }

private:
    std::vector<CacheShape> cacheShapes(int capacity) const override
    {
        return { { .layers = m_layerCount, .kvHeads = m_kvHeads, .headDim = m_headDim, .capacity = capacity } };
    }

    void forward(std::span<const int> tokens, bool wantLogits) override
    {
        const int n = int(tokens.size());
        const int start = position();
        const float scale = 1.0f / std::sqrt(float(m_headDim));
        KVCache& kv = cache(0);
        KVRows& staged = m_staged[0];
        Activations& a = m_a;
        embed(m_embed, tokens, 1.0f);

        for (int l = 0; l < m_layerCount; ++l) {
            const Layer& layer = m_layers[size_t(l)];
            norm(a.x.data(), layer.inputNorm.data(), m_hidden, n, a.h.data());
            project(a.h.data(), n, { { &layer.q, a.q.data() }, { &layer.k, a.k.data() }, { &layer.v, a.v.data() } });
            norm(a.q.data(), layer.qNorm.data(), m_headDim, n * m_heads, a.q.data());
            norm(a.k.data(), layer.kNorm.data(), m_headDim, n * m_kvHeads, a.k.data());
            rotate(*m_rope, a.q.data(), m_heads, start, n);
            rotate(*m_rope, a.k.data(), m_kvHeads, start, n);
            stage(staged, a.k.data(), a.v.data(), n);
            attend(kv, l, staged, n, scale);
            if (n == 1) {
                // Storing the token's keys and values waits on memory (each head's lies in a page
                // of its own): it runs beside the output projection.
                applyBeside(layer.o, a.attn.data(), a.h.data(), [&] { kv.store(l, staged, 1); });
            } else {
                kv.store(l, staged, n);
                apply(layer.o, a.attn.data(), n, a.h.data());
            }
            addInto(a.x, a.h, size_t(n) * m_hidden);

            norm(a.x.data(), layer.postNorm.data(), m_hidden, n, a.h.data());
            gatedProject(a.h.data(), n, layer.gate, layer.up, Gate::silu);
            apply(layer.down, a.gate.data(), n, a.h.data());
            addInto(a.x, a.h, size_t(n) * m_hidden);
        }
        if (wantLogits)
            outputLogits(m_lmHead, m_finalNorm, n);
    }

    int m_kvHeads = 0, m_headDim = 0, m_intermediate = 0;
    std::unique_ptr<Rope> m_rope;
    Linear m_embed, m_lmHead;
    std::vector<float> m_finalNorm;
    std::vector<Layer> m_layers;
};

} // namespace

std::unique_ptr<Decoder> loadQwen3(const QString& folder, const ModelConfig& config, const DecoderOptions& options)
{
    return std::make_unique<Qwen3Decoder>(folder, config, options);
}

} // namespace velquin::inference
