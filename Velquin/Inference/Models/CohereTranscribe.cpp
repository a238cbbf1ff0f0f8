#include "Inference/Models/CohereTranscribe.h"

#include "Inference/InferenceError.h"
#include "Inference/Kernels/Kernels.h"
#include "Inference/ModelConfig.h"
#include "Inference/Models/FloatProducts.h"
#include "Inference/Models/FloatWeights.h"
#include "Inference/Quantized.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"
#include "Inference/Tokenizer.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace velquin::inference {

namespace {

constexpr float kNormEps = 1e-5f;

struct Norm
{
    std::vector<float> weight, bias;
};

struct Projection
{
    Linear w;
    std::vector<float> b;
};

struct DecoderLayer
{
    Norm selfNorm, crossNorm, ffNorm;
    Projection sq, sk, sv, so; // self-attention
    Projection cq, ck, cv, co; // cross-attention
    Projection in, out; // feed-forward
};

} // namespace

CohereTranscribeConfig CohereTranscribeConfig::load(const QString& folder)
{
    const ModelConfig root = ModelConfig::load(folder);
    CohereTranscribeConfig c;
    c.encoder = ParakeetConfig::loadEncoder(root);
    c.vocabSize = root.integer(QStringLiteral("vocab_size"), 1, 1 << 20);
    const ModelConfig dec = root.section(QStringLiteral("transf_decoder")).section(QStringLiteral("config_dict"));
    c.hidden = dec.integer(QStringLiteral("hidden_size"), 2, 16384);
    c.layers = dec.integer(QStringLiteral("num_layers"), 1, 128);
    c.heads = dec.integer(QStringLiteral("num_attention_heads"), 1, 256);
    c.inner = dec.integer(QStringLiteral("inner_size"), 1, 65536);
    c.maxPositions = dec.integer(QStringLiteral("max_sequence_length"), 16, 1 << 16);
    if (c.hidden % c.heads)
        dec.fail(QStringLiteral("hidden_size is not a multiple of num_attention_heads"));
    const QString act = dec.root().value(QStringLiteral("hidden_act")).toString(QStringLiteral("relu"));
    if (act != QStringLiteral("relu") || !dec.boolean(QStringLiteral("pre_ln"), true))
        dec.fail(QStringLiteral("the decoder is not the pre-norm transformer with ReLU this build runs"));
    if (root.root().contains(QStringLiteral("head"))) {
        const ModelConfig head = root.section(QStringLiteral("head"));
        if (head.integer(QStringLiteral("num_classes"), 1, 1 << 20, c.vocabSize) != c.vocabSize)
            head.fail(QStringLiteral("num_classes differs from vocab_size"));
    }
    c.maxClipSeconds = root.number(QStringLiteral("max_audio_clip_s"), 35.0);
    if (!(c.maxClipSeconds >= 1.0 && c.maxClipSeconds <= 600.0))
        root.fail(QStringLiteral("max_audio_clip_s is not a length between 1 and 600 seconds"));
    return c;
}

struct CohereTranscribe::Impl
{
    QString folder;
    CohereTranscribeConfig config;
    std::unique_ptr<ParakeetModel> encoder;
    std::unique_ptr<SafetensorsSet> weights;
    SentencePieceVocabulary vocabulary;
    const KernelSet* kernels = nullptr;
    ThreadPool* pool = nullptr;
    int endOfText = -1;

    Projection bridge; // encoder width to decoder width; empty when they are the same
    Linear embedding;
    std::vector<float> positions; // [maxPositions][hidden]
    Norm embeddingNorm, finalNorm;
    std::vector<DecoderLayer> layers;
    Projection head;

    // Working memory of one recognition.
    std::vector<float> selfKeys, selfValues; // [layers][maxPositions][hidden]
    std::vector<float> crossKeys, crossValues; // [layers][frames][hidden]
    std::vector<float> x, h, q, k, v, attended, inner, scores, prepared, panel, projected;

    Projection projection(const QuantizationConfig& quantization, const QString& module, int rows, int cols,
        bool needBias = true)
    {
        Projection p;
        p.w = Linear::load(*weights, quantization, module, rows, cols);
        const QString biasName = module + QStringLiteral(".bias");
        if (weights->find(biasName) || needBias)
            p.b = toFloatVector(checkedFloatTensor(*weights, folder, biasName, { rows }));
        else
            p.b.assign(size_t(rows), 0.0f);
        return p;
    }

    Norm norm(const QString& module)
    {
        const int n = config.hidden;
        return { toFloatVector(checkedFloatTensor(*weights, folder, module + QStringLiteral(".weight"), { n })),
            toFloatVector(checkedFloatTensor(*weights, folder, module + QStringLiteral(".bias"), { n })) };
    }

    // y = W x + b for one vector.
    void apply(const Projection& p, const float* in, float* y)
    {
        p.w.matvec(*kernels, *pool, in, prepared.data(), y);
        for (size_t i = 0; i < p.b.size(); ++i)
            y[i] += p.b[i];
    }

    // Y = X W^T + b for `count` rows.
    void applyRows(const Projection& p, const float* in, int count, float* y)
    {
        panel.resize(Linear::panelFloats(p.w.cols(), count, pool->size()));
        p.w.matmul(*kernels, *pool, in, count, y, panel.data());
        const int n = p.w.rows();
        pool->parallelFor(count, [&](int t, int) {
            float* row = y + size_t(t) * size_t(n);
            for (int i = 0; i < n; ++i)
                row[i] += p.b[size_t(i)];
        });
    }

    // Softmax attention of one query per head over `count` keys and values ([count][hidden]).
    void attend(const float* query, const float* keys, const float* values, int count, float* out)
    {
        const int n = config.hidden, heads = config.heads, hd = n / heads;
        const float scale = 1.0f / std::sqrt(float(hd));
        scores.resize(size_t(heads) * size_t(count));
        auto head = [&](int h) {
            float* s = scores.data() + size_t(h) * size_t(count);
            const float* qh = query + size_t(h) * hd;
            float top = -INFINITY;
            for (int j = 0; j < count; ++j) {
                s[j] = kernels->dot(qh, keys + size_t(j) * n + size_t(h) * hd, hd) * scale;
                top = std::max(top, s[j]);
            }
            float sum = 0;
            for (int j = 0; j < count; ++j) {
                s[j] = std::exp(s[j] - top);
                sum += s[j];
            }
            float* o = out + size_t(h) * hd;
            std::fill_n(o, hd, 0.0f);
            const float inv = 1.0f / sum;
            for (int j = 0; j < count; ++j)
                kernels->axpy(s[j] * inv, values + size_t(j) * n + size_t(h) * hd, o, hd);
        };
        // The encoder's few hundred frames are worth the pool; a short prompt's keys are not.
        if (count >= 64) {
            pool->parallelFor(heads, [&](int h, int) { head(h); });
        } else {
            for (int h = 0; h < heads; ++h)
                head(h);
        }
    }

    // The encoder's frames projected and turned into every layer's cross-attention keys and values.
    void prepareCross(std::span<const float> encoded, int frames)
    {
        const int n = config.hidden;
        const float* source = encoded.data();
        if (!bridge.b.empty()) {
            projected.resize(size_t(frames) * n);
            applyRows(bridge, encoded.data(), frames, projected.data());
            source = projected.data();
        }
        const size_t perLayer = size_t(frames) * n;
        crossKeys.resize(perLayer * layers.size());
        crossValues.resize(perLayer * layers.size());
        for (size_t l = 0; l < layers.size(); ++l) {
            applyRows(layers[l].ck, source, frames, crossKeys.data() + l * perLayer);
            applyRows(layers[l].cv, source, frames, crossValues.data() + l * perLayer);
        }
    }

    // One decoder step: token at `position`, the logits of the next token into `logits`.
    void step(int token, int position, int frames, float* logits)
    {
        const int n = config.hidden;
        embedding.row(*kernels, token, x.data());
        const float* pe = positions.data() + size_t(position) * n;
        for (int i = 0; i < n; ++i)
            x[size_t(i)] += pe[i];
        layerNorm(x.data(), embeddingNorm.weight.data(), embeddingNorm.bias.data(), n, x.data(), kNormEps);
        const size_t cachePerLayer = size_t(config.maxPositions) * n;
        const size_t crossPerLayer = size_t(frames) * n;
        for (size_t l = 0; l < layers.size(); ++l) {
            const DecoderLayer& L = layers[l];
            float* keys = selfKeys.data() + l * cachePerLayer;
            float* values = selfValues.data() + l * cachePerLayer;
            layerNorm(x.data(), L.selfNorm.weight.data(), L.selfNorm.bias.data(), n, h.data(), kNormEps);
            float* key = keys + size_t(position) * n;
            float* value = values + size_t(position) * n;
            // The three projections of the same input in one pass of the pool.
            Linear::matvecs(*kernels, *pool, h.data(), { { &L.sq.w, q.data() }, { &L.sk.w, key }, { &L.sv.w, value } },
                prepared.data());
            for (int i = 0; i < n; ++i) {
                q[size_t(i)] += L.sq.b[size_t(i)];
                key[i] += L.sk.b[size_t(i)];
                value[i] += L.sv.b[size_t(i)];
            }
            attend(q.data(), keys, values, position + 1, attended.data());
            apply(L.so, attended.data(), h.data());
            for (int i = 0; i < n; ++i)
                x[size_t(i)] += h[size_t(i)];

            layerNorm(x.data(), L.crossNorm.weight.data(), L.crossNorm.bias.data(), n, h.data(), kNormEps);
            apply(L.cq, h.data(), q.data());
            attend(q.data(), crossKeys.data() + l * crossPerLayer, crossValues.data() + l * crossPerLayer, frames,
                attended.data());
            apply(L.co, attended.data(), h.data());
            for (int i = 0; i < n; ++i)
                x[size_t(i)] += h[size_t(i)];

            layerNorm(x.data(), L.ffNorm.weight.data(), L.ffNorm.bias.data(), n, h.data(), kNormEps);
            apply(L.in, h.data(), inner.data());
            for (float& value : inner)
                value = std::max(0.0f, value);
            apply(L.out, inner.data(), h.data());
            for (int i = 0; i < n; ++i)
                x[size_t(i)] += h[size_t(i)];
        }
        layerNorm(x.data(), finalNorm.weight.data(), finalNorm.bias.data(), n, x.data(), kNormEps);
        apply(head, x.data(), logits);
    }
};

CohereTranscribe::CohereTranscribe()
    : d(std::make_unique<Impl>())
{
}

CohereTranscribe::~CohereTranscribe() = default;

std::unique_ptr<CohereTranscribe> CohereTranscribe::load(const QString& folder)
{
    return load(folder, Options());
}

std::unique_ptr<CohereTranscribe> CohereTranscribe::load(const QString& folder, Options options)
{
    std::unique_ptr<CohereTranscribe> model(new CohereTranscribe);
    Impl& m = *model->d;
    m.folder = folder;
    m.config = CohereTranscribeConfig::load(folder);
    const CohereTranscribeConfig& c = m.config;
    const QString tokenizerPath = QDir(folder).filePath(QStringLiteral("tokenizer.model"));
    if (!QFileInfo::exists(tokenizerPath))
        throw InferenceError(QStringLiteral("%1 has no tokenizer.model").arg(folder));
    m.vocabulary = SentencePieceVocabulary::load(tokenizerPath);
    if (m.vocabulary.size() != c.vocabSize)
        throw InferenceError(QStringLiteral("tokenizer.model holds %1 pieces, config.json says vocab_size %2")
                                 .arg(m.vocabulary.size())
                                 .arg(c.vocabSize));
    m.endOfText = m.vocabulary.id(QStringLiteral("<|endoftext|>"));
    if (m.endOfText < 0)
        throw InferenceError(QStringLiteral("tokenizer.model has no <|endoftext|> piece"));

    ParakeetModel::Options encoderOptions;
    encoderOptions.threads = options.threads;
    encoderOptions.encoderWeights = options.encoderWeights;
    m.encoder = ParakeetModel::loadEncoder(folder, c.encoder, encoderOptions);
    m.pool = &m.encoder->threadPool();
    m.kernels = &bestKernels();
    m.weights = std::make_unique<SafetensorsSet>(folder);
    const QuantizationConfig quantization = QuantizationConfig::fromConfig(
        ModelConfig::load(folder).root(), QDir(folder).filePath(QStringLiteral("config.json")));

    const int n = c.hidden, width = c.encoder.width;
    if (m.weights->find(QStringLiteral("encoder_decoder_proj.weight")))
        m.bridge = m.projection(quantization, QStringLiteral("encoder_decoder_proj"), n, width);
    else if (width != n)
        throw InferenceError(QStringLiteral("%1 has no encoder_decoder_proj, yet the encoder is %2 wide and the "
                                            "decoder %3")
                                 .arg(folder)
                                 .arg(width)
                                 .arg(n));
    const QString emb = QStringLiteral("transf_decoder._embedding.");
    m.embedding = Linear::load(*m.weights, quantization, emb + QStringLiteral("token_embedding"), c.vocabSize, n);
    m.positions = toFloatVector(
        checkedFloatTensor(*m.weights, folder, emb + QStringLiteral("position_embedding.pos_enc"), { c.maxPositions, n }));
    m.embeddingNorm = m.norm(emb + QStringLiteral("layer_norm"));
    m.finalNorm = m.norm(QStringLiteral("transf_decoder._decoder.final_layer_norm"));
    for (int i = 0; i < c.layers; ++i) {
        const QString p = QStringLiteral("transf_decoder._decoder.layers.%1.").arg(i);
        DecoderLayer L;
        L.selfNorm = m.norm(p + QStringLiteral("layer_norm_1"));
        L.crossNorm = m.norm(p + QStringLiteral("layer_norm_2"));
        L.ffNorm = m.norm(p + QStringLiteral("layer_norm_3"));
        auto attention = [&](const QString& sub, Projection& q, Projection& k, Projection& v, Projection& o) {
            q = m.projection(quantization, p + sub + QStringLiteral(".query_net"), n, n);
            k = m.projection(quantization, p + sub + QStringLiteral(".key_net"), n, n);
            v = m.projection(quantization, p + sub + QStringLiteral(".value_net"), n, n);
            o = m.projection(quantization, p + sub + QStringLiteral(".out_projection"), n, n);
        };
        attention(QStringLiteral("first_sub_layer"), L.sq, L.sk, L.sv, L.so);
        attention(QStringLiteral("second_sub_layer"), L.cq, L.ck, L.cv, L.co);
        L.in = m.projection(quantization, p + QStringLiteral("third_sub_layer.dense_in"), c.inner, n);
        L.out = m.projection(quantization, p + QStringLiteral("third_sub_layer.dense_out"), n, c.inner);
        m.layers.push_back(std::move(L));
    }
    // The output layer, or the token embedding when the checkpoint ties them.
    const QString headName = QStringLiteral("log_softmax.mlp.layer0");
    if (m.weights->find(headName + QStringLiteral(".weight"))) {
        m.head = m.projection(quantization, headName, c.vocabSize, n, false);
    } else {
        m.head.w = m.embedding;
        m.head.b = m.weights->find(headName + QStringLiteral(".bias"))
            ? toFloatVector(checkedFloatTensor(*m.weights, folder, headName + QStringLiteral(".bias"), { c.vocabSize }))
            : std::vector<float>(size_t(c.vocabSize), 0.0f);
    }

    m.selfKeys.resize(size_t(c.layers) * size_t(c.maxPositions) * n);
    m.selfValues.resize(m.selfKeys.size());
    m.x.resize(size_t(n));
    m.h.resize(size_t(n));
    m.q.resize(size_t(n));
    m.attended.resize(size_t(n));
    m.inner.resize(size_t(c.inner));
    m.prepared.resize(KernelSet::preparedSize(std::max({ n, c.inner, width })) * 3);
    return model;
}

const CohereTranscribeConfig& CohereTranscribe::config() const
{
    return d->config;
}

const SentencePieceVocabulary& CohereTranscribe::vocabulary() const
{
    return d->vocabulary;
}

int64_t CohereTranscribe::maxSamples() const
{
    return int64_t(std::llround(d->config.maxClipSeconds * kSampleRate));
}

size_t CohereTranscribe::mappedBytes() const
{
    return d->weights->mappedBytes();
}

std::vector<int> CohereTranscribe::prompt(const QString& language) const
{
    const QString tag = QStringLiteral("<|%1|>").arg(language);
    const QStringList pieces { QStringLiteral("\u2581"), QStringLiteral("<|startofcontext|>"),
        QStringLiteral("<|startoftranscript|>"), QStringLiteral("<|emo:undefined|>"), tag, tag,
        QStringLiteral("<|pnc|>"), QStringLiteral("<|noitn|>"), QStringLiteral("<|notimestamp|>"),
        QStringLiteral("<|nodiarize|>") };
    std::vector<int> ids;
    for (const QString& piece : pieces) {
        const int id = d->vocabulary.id(piece);
        if (id < 0) {
            if (piece == tag)
                throw InferenceError(QStringLiteral("Cohere Transcribe does not transcribe the language \"%1\".").arg(language));
            throw InferenceError(QStringLiteral("tokenizer.model has no %1 piece").arg(piece));
        }
        ids.push_back(id);
    }
    return ids;
}

std::vector<float> CohereTranscribe::encode(std::span<const float> samples)
{
    if (samples.empty())
        return {};
    const std::vector<float> mel = d->encoder->features(samples);
    return d->encoder->encode(mel.data(), int(mel.size() / size_t(d->config.encoder.frontEnd.melBins)));
}

std::vector<int> CohereTranscribe::generate(std::span<const float> samples, const QString& language, int maxNewTokens,
    std::stop_token stop, std::vector<float>* stepLogits)
{
    prompt(language); // an unknown language is refused before the encoder runs
    if (samples.empty() || maxNewTokens <= 0 || stop.stop_requested())
        return {};
    const std::vector<float> encoded = encode(samples);
    return generateFrom(encoded, language, maxNewTokens, stop, stepLogits);
}

std::vector<int> CohereTranscribe::generateFrom(std::span<const float> encoded, const QString& language,
    int maxNewTokens, std::stop_token stop, std::vector<float>* stepLogits)
{
    Impl& m = *d;
    const std::vector<int> ids = prompt(language);
    std::vector<int> tokens;
    const int frames = int(encoded.size() / size_t(m.config.encoder.width));
    if (frames == 0 || maxNewTokens <= 0)
        return tokens;
    m.prepareCross(encoded, frames);

    std::vector<float> logits(size_t(m.config.vocabSize));
    int position = 0;
    for (int id : ids)
        m.step(id, position++, frames, logits.data());
    while (int(tokens.size()) < maxNewTokens && !stop.stop_requested()) {
        if (stepLogits)
            stepLogits->insert(stepLogits->end(), logits.begin(), logits.end());
        const int best = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
        if (best == m.endOfText)
            break;
        tokens.push_back(best);
        if (position >= m.config.maxPositions)
            break;
        m.step(best, position++, frames, logits.data());
    }
    return tokens;
}

QString CohereTranscribe::transcribe(
    std::span<const float> samples, const QString& language, int maxNewTokens, std::stop_token stop)
{
    const std::vector<int> tokens = generate(samples, language, maxNewTokens, stop);
    return d->vocabulary.decode(tokens).trimmed();
}

} // namespace velquin::inference
