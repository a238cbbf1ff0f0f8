#include "Inference/Models/Gemma4.h"

#include "Inference/Models/ChunkedDecoder.h"

#include "Inference/InferenceError.h"
#include "Inference/ModelConfig.h"
#include "Inference/Ops.h"
#include "Inference/Quantized.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"

#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace velquin::inference {

namespace {

float roundToBf16(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000u;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Where the text model's tensors live: multimodal checkpoints nest them under one of these.
const char* const kPrefixes[] = { "model.language_model.", "language_model.model.", "model.", "" };

struct Layer
{
    bool sliding = false;
    int cacheLayer = 0; // the layer of its kind's cache it writes, or reads when shared
    bool shared = false; // reads the cache of an earlier layer instead of computing keys and values
    int headDim = 0, kvHeads = 0, intermediate = 0;
    float scalar = 1.0f;
    std::vector<float> inputNorm, postAttentionNorm, preFeedforwardNorm, postFeedforwardNorm, qNorm, kNorm,
        postPerLayerNorm;
    Linear q, k, v, o, gate, up, down, perLayerGate, perLayerProjection;
};

class Gemma4Decoder : public ChunkedDecoder
{
public:
    Gemma4Decoder(const QString& folder, const ModelConfig& file, const DecoderOptions& options)
        : ChunkedDecoder(folder, options)
    {
        // A whole multimodal repository nests the text settings; a text-only one has them on top.
        const ModelConfig config = file.root().value(QLatin1String("model_type")).toString() == QLatin1String("gemma4_text")
            ? file
            : file.section(QStringLiteral("text_config"));
        m_hidden = config.integer(QStringLiteral("hidden_size"), 1, 1 << 16);
        m_layerCount = config.integer(QStringLiteral("num_hidden_layers"), 1, 1024);
        m_heads = config.integer(QStringLiteral("num_attention_heads"), 1, 1024);
        const int slidingKvHeads = config.integer(QStringLiteral("num_key_value_heads"), 1, m_heads);
        const int fullKvHeads = config.integer(QStringLiteral("num_global_key_value_heads"), 1, m_heads, slidingKvHeads);
        const int slidingHeadDim = config.integer(QStringLiteral("head_dim"), 2, 4096);
        const int fullHeadDim = config.integer(QStringLiteral("global_head_dim"), 2, 4096, slidingHeadDim);
        for (int kv : { slidingKvHeads, fullKvHeads }) {
            if (m_heads % kv != 0)
                config.fail(QStringLiteral("num_attention_heads (%1) is not a multiple of %2 key-value heads").arg(m_heads).arg(kv));
        }
        if (slidingHeadDim % 2 != 0 || fullHeadDim % 2 != 0)
            config.fail(QStringLiteral("\"head_dim\" and \"global_head_dim\" must be even"));
        const int intermediate = config.integer(QStringLiteral("intermediate_size"), 1, 1 << 20);
        m_vocab = config.integer(QStringLiteral("vocab_size"), 1, 1 << 24);
        m_context = config.integer(QStringLiteral("max_position_embeddings"), 1, 1 << 24, 32768);
        m_eps = float(config.number(QStringLiteral("rms_norm_eps"), 1e-6));
        m_window = config.integer(QStringLiteral("sliding_window"), 1, 1 << 24);
        m_softcap = float(config.number(QStringLiteral("final_logit_softcapping"), 0.0));
        m_pleDim = config.integer(QStringLiteral("hidden_size_per_layer_input"), 0, 1 << 16, 0);
        m_pleVocab = config.integer(QStringLiteral("vocab_size_per_layer_input"), 1, 1 << 24, m_vocab);
        const int sharedLayers = config.integer(QStringLiteral("num_kv_shared_layers"), 0, m_layerCount - 1, 0);
        const bool doubleWide = config.boolean(QStringLiteral("use_double_wide_mlp"), false);
        const QString activation = config.root().value(QLatin1String("hidden_activation")).toString(QStringLiteral("gelu_pytorch_tanh"));
        if (activation != QLatin1String("gelu_pytorch_tanh") && activation != QLatin1String("gelu_tanh"))
            config.fail(QStringLiteral("hidden_activation \"%1\" is not supported for gemma4").arg(activation));
        if (config.boolean(QStringLiteral("attention_bias"), false))
            config.fail(QStringLiteral("attention biases are not supported for gemma4"));
        if (config.boolean(QStringLiteral("attention_k_eq_v"), false))
            config.fail(QStringLiteral("\"attention_k_eq_v\" is not supported for gemma4"));
        if (config.boolean(QStringLiteral("enable_moe_block"), false))
            config.fail(QStringLiteral("mixture-of-experts blocks are not supported for gemma4"));
        const double attentionCap = config.number(QStringLiteral("attn_logit_softcapping"), 0.0);
        if (attentionCap != 0.0)
            config.fail(QStringLiteral("attention logit soft-capping is not supported for gemma4"));

        const QJsonArray types = config.root().value(QLatin1String("layer_types")).toArray();
        if (types.size() != m_layerCount)
            config.fail(QStringLiteral("\"layer_types\" must list %1 layers").arg(m_layerCount));
        std::vector<bool> sliding(static_cast<size_t>(m_layerCount));
        for (int i = 0; i < m_layerCount; ++i) {
            const QString type = types.at(i).toString();
            if (type != QLatin1String("sliding_attention") && type != QLatin1String("full_attention"))
                config.fail(QStringLiteral("layer type \"%1\" is not supported").arg(type));
            sliding[size_t(i)] = type == QLatin1String("sliding_attention");
        }
        m_slidingRope = rope(config, QStringLiteral("sliding_attention"), slidingHeadDim, 10000.0);
        m_fullRope = rope(config, QStringLiteral("full_attention"), fullHeadDim, 1000000.0);
        const bool tied = config.boolean(QStringLiteral("tie_word_embeddings"), file.boolean(QStringLiteral("tie_word_embeddings"), true));

        // The quantisation section sits at the top of the file, beside text_config.
        const QuantizationConfig quantization = QuantizationConfig::fromConfig(file.root(), file.path());
        for (const char* p : kPrefixes) {
            if (m_weights.contains(QLatin1String(p) + QStringLiteral("embed_tokens.weight"))) {
                m_prefix = QLatin1String(p);
                break;
            }
        }
        if (m_prefix.isNull())
            throw InferenceError(QStringLiteral("%1: the checkpoint holds no text embedding table (\"language_model.model.embed_tokens.weight\")")
                                     .arg(QFileInfo(folder).fileName()));
        auto linear = [&](const QString& path, int rows, int cols) {
            m_advised << path + QStringLiteral(".weight") << path + QStringLiteral(".scales") << path + QStringLiteral(".biases");
            return Linear::load(m_weights, quantization, m_prefix + path, rows, cols);
        };
        auto vector = [&](const QString& name, int size) { return floatVector(m_prefix + name, size); };

        m_embed = linear(QStringLiteral("embed_tokens"), m_vocab, m_hidden);
        m_lmHead = m_embed;
        if (!tied) {
            const QString head = m_weights.contains(QStringLiteral("lm_head.weight")) || m_prefix.isEmpty()
                ? QStringLiteral("lm_head")
                : QStringLiteral("language_model.lm_head");
            m_lmHead = Linear::load(m_weights, quantization, head, m_vocab, m_hidden);
        }
        m_finalNorm = vector(QStringLiteral("norm.weight"), m_hidden);
        if (m_pleDim > 0) {
            // The large table is only ever read a row per token; it is left out of the read-ahead.
            m_perLayerEmbed = Linear::load(m_weights, quantization, m_prefix + QStringLiteral("embed_tokens_per_layer"),
                m_pleVocab, m_layerCount * m_pleDim);
            m_perLayerModelProjection = linear(QStringLiteral("per_layer_model_projection"), m_layerCount * m_pleDim, m_hidden);
            m_perLayerProjectionNorm = vector(QStringLiteral("per_layer_projection_norm.weight"), m_pleDim);
        }

        const int firstShared = m_layerCount - sharedLayers;
        int cacheLayers[2] = { 0, 0 }; // full, sliding
        for (int i = 0; i < m_layerCount; ++i) {
            const QString p = QStringLiteral("layers.%1.").arg(i);
            Layer layer;
            layer.sliding = sliding[size_t(i)];
            layer.headDim = layer.sliding ? slidingHeadDim : fullHeadDim;
            layer.kvHeads = layer.sliding ? slidingKvHeads : fullKvHeads;
            layer.shared = i >= firstShared;
            layer.intermediate = intermediate * (doubleWide && layer.shared ? 2 : 1);
            if (layer.shared) {
                // The last layer before the shared ones with the same kind of attention.
                int source = firstShared - 1;
                while (source >= 0 && sliding[size_t(source)] != layer.sliding)
                    --source;
                if (source < 0)
                    config.fail(QStringLiteral("layer %1 shares keys and values, but no earlier layer has its kind of attention").arg(i));
                layer.cacheLayer = m_layers[size_t(source)].cacheLayer;
            } else {
                layer.cacheLayer = cacheLayers[layer.sliding ? 1 : 0]++;
            }
            const int qRows = m_heads * layer.headDim;
            const int kvRows = layer.kvHeads * layer.headDim;
            layer.inputNorm = vector(p + QStringLiteral("input_layernorm.weight"), m_hidden);
            layer.postAttentionNorm = vector(p + QStringLiteral("post_attention_layernorm.weight"), m_hidden);
            layer.preFeedforwardNorm = vector(p + QStringLiteral("pre_feedforward_layernorm.weight"), m_hidden);
            layer.postFeedforwardNorm = vector(p + QStringLiteral("post_feedforward_layernorm.weight"), m_hidden);
            layer.qNorm = vector(p + QStringLiteral("self_attn.q_norm.weight"), layer.headDim);
            layer.q = linear(p + QStringLiteral("self_attn.q_proj"), qRows, m_hidden);
            if (!layer.shared) {
                layer.kNorm = vector(p + QStringLiteral("self_attn.k_norm.weight"), layer.headDim);
                layer.k = linear(p + QStringLiteral("self_attn.k_proj"), kvRows, m_hidden);
                layer.v = linear(p + QStringLiteral("self_attn.v_proj"), kvRows, m_hidden);
            }
            layer.o = linear(p + QStringLiteral("self_attn.o_proj"), m_hidden, qRows);
            layer.gate = linear(p + QStringLiteral("mlp.gate_proj"), layer.intermediate, m_hidden);
            layer.up = linear(p + QStringLiteral("mlp.up_proj"), layer.intermediate, m_hidden);
            layer.down = linear(p + QStringLiteral("mlp.down_proj"), m_hidden, layer.intermediate);
            if (m_pleDim > 0) {
                layer.perLayerGate = linear(p + QStringLiteral("per_layer_input_gate"), m_pleDim, m_hidden);
                layer.perLayerProjection = linear(p + QStringLiteral("per_layer_projection"), m_hidden, m_pleDim);
                layer.postPerLayerNorm = vector(p + QStringLiteral("post_per_layer_input_norm.weight"), m_hidden);
            }
            if (m_weights.contains(m_prefix + p + QStringLiteral("layer_scalar")))
                layer.scalar = vector(p + QStringLiteral("layer_scalar"), 1)[0];
            m_layers.push_back(std::move(layer));
        }
        m_fullCacheLayers = cacheLayers[0];
        m_slidingCacheLayers = cacheLayers[1];
        m_fullShape = { fullKvHeads, fullHeadDim };
        m_slidingShape = { slidingKvHeads, slidingHeadDim };

        int widestQ = 0, widestKv = 0, widestMlp = 0;
        for (const Layer& layer : m_layers) {
            widestQ = std::max(widestQ, m_heads * layer.headDim);
            widestKv = std::max(widestKv, layer.kvHeads * layer.headDim);
            widestMlp = std::max(widestMlp, layer.intermediate);
        }
        const int widest = std::max({ m_hidden, widestQ, widestMlp, m_pleDim });
        m_x.resize(size_t(kChunk) * m_hidden);
        m_h.resize(size_t(kChunk) * m_hidden);
        m_q.resize(size_t(kChunk) * widestQ);
        m_k.resize(size_t(kChunk) * widestKv);
        m_v.resize(size_t(kChunk) * widestKv);
        m_attn.resize(size_t(kChunk) * widestQ);
        m_gate.resize(size_t(kChunk) * widestMlp);
        m_up.resize(size_t(kChunk) * widestMlp);
        m_perLayer.resize(size_t(kChunk) * m_layerCount * m_pleDim);
        m_perLayerRow.resize(size_t(m_layerCount) * m_pleDim);
        m_pleGate.resize(size_t(kChunk) * m_pleDim);
        for (const Layer& layer : m_layers) {
            if (!layer.shared)
                m_staged.emplace_back(size_t(kChunk) * layer.kvHeads * layer.headDim * 2);
        }
        allocateBuffers(widest);
        setCacheCapacity(options.cacheCapacity);
        QStringList advised;
        for (const QString& name : m_advised)
            advised << m_prefix + name;
        m_weights.adviseWillNeed(advised);
    }

    QString modelType() const override { return QStringLiteral("gemma4"); }
    int contextLength() const override { return m_context; }

    void setCacheCapacity(int tokens) override
    {
        const int capacity = tokens > 0 ? std::min(tokens, m_context) : m_context;
        m_fullCache.reset();
        m_slidingCache.reset();
        m_fullCache = std::make_unique<KVCache>(std::max(m_fullCacheLayers, 1), m_fullShape.first, m_fullShape.second, capacity);
        // Sliding layers keep their window and one prompt chunk more, so a sequence trimmed back by
        // up to a chunk still has every position its windows need.
        m_slidingCache = std::make_unique<KVCache>(std::max(m_slidingCacheLayers, 1), m_slidingShape.first,
            m_slidingShape.second, m_window + kChunk, 0, m_window);
        const int group = std::max(m_heads / m_fullShape.first, m_heads / m_slidingShape.first);
        m_attentionScratch = std::make_unique<AttentionScratch>(m_pool.size(), std::max(capacity, m_window + kChunk), kChunk, group);
    }
    int cacheCapacity() const override { return m_fullCache->capacity(); }
    int position() const override { return m_fullCache->length(); }

    void reset() override
    {
        m_fullCache->reset();
        m_slidingCache->reset();
    }
    void trim(int length) override
    {
        m_fullCache->trim(length);
        m_slidingCache->trim(length);
    }

    DecoderMemory memory() const override
    {
        DecoderMemory memory;
        memory.mappedWeights = m_weights.mappedBytes();
        memory.cacheAllocated = (m_fullCacheLayers ? m_fullCache->allocatedBytes() : 0)
            + (m_slidingCacheLayers ? m_slidingCache->allocatedBytes() : 0);
        memory.cacheUsed = (m_fullCacheLayers ? m_fullCache->usedBytes() : 0) + (m_slidingCacheLayers ? m_slidingCache->usedBytes() : 0);
        memory.scratch = bufferBytes();
        for (const auto* v : { &m_x, &m_h, &m_q, &m_k, &m_v, &m_attn, &m_gate, &m_up, &m_perLayer, &m_perLayerRow, &m_pleGate })
            memory.scratch += v->size() * sizeof(float);
        for (const auto& s : m_staged)
            memory.scratch += s.size() * 2;
        memory.scratch += m_attentionScratch->data.size() * sizeof(float);
        return memory;
    }

private:
    static std::unique_ptr<Rope> rope(const ModelConfig& config, const QString& kind, int headDim, double fallbackTheta)
    {
        const QJsonObject parameters = config.root().value(QLatin1String("rope_parameters")).toObject().value(kind).toObject();
        const QString type = parameters.value(QLatin1String("rope_type")).toString(QStringLiteral("default"));
        const double theta = parameters.value(QLatin1String("rope_theta")).toDouble(fallbackTheta);
        const double fraction = parameters.value(QLatin1String("partial_rotary_factor")).toDouble(1.0);
        if (!(theta > 0) || !(fraction > 0 && fraction <= 1))
            config.fail(QStringLiteral("rope_parameters of %1 layers are out of range").arg(kind));
        if (type == QLatin1String("proportional"))
            return std::make_unique<Rope>(headDim, theta, int(fraction * headDim / 2));
        if (type != QLatin1String("default") || fraction != 1.0)
            config.fail(QStringLiteral("rope_parameters of %1 layers: \"%2\" with factor %3 is not supported").arg(kind, type).arg(fraction));
        return std::make_unique<Rope>(headDim, theta);
    }

    void addInto(float* x, const float* y, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            x[i] += y[i];
    }

    // Each token's input to every layer: its row of the per-layer table, plus the projection of
    // its embedding normalised per layer, both scaled so their sum keeps the scale of either.
    void perLayerInputs(std::span<const int> tokens)
    {
        const int n = int(tokens.size());
        const int width = m_layerCount * m_pleDim;
        apply(m_perLayerModelProjection, m_x.data(), n, m_perLayer.data());
        const float projectionScale = 1.0f / std::sqrt(float(m_hidden));
        const float tableScale = std::sqrt(float(m_pleDim));
        const float sumScale = float(1.0 / std::sqrt(2.0));
        for (int t = 0; t < n; ++t) {
            float* p = m_perLayer.data() + size_t(t) * width;
            for (int i = 0; i < width; ++i)
                p[i] *= projectionScale;
            for (int l = 0; l < m_layerCount; ++l)
                rmsNorm(p + size_t(l) * m_pleDim, m_perLayerProjectionNorm.data(), m_pleDim, m_eps, p + size_t(l) * m_pleDim);
            const int token = tokens[size_t(t)];
            m_perLayerEmbed.row(m_kernels, token < m_pleVocab ? token : 0, m_perLayerRow.data());
            for (int i = 0; i < width; ++i)
                p[i] = (p[i] + m_perLayerRow[size_t(i)] * tableScale) * sumScale;
        }
    }

    // One pass over `tokens` (at most kChunk), appending them to the caches; the logits of the last
    // token when `wantLogits`.
    void forward(std::span<const int> tokens, bool wantLogits) override
    {
        const int n = int(tokens.size());
        const int start = m_fullCache->length();
        const size_t hiddenFloats = size_t(n) * m_hidden;
        const float embedScale = roundToBf16(std::sqrt(float(m_hidden)));
        for (int t = 0; t < n; ++t) {
            float* x = m_x.data() + size_t(t) * m_hidden;
            m_embed.row(m_kernels, tokens[size_t(t)], x);
            for (int i = 0; i < m_hidden; ++i)
                x[i] *= embedScale;
        }
        if (m_pleDim > 0)
            perLayerInputs(tokens);

        int staged = 0;
        std::vector<const uint16_t*> stagedOf(m_layers.size());
        for (int l = 0; l < m_layerCount; ++l) {
            const Layer& layer = m_layers[size_t(l)];
            const int qRows = m_heads * layer.headDim;
            const int kvRows = layer.kvHeads * layer.headDim;
            const Rope& rope = layer.sliding ? *m_slidingRope : *m_fullRope;
            KVCache& cache = layer.sliding ? *m_slidingCache : *m_fullCache;

            for (int t = 0; t < n; ++t)
                rmsNorm(m_x.data() + size_t(t) * m_hidden, layer.inputNorm.data(), m_hidden, m_eps, m_h.data() + size_t(t) * m_hidden);
            if (layer.shared)
                apply(layer.q, m_h.data(), n, m_q.data());
            else if (n == 1)
                Linear::matvecs(m_kernels, m_pool, m_h.data(),
                    { { &layer.q, m_q.data() }, { &layer.k, m_k.data() }, { &layer.v, m_v.data() } }, m_prepared.data());
            else {
                apply(layer.q, m_h.data(), n, m_q.data());
                apply(layer.k, m_h.data(), n, m_k.data());
                apply(layer.v, m_h.data(), n, m_v.data());
            }
            for (int t = 0; t < n; ++t) {
                float* q = m_q.data() + size_t(t) * qRows;
                for (int h = 0; h < m_heads; ++h)
                    rmsNorm(q + size_t(h) * layer.headDim, layer.qNorm.data(), layer.headDim, m_eps, q + size_t(h) * layer.headDim);
                rope.apply(q, m_heads, start + t);
                if (layer.shared)
                    continue;
                float* k = m_k.data() + size_t(t) * kvRows;
                float* v = m_v.data() + size_t(t) * kvRows;
                for (int h = 0; h < layer.kvHeads; ++h) {
                    rmsNorm(k + size_t(h) * layer.headDim, layer.kNorm.data(), layer.headDim, m_eps, k + size_t(h) * layer.headDim);
                    rmsNorm(v + size_t(h) * layer.headDim, nullptr, layer.headDim, m_eps, v + size_t(h) * layer.headDim);
                }
                rope.apply(k, layer.kvHeads, start + t);
            }
            // Keys and values of this chunk stay staged until every layer has run: the shared layers
            // read them, and storing them earlier could overwrite positions those layers still see.
            const uint16_t* chunkKeys;
            if (layer.shared) {
                chunkKeys = stagedOf[size_t(layer.cacheLayer + (layer.sliding ? m_fullCacheLayers : 0))];
            } else {
                uint16_t* s = m_staged[size_t(staged++)].data();
                m_kernels.toF16(m_k.data(), s, n * kvRows);
                m_kernels.toF16(m_v.data(), s + size_t(kChunk) * kvRows, n * kvRows);
                stagedOf[size_t(layer.cacheLayer + (layer.sliding ? m_fullCacheLayers : 0))] = s;
                chunkKeys = s;
            }
            // Queries and keys are normalised, so the scores take no further scale.
            attention(m_kernels, m_pool, cache, layer.cacheLayer, m_q.data(), chunkKeys, chunkKeys + size_t(kChunk) * kvRows, n,
                m_heads, 1.0f, m_attn.data(), *m_attentionScratch);
            apply(layer.o, m_attn.data(), n, m_h.data());
            for (int t = 0; t < n; ++t)
                rmsNorm(m_h.data() + size_t(t) * m_hidden, layer.postAttentionNorm.data(), m_hidden, m_eps, m_h.data() + size_t(t) * m_hidden);
            addInto(m_x.data(), m_h.data(), hiddenFloats);

            for (int t = 0; t < n; ++t)
                rmsNorm(m_x.data() + size_t(t) * m_hidden, layer.preFeedforwardNorm.data(), m_hidden, m_eps, m_h.data() + size_t(t) * m_hidden);
            if (n == 1)
                Linear::matvecs(m_kernels, m_pool, m_h.data(), { { &layer.gate, m_gate.data() }, { &layer.up, m_up.data() } },
                    m_prepared.data());
            else {
                apply(layer.gate, m_h.data(), n, m_gate.data());
                apply(layer.up, m_h.data(), n, m_up.data());
            }
            // The MLP's width differs between layers: its rows are packed at this layer's width.
            geluTanhMul(m_gate.data(), m_up.data(), n * layer.intermediate);
            apply(layer.down, m_gate.data(), n, m_h.data());
            for (int t = 0; t < n; ++t)
                rmsNorm(m_h.data() + size_t(t) * m_hidden, layer.postFeedforwardNorm.data(), m_hidden, m_eps, m_h.data() + size_t(t) * m_hidden);
            addInto(m_x.data(), m_h.data(), hiddenFloats);

            if (m_pleDim > 0) {
                apply(layer.perLayerGate, m_x.data(), n, m_pleGate.data());
                const int width = m_layerCount * m_pleDim;
                for (int t = 0; t < n; ++t)
                    geluTanhMul(m_pleGate.data() + size_t(t) * m_pleDim, m_perLayer.data() + size_t(t) * width + size_t(l) * m_pleDim, m_pleDim);
                apply(layer.perLayerProjection, m_pleGate.data(), n, m_h.data());
                for (int t = 0; t < n; ++t)
                    rmsNorm(m_h.data() + size_t(t) * m_hidden, layer.postPerLayerNorm.data(), m_hidden, m_eps, m_h.data() + size_t(t) * m_hidden);
                addInto(m_x.data(), m_h.data(), hiddenFloats);
            }
            if (layer.scalar != 1.0f) {
                for (size_t i = 0; i < hiddenFloats; ++i)
                    m_x[i] *= layer.scalar;
            }
        }
        staged = 0;
        for (const Layer& layer : m_layers) {
            if (layer.shared)
                continue;
            const uint16_t* s = m_staged[size_t(staged++)].data();
            const size_t half = size_t(kChunk) * layer.kvHeads * layer.headDim;
            (layer.sliding ? *m_slidingCache : *m_fullCache).store(layer.cacheLayer, s, s + half, n);
        }
        m_fullCache->commit(n);
        m_slidingCache->commit(n);
        if (!wantLogits)
            return;
        const float* last = m_x.data() + size_t(n - 1) * m_hidden;
        rmsNorm(last, m_finalNorm.data(), m_hidden, m_eps, m_h.data());
        m_lmHead.matvec(m_kernels, m_pool, m_h.data(), m_prepared.data(), m_logits.data());
        if (m_softcap > 0) {
            for (float& v : m_logits)
                v = std::tanh(v / m_softcap) * m_softcap;
        }
    }

    QString m_prefix;
    QStringList m_advised;
    int m_hidden = 0, m_layerCount = 0, m_heads = 0, m_context = 0, m_window = 0;
    int m_pleDim = 0, m_pleVocab = 0;
    int m_fullCacheLayers = 0, m_slidingCacheLayers = 0;
    std::pair<int, int> m_fullShape, m_slidingShape; // key-value heads, head size
    float m_eps = 1e-6f, m_softcap = 0;
    std::unique_ptr<Rope> m_slidingRope, m_fullRope;
    Linear m_embed, m_lmHead, m_perLayerEmbed, m_perLayerModelProjection;
    std::vector<float> m_finalNorm, m_perLayerProjectionNorm;
    std::vector<Layer> m_layers;
    std::unique_ptr<KVCache> m_fullCache, m_slidingCache;
    std::unique_ptr<AttentionScratch> m_attentionScratch;
    std::vector<float> m_x, m_h, m_q, m_k, m_v, m_attn, m_gate, m_up, m_perLayer, m_perLayerRow, m_pleGate;
    std::vector<std::vector<uint16_t>> m_staged; // per layer with a cache of its own: keys, then values
};

} // namespace

std::unique_ptr<Decoder> loadGemma4(const QString& folder, const ModelConfig& config, const DecoderOptions& options)
{
    return std::make_unique<Gemma4Decoder>(folder, config, options);
}

} // namespace velquin::inference
