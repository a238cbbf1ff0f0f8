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
        readCommonSettings(config, QStringLiteral("gemma4"));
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
        m_window = config.integer(QStringLiteral("sliding_window"), 1, 1 << 24);
        m_softcap = float(config.number(QStringLiteral("final_logit_softcapping"), 0.0));
        m_pleDim = config.integer(QStringLiteral("hidden_size_per_layer_input"), 0, 1 << 16, 0);
        m_pleVocab = config.integer(QStringLiteral("vocab_size_per_layer_input"), 1, 1 << 24, m_vocab);
        const int sharedLayers = config.integer(QStringLiteral("num_kv_shared_layers"), 0, m_layerCount - 1, 0);
        const bool doubleWide = config.boolean(QStringLiteral("use_double_wide_mlp"), false);
        const QString activation = config.root().value(QLatin1String("hidden_activation")).toString(QStringLiteral("gelu_pytorch_tanh"));
        if (activation != QLatin1String("gelu_pytorch_tanh") && activation != QLatin1String("gelu_tanh"))
            config.fail(QStringLiteral("hidden_activation \"%1\" is not supported for gemma4").arg(activation));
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
            return loadLinear(quantization, m_prefix + path, rows, cols);
        };
        auto vector = [&](const QString& name, int size) { return floatVector(m_prefix + name, size); };

        m_embed = loadLinear(quantization, m_prefix + QStringLiteral("embed_tokens"), m_vocab, m_hidden, tied);
        m_advised << QStringLiteral("embed_tokens.weight") << QStringLiteral("embed_tokens.scales") << QStringLiteral("embed_tokens.biases");
        m_lmHead = m_embed;
        if (!tied) {
            const QString head = m_weights.contains(QStringLiteral("lm_head.weight")) || m_prefix.isEmpty()
                ? QStringLiteral("lm_head")
                : QStringLiteral("language_model.lm_head");
            m_lmHead = loadLinear(quantization, head, m_vocab, m_hidden);
        }
        m_finalNorm = vector(QStringLiteral("norm.weight"), m_hidden);
        if (m_pleDim > 0) {
            // The large table is only ever read a row per token; it is left out of the read-ahead.
            m_perLayerEmbed = loadLinear(quantization, m_prefix + QStringLiteral("embed_tokens_per_layer"), m_pleVocab,
                m_layerCount * m_pleDim, false);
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
        std::vector<std::pair<int, int>> stages; // a layer with a cache of its own stages its chunk
        for (const Layer& layer : m_layers) {
            widestQ = std::max(widestQ, m_heads * layer.headDim);
            widestKv = std::max(widestKv, layer.kvHeads * layer.headDim);
            widestMlp = std::max(widestMlp, layer.intermediate);
            if (!layer.shared)
                stages.emplace_back(layer.kvHeads, layer.headDim);
        }
        allocateActivations(widestQ, widestKv, widestMlp, std::max({ m_hidden, widestQ, widestMlp, m_pleDim }), stages,
            KVPrecision::f16);
        m_perLayer.resize(size_t(kChunk) * m_layerCount * m_pleDim);
        m_perLayerRow.resize(size_t(m_pool.size()) * size_t(m_layerCount) * m_pleDim); // a row per worker
        m_pleGate.resize(size_t(kChunk) * m_pleDim);
        setCacheCapacity(options.cacheCapacity);
        QStringList advised;
        for (const QString& name : m_advised)
            advised << m_prefix + name;
        m_weights.adviseWillNeed(advised);
    }

    QString modelType() const override { return QStringLiteral("gemma4"); }

private:
    std::vector<CacheShape> cacheShapes(int capacity) const override
    {
        // Sliding layers keep their window and one prompt chunk more, so a sequence trimmed back by
        // up to a chunk still has every position its windows need. Keys and values are kept in half
        // precision: the scores take no scale after the q/k norms, so 8-bit keys would move them
        // (and the chosen tokens) well beyond the weights' own rounding. The cache stays small:
        // one key-value head, and mostly windows.
        return { { .layers = m_fullCacheLayers, .kvHeads = m_fullShape.first, .headDim = m_fullShape.second,
                     .capacity = capacity, .precision = KVPrecision::f16 },
            { .layers = m_slidingCacheLayers, .kvHeads = m_slidingShape.first, .headDim = m_slidingShape.second,
                .capacity = m_window + kChunk, .keep = 0, .window = m_window, .precision = KVPrecision::f16 } };
    }

    size_t modelScratchBytes() const override
    {
        return (m_perLayer.size() + m_perLayerRow.size() + m_pleGate.size()) * sizeof(float);
    }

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

    // Each token's input to every layer: its row of the per-layer table, plus the projection of
    // its embedding normalised per layer, both scaled so their sum keeps the scale of either.
    void perLayerInputs(std::span<const int> tokens)
    {
        const int n = int(tokens.size());
        const int width = m_layerCount * m_pleDim;
        apply(m_perLayerModelProjection, m_a.x.data(), n, m_perLayer.data());
        const float projectionScale = 1.0f / std::sqrt(float(m_hidden));
        const float tableScale = std::sqrt(float(m_pleDim));
        const float sumScale = float(1.0 / std::sqrt(2.0));
        // A task per token: its table row may have to come from disk, and the pool reads many at once.
        m_pool.parallelFor(n, [&](int t, int worker) {
            float* p = m_perLayer.data() + size_t(t) * width;
            for (int i = 0; i < width; ++i)
                p[i] *= projectionScale;
            for (int l = 0; l < m_layerCount; ++l)
                rmsNorm(p + size_t(l) * m_pleDim, m_perLayerProjectionNorm.data(), m_pleDim, m_eps, p + size_t(l) * m_pleDim);
            const int token = tokens[size_t(t)];
            float* row = m_perLayerRow.data() + size_t(worker) * size_t(width);
            m_perLayerEmbed.row(m_kernels, token < m_pleVocab ? token : 0, row);
            for (int i = 0; i < width; ++i)
                p[i] = (p[i] + row[size_t(i)] * tableScale) * sumScale;
        });
    }

    void forward(std::span<const int> tokens, bool wantLogits) override
    {
        const int n = int(tokens.size());
        const int start = position();
        const size_t hiddenFloats = size_t(n) * m_hidden;
        Activations& a = m_a;
        embed(m_embed, tokens, roundToBf16(std::sqrt(float(m_hidden))));
        if (m_pleDim > 0)
            perLayerInputs(tokens);

        // Keys and values of this chunk stay staged until every layer has run: the shared layers
        // read them, and storing them earlier could overwrite positions those layers still see.
        std::vector<const KVRows*> stagedFor(size_t(m_fullCacheLayers + m_slidingCacheLayers));
        auto stagedOf = [&](const Layer& layer) -> const KVRows*& {
            return stagedFor[size_t(layer.cacheLayer + (layer.sliding ? m_fullCacheLayers : 0))];
        };
        int staged = 0;
        for (int l = 0; l < m_layerCount; ++l) {
            const Layer& layer = m_layers[size_t(l)];
            const int dim = layer.headDim;
            const Rope& rope = layer.sliding ? *m_slidingRope : *m_fullRope;

            norm(a.x.data(), layer.inputNorm.data(), m_hidden, n, a.h.data());
            if (layer.shared)
                apply(layer.q, a.h.data(), n, a.q.data());
            else
                project(a.h.data(), n, { { &layer.q, a.q.data() }, { &layer.k, a.k.data() }, { &layer.v, a.v.data() } });
            norm(a.q.data(), layer.qNorm.data(), dim, n * m_heads, a.q.data());
            rotate(rope, a.q.data(), m_heads, start, n);
            if (!layer.shared) {
                norm(a.k.data(), layer.kNorm.data(), dim, n * layer.kvHeads, a.k.data());
                norm(a.v.data(), nullptr, dim, n * layer.kvHeads, a.v.data());
                rotate(rope, a.k.data(), layer.kvHeads, start, n);
                KVRows& rows = m_staged[size_t(staged++)];
                stage(rows, a.k.data(), a.v.data(), n);
                stagedOf(layer) = &rows;
            }
            // Queries and keys are normalised, so the scores take no further scale.
            attend(layer.sliding ? cache(1) : cache(0), layer.cacheLayer, *stagedOf(layer), n, 1.0f);
            apply(layer.o, a.attn.data(), n, a.h.data());
            norm(a.h.data(), layer.postAttentionNorm.data(), m_hidden, n, a.h.data());
            addInto(a.x, a.h, hiddenFloats);

            norm(a.x.data(), layer.preFeedforwardNorm.data(), m_hidden, n, a.h.data());
            // The MLP's width differs between layers: its rows are packed at this layer's width.
            gatedProject(a.h.data(), n, layer.gate, layer.up, Gate::geluTanh);
            apply(layer.down, a.gate.data(), n, a.h.data());
            norm(a.h.data(), layer.postFeedforwardNorm.data(), m_hidden, n, a.h.data());
            addInto(a.x, a.h, hiddenFloats);

            if (m_pleDim > 0) {
                apply(layer.perLayerGate, a.x.data(), n, m_pleGate.data());
                const int width = m_layerCount * m_pleDim;
                inRows(n, size_t(m_pleDim) * 8, [&](int t0, int t1) {
                    for (int t = t0; t < t1; ++t)
                        m_kernels.geluTanhMul(m_pleGate.data() + size_t(t) * m_pleDim,
                            m_perLayer.data() + size_t(t) * width + size_t(l) * m_pleDim, m_pleDim);
                });
                apply(layer.perLayerProjection, m_pleGate.data(), n, a.h.data());
                norm(a.h.data(), layer.postPerLayerNorm.data(), m_hidden, n, a.h.data());
                addInto(a.x, a.h, hiddenFloats);
            }
            if (layer.scalar != 1.0f) {
                inRows(n, size_t(m_hidden), [&](int t0, int t1) {
                    for (size_t i = size_t(t0) * size_t(m_hidden); i < size_t(t1) * size_t(m_hidden); ++i)
                        a.x[i] *= layer.scalar;
                });
            }
        }
        for (const Layer& layer : m_layers) {
            if (!layer.shared)
                (layer.sliding ? cache(1) : cache(0)).store(layer.cacheLayer, *stagedOf(layer), n);
        }
        if (!wantLogits)
            return;
        outputLogits(m_lmHead, m_finalNorm, n);
        if (m_softcap > 0) {
            for (float& v : m_logits)
                v = std::tanh(v / m_softcap) * m_softcap;
        }
    }

    QString m_prefix;
    QStringList m_advised;
    int m_window = 0;
    int m_pleDim = 0, m_pleVocab = 0;
    int m_fullCacheLayers = 0, m_slidingCacheLayers = 0;
    std::pair<int, int> m_fullShape, m_slidingShape; // key-value heads, head size
    float m_softcap = 0;
    std::unique_ptr<Rope> m_slidingRope, m_fullRope;
    Linear m_embed, m_lmHead, m_perLayerEmbed, m_perLayerModelProjection;
    std::vector<float> m_finalNorm, m_perLayerProjectionNorm;
    std::vector<Layer> m_layers;
    std::vector<float> m_perLayer, m_perLayerRow, m_pleGate;
};

} // namespace

std::unique_ptr<Decoder> loadGemma4(const QString& folder, const ModelConfig& config, const DecoderOptions& options)
{
    return std::make_unique<Gemma4Decoder>(folder, config, options);
}

} // namespace velquin::inference
