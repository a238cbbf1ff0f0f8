#include "Inference/Models/Whisper.h"

#include "Inference/InferenceError.h"
#include "Inference/Kernels/Kernels.h"
#include "Inference/ModelConfig.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace velquin::inference {

namespace {

constexpr int kMelFrames = 3000;
constexpr int kQueryBlock = 64;
constexpr float kNormEps = 1e-5f;

void layerNorm(const float* x, const float* w, const float* b, int n, float* out)
{
    double mean = 0;
    for (int i = 0; i < n; ++i)
        mean += x[i];
    mean /= n;
    double var = 0;
    for (int i = 0; i < n; ++i)
        var += (x[i] - mean) * (x[i] - mean);
    const float inv = float(1.0 / std::sqrt(var / n + kNormEps));
    for (int i = 0; i < n; ++i)
        out[i] = float(x[i] - mean) * inv * w[i] + b[i];
}

inline float gelu(float x)
{
    return 0.5f * x * (1.0f + std::erf(x * float(M_SQRT1_2)));
}

} // namespace

// One attention block with the LayerNorm before it; the key projection has no bias.
struct WhisperAttention
{
    std::vector<float> normW, normB;
    Linear q, k, v, o;
    std::vector<float> qB, vB, oB;
};

struct WhisperModel::Layer
{
    WhisperAttention self, cross;
    std::vector<float> mlpNormW, mlpNormB;
    Linear fc1, fc2;
    std::vector<float> fc1B, fc2B;
};

WhisperConfig WhisperConfig::load(const QString& folder)
{
    const ModelConfig c = ModelConfig::load(folder);
    WhisperConfig w;
    w.melBins = c.integer(QStringLiteral("num_mel_bins"), 1, 512);
    w.width = c.integer(QStringLiteral("d_model"), 1, 1 << 14);
    w.encoderLayers = c.integer(QStringLiteral("encoder_layers"), 1, 256);
    w.decoderLayers = c.integer(QStringLiteral("decoder_layers"), 1, 256);
    w.encoderHeads = c.integer(QStringLiteral("encoder_attention_heads"), 1, 256);
    w.decoderHeads = c.integer(QStringLiteral("decoder_attention_heads"), 1, 256);
    w.encoderFfn = c.integer(QStringLiteral("encoder_ffn_dim"), 1, 1 << 16);
    w.decoderFfn = c.integer(QStringLiteral("decoder_ffn_dim"), 1, 1 << 16);
    w.vocabSize = c.integer(QStringLiteral("vocab_size"), 1, 1 << 20);
    w.sourcePositions = c.integer(QStringLiteral("max_source_positions"), 1500, 1500, 1500);
    w.targetPositions = c.integer(QStringLiteral("max_target_positions"), 8, 1 << 14, 448);
    if (w.width % w.encoderHeads || w.width % w.decoderHeads)
        c.fail(QStringLiteral("d_model %1 is not a multiple of the attention heads").arg(w.width));
    const QString activation = c.root().value(QStringLiteral("activation_function")).toString(QStringLiteral("gelu"));
    if (activation != QStringLiteral("gelu"))
        c.fail(QStringLiteral("activation_function \"%1\" is not one this build runs").arg(activation));

    // Alignment heads: generation_config.json's list, else every head of the later half of the
    // decoder, as for a model that names none.
    QFile generation(QDir(folder).filePath(QStringLiteral("generation_config.json")));
    if (generation.open(QIODevice::ReadOnly)) {
        const QJsonArray heads
            = QJsonDocument::fromJson(generation.readAll()).object().value(QStringLiteral("alignment_heads")).toArray();
        for (const auto& pair : heads) {
            const QJsonArray lh = pair.toArray();
            const int layer = lh.at(0).toInt(-1), head = lh.at(1).toInt(-1);
            if (lh.size() != 2 || layer < 0 || layer >= w.decoderLayers || head < 0 || head >= w.decoderHeads)
                throw InferenceError(QStringLiteral("%1 names an alignment head that the model does not have")
                                         .arg(generation.fileName()));
            w.alignmentHeads.emplace_back(layer, head);
        }
    }
    if (w.alignmentHeads.empty())
        for (int l = w.decoderLayers / 2; l < w.decoderLayers; ++l)
            for (int h = 0; h < w.decoderHeads; ++h)
                w.alignmentHeads.emplace_back(l, h);
    return w;
}

std::unique_ptr<WhisperModel> WhisperModel::load(const QString& folder, int threads)
{
    std::unique_ptr<WhisperModel> m(new WhisperModel);
    m->m_config = WhisperConfig::load(folder);
    const WhisperConfig& c = m->m_config;
    m->m_weights = std::make_unique<SafetensorsSet>(folder);
    m->m_pool = std::make_unique<ThreadPool>(threads);
    m->m_kernels = &bestKernels();
    const SafetensorsSet& w = *m->m_weights;
    const QuantizationConfig plain;

    auto vec = [&](const QString& name, std::vector<int64_t> shape) {
        const TensorView* t = w.find(name);
        if (!t)
            throw InferenceError(QStringLiteral("%1 has no tensor %2").arg(folder, name));
        if (t->shape != shape) {
            QStringList want;
            for (auto d : shape)
                want << QString::number(d);
            throw InferenceError(QStringLiteral("%1 in %2 has shape %3, the configuration says [%4]")
                                     .arg(name, t->file, t->shapeText(), want.join(QStringLiteral(", "))));
        }
        return toFloatVector(*t);
    };
    auto linear = [&](const QString& module, int rows, int cols) { return Linear::load(w, plain, module, rows, cols); };

    const int d = c.width;
    m->m_conv1 = vec(QStringLiteral("model.encoder.conv1.weight"), { d, c.melBins, 3 });
    m->m_conv1Bias = vec(QStringLiteral("model.encoder.conv1.bias"), { d });
    m->m_conv2 = vec(QStringLiteral("model.encoder.conv2.weight"), { d, d, 3 });
    m->m_conv2Bias = vec(QStringLiteral("model.encoder.conv2.bias"), { d });
    m->m_encoderPositions = vec(QStringLiteral("model.encoder.embed_positions.weight"), { c.sourcePositions, d });
    m->m_encoderNormW = vec(QStringLiteral("model.encoder.layer_norm.weight"), { d });
    m->m_encoderNormB = vec(QStringLiteral("model.encoder.layer_norm.bias"), { d });
    m->m_decoderPositions = vec(QStringLiteral("model.decoder.embed_positions.weight"), { c.targetPositions, d });
    m->m_decoderNormW = vec(QStringLiteral("model.decoder.layer_norm.weight"), { d });
    m->m_decoderNormB = vec(QStringLiteral("model.decoder.layer_norm.bias"), { d });
    m->m_tokenEmbedding = linear(QStringLiteral("model.decoder.embed_tokens"), c.vocabSize, d);

    auto loadAttention = [&](const QString& p, const QString& block, WhisperAttention& a) {
        a.normW = vec(p + block + QStringLiteral("_layer_norm.weight"), { d });
        a.normB = vec(p + block + QStringLiteral("_layer_norm.bias"), { d });
        a.q = linear(p + block + QStringLiteral(".q_proj"), d, d);
        a.k = linear(p + block + QStringLiteral(".k_proj"), d, d);
        a.v = linear(p + block + QStringLiteral(".v_proj"), d, d);
        a.o = linear(p + block + QStringLiteral(".out_proj"), d, d);
        a.qB = vec(p + block + QStringLiteral(".q_proj.bias"), { d });
        a.vB = vec(p + block + QStringLiteral(".v_proj.bias"), { d });
        a.oB = vec(p + block + QStringLiteral(".out_proj.bias"), { d });
    };
    auto loadLayer = [&](const QString& p, int ffn, bool cross) {
        auto l = std::make_unique<Layer>();
        loadAttention(p, QStringLiteral("self_attn"), l->self);
        if (cross)
            loadAttention(p, QStringLiteral("encoder_attn"), l->cross);
        l->mlpNormW = vec(p + QStringLiteral("final_layer_norm.weight"), { d });
        l->mlpNormB = vec(p + QStringLiteral("final_layer_norm.bias"), { d });
        l->fc1 = linear(p + QStringLiteral("fc1"), ffn, d);
        l->fc2 = linear(p + QStringLiteral("fc2"), d, ffn);
        l->fc1B = vec(p + QStringLiteral("fc1.bias"), { ffn });
        l->fc2B = vec(p + QStringLiteral("fc2.bias"), { d });
        return l;
    };
    for (int i = 0; i < c.encoderLayers; ++i)
        m->m_encoder.push_back(loadLayer(QStringLiteral("model.encoder.layers.%1.").arg(i), c.encoderFfn, false));
    for (int i = 0; i < c.decoderLayers; ++i)
        m->m_decoder.push_back(loadLayer(QStringLiteral("model.decoder.layers.%1.").arg(i), c.decoderFfn, true));

    const int widest = std::max({ d, c.encoderFfn, c.decoderFfn });
    m->m_panel.resize(Linear::panelFloats(widest, std::max(c.sourcePositions, c.targetPositions), m->m_pool->size()));
    m->m_scores.resize(size_t(m->m_pool->size()) * kQueryBlock * size_t(std::max(c.sourcePositions, c.targetPositions)));
    m->m_selfK.resize(size_t(c.decoderLayers) * c.targetPositions * d);
    m->m_selfV.resize(m->m_selfK.size());
    return m;
}

WhisperModel::~WhisperModel() = default;

size_t WhisperModel::mappedBytes() const
{
    return m_weights->mappedBytes();
}

namespace {

// y[count][rows] = x[count][cols] W^T (+ bias), a single vector through the matrix-vector kernel.
void project(const KernelSet& kernels, ThreadPool& pool, const Linear& w, const float* x, int count, float* y,
    const float* bias, float* panel)
{
    if (count == 1) {
        // The panel is far larger than the prepared input a single vector needs.
        w.matvec(kernels, pool, x, panel, y);
    } else {
        w.matmul(kernels, pool, x, count, y, panel);
    }
    if (bias)
        for (int t = 0; t < count; ++t)
            for (int r = 0; r < w.rows(); ++r)
                y[size_t(t) * w.rows() + r] += bias[r];
}

// A convolution of kernel 3 and padding 1 as one product: out[t][o] = sum_c,k W[o][c][k] in[t*stride+k-1][c].
// `in` is time-major [inFrames][channels].
void convolve(ThreadPool& pool, const float* in, int inFrames, int channels, int stride, const std::vector<float>& weight,
    const std::vector<float>& bias, int outChannels, float* out, int outFrames)
{
    constexpr int block = 64;
    const int tasks = (outFrames + block - 1) / block;
    const int k3 = channels * 3;
    std::vector<std::vector<float>> columns(size_t(pool.size()), std::vector<float>(size_t(block) * k3));
    pool.parallelFor(tasks, [&](int task, int worker) {
        const int t0 = task * block, t1 = std::min(outFrames, t0 + block);
        float* col = columns[size_t(worker)].data();
        for (int t = t0; t < t1; ++t) {
            float* row = col + size_t(t - t0) * k3;
            for (int k = 0; k < 3; ++k) {
                const int src = t * stride + k - 1;
                for (int c = 0; c < channels; ++c)
                    row[c * 3 + k] = (src < 0 || src >= inFrames) ? 0.0f : in[size_t(src) * channels + c];
            }
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t1 - t0, outChannels, k3, 1.0f, col, k3, weight.data(),
            k3, 0.0f, out + size_t(t0) * outChannels, outChannels);
        for (int t = t0; t < t1; ++t)
            for (int o = 0; o < outChannels; ++o) {
                float& v = out[size_t(t) * outChannels + o];
                v = gelu(v + bias[size_t(o)]);
            }
    });
}

} // namespace

void WhisperModel::attend(const float* q, int queries, const float* k, const float* v, int keys, int heads, bool causal,
    int firstQueryPosition, float* out, float* weightsOut, int alignLayer, int frames)
{
    const int d = m_config.width;
    const int hd = d / heads;
    const float scale = 1.0f / std::sqrt(float(hd));
    const int blocks = (queries + kQueryBlock - 1) / kQueryBlock;
    const size_t perWorker = size_t(kQueryBlock) * size_t(std::max(m_config.sourcePositions, m_config.targetPositions));
    m_pool->parallelFor(heads * blocks, [&](int task, int worker) {
        const int h = task / blocks;
        const int q0 = (task % blocks) * kQueryBlock, q1 = std::min(queries, q0 + kQueryBlock);
        float* s = m_scores.data() + size_t(worker) * perWorker;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, q1 - q0, keys, hd, scale, q + size_t(q0) * d + h * hd, d,
            k + h * hd, d, 0.0f, s, keys);
        for (int i = q0; i < q1; ++i) {
            float* row = s + size_t(i - q0) * keys;
            const int visible = causal ? std::min(keys, firstQueryPosition + i + 1) : keys;
            float peak = -INFINITY;
            for (int j = 0; j < visible; ++j)
                peak = std::max(peak, row[j]);
            double sum = 0;
            for (int j = 0; j < visible; ++j) {
                row[j] = std::exp(row[j] - peak);
                sum += row[j];
            }
            const float inv = float(1.0 / sum);
            for (int j = 0; j < visible; ++j)
                row[j] *= inv;
            for (int j = visible; j < keys; ++j)
                row[j] = 0.0f;
            if (weightsOut) {
                for (size_t a = 0; a < m_config.alignmentHeads.size(); ++a) {
                    if (m_config.alignmentHeads[a] != std::pair { alignLayer, h })
                        continue;
                    float* dst = weightsOut + (a * size_t(queries) + size_t(i)) * size_t(frames);
                    std::copy_n(row, std::min(frames, keys), dst);
                }
            }
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, q1 - q0, hd, keys, 1.0f, s, keys, v + h * hd, d, 0.0f,
            out + size_t(q0) * d + h * hd, d);
    });
}

std::span<const float> WhisperModel::encode(std::span<const float> mel)
{
    const WhisperConfig& c = m_config;
    const int d = c.width;
    if (mel.size() != size_t(c.melBins) * kMelFrames)
        throw InferenceError(QStringLiteral("The encoder takes %1 mel bins of 3000 frames; it was given %2 values")
                                 .arg(c.melBins)
                                 .arg(mel.size()));
    // Time-major input for the first convolution.
    std::vector<float> input(size_t(kMelFrames) * c.melBins);
    for (int b = 0; b < c.melBins; ++b)
        for (int t = 0; t < kMelFrames; ++t)
            input[size_t(t) * c.melBins + b] = mel[size_t(b) * kMelFrames + t];
    std::vector<float> first(size_t(kMelFrames) * d);
    convolve(*m_pool, input.data(), kMelFrames, c.melBins, 1, m_conv1, m_conv1Bias, d, first.data(), kMelFrames);
    const int frames = c.sourcePositions;
    std::vector<float> x(size_t(frames) * d);
    convolve(*m_pool, first.data(), kMelFrames, d, 2, m_conv2, m_conv2Bias, d, x.data(), frames);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += m_encoderPositions[i];

    std::vector<float> h(x.size()), q(x.size()), k(x.size()), v(x.size()), a(x.size());
    std::vector<float> hidden(size_t(frames) * c.encoderFfn);
    float* panel = m_panel.data();
    for (const auto& layer : m_encoder) {
        for (int t = 0; t < frames; ++t)
            layerNorm(&x[size_t(t) * d], layer->self.normW.data(), layer->self.normB.data(), d, &h[size_t(t) * d]);
        project(*m_kernels, *m_pool, layer->self.q, h.data(), frames, q.data(), layer->self.qB.data(), panel);
        project(*m_kernels, *m_pool, layer->self.k, h.data(), frames, k.data(), nullptr, panel);
        project(*m_kernels, *m_pool, layer->self.v, h.data(), frames, v.data(), layer->self.vB.data(), panel);
        attend(q.data(), frames, k.data(), v.data(), frames, c.encoderHeads, false, 0, a.data(), nullptr, -1, 0);
        project(*m_kernels, *m_pool, layer->self.o, a.data(), frames, h.data(), layer->self.oB.data(), panel);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];
        for (int t = 0; t < frames; ++t)
            layerNorm(&x[size_t(t) * d], layer->mlpNormW.data(), layer->mlpNormB.data(), d, &h[size_t(t) * d]);
        project(*m_kernels, *m_pool, layer->fc1, h.data(), frames, hidden.data(), layer->fc1B.data(), panel);
        for (float& value : hidden)
            value = gelu(value);
        project(*m_kernels, *m_pool, layer->fc2, hidden.data(), frames, h.data(), layer->fc2B.data(), panel);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];
    }
    m_encoded.resize(x.size());
    for (int t = 0; t < frames; ++t)
        layerNorm(&x[size_t(t) * d], m_encoderNormW.data(), m_encoderNormB.data(), d, &m_encoded[size_t(t) * d]);

    // Every decoder layer's keys and values of this window, once.
    m_crossK.resize(size_t(c.decoderLayers) * frames * d);
    m_crossV.resize(m_crossK.size());
    for (int l = 0; l < c.decoderLayers; ++l) {
        const auto& layer = *m_decoder[size_t(l)];
        project(*m_kernels, *m_pool, layer.cross.k, m_encoded.data(), frames, &m_crossK[size_t(l) * frames * d], nullptr,
            panel);
        project(*m_kernels, *m_pool, layer.cross.v, m_encoded.data(), frames, &m_crossV[size_t(l) * frames * d],
            layer.cross.vB.data(), panel);
    }
    m_haveWindow = true;
    resetSequence();
    return m_encoded;
}

void WhisperModel::resetSequence()
{
    m_position = 0;
}

std::vector<float> WhisperModel::decode(std::span<const int> tokens, std::vector<float>* alignment, int frames)
{
    const WhisperConfig& c = m_config;
    const int d = c.width;
    const int n = int(tokens.size());
    if (!m_haveWindow)
        throw InferenceError(QStringLiteral("The decoder was asked for text before any audio was encoded"));
    if (n == 0)
        return {};
    if (m_position + n > c.targetPositions)
        throw InferenceError(QStringLiteral("A window's text cannot be longer than %1 tokens").arg(c.targetPositions));
    frames = std::clamp(frames, 0, c.sourcePositions);
    if (alignment)
        alignment->assign(c.alignmentHeads.size() * size_t(n) * size_t(frames), 0.0f);

    std::vector<float> x(size_t(n) * d);
    for (int i = 0; i < n; ++i) {
        const int token = tokens[size_t(i)];
        if (token < 0 || token >= c.vocabSize)
            throw InferenceError(QStringLiteral("Token %1 is outside the vocabulary of %2").arg(token).arg(c.vocabSize));
        float* row = &x[size_t(i) * d];
        m_tokenEmbedding.row(*m_kernels, token, row);
        const float* pos = &m_decoderPositions[size_t(m_position + i) * d];
        for (int j = 0; j < d; ++j)
            row[j] += pos[j];
    }

    std::vector<float> h(x.size()), q(x.size()), a(x.size()), hidden(size_t(n) * c.decoderFfn);
    float* panel = m_panel.data();
    const size_t cacheStride = size_t(c.targetPositions) * d;
    const int sourceFrames = c.sourcePositions;
    for (int l = 0; l < c.decoderLayers; ++l) {
        const auto& layer = *m_decoder[size_t(l)];
        float* keys = &m_selfK[size_t(l) * cacheStride];
        float* values = &m_selfV[size_t(l) * cacheStride];
        for (int t = 0; t < n; ++t)
            layerNorm(&x[size_t(t) * d], layer.self.normW.data(), layer.self.normB.data(), d, &h[size_t(t) * d]);
        project(*m_kernels, *m_pool, layer.self.q, h.data(), n, q.data(), layer.self.qB.data(), panel);
        project(*m_kernels, *m_pool, layer.self.k, h.data(), n, keys + size_t(m_position) * d, nullptr, panel);
        project(*m_kernels, *m_pool, layer.self.v, h.data(), n, values + size_t(m_position) * d, layer.self.vB.data(), panel);
        attend(q.data(), n, keys, values, m_position + n, c.decoderHeads, true, m_position, a.data(), nullptr, -1, 0);
        project(*m_kernels, *m_pool, layer.self.o, a.data(), n, h.data(), layer.self.oB.data(), panel);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];

        for (int t = 0; t < n; ++t)
            layerNorm(&x[size_t(t) * d], layer.cross.normW.data(), layer.cross.normB.data(), d, &h[size_t(t) * d]);
        project(*m_kernels, *m_pool, layer.cross.q, h.data(), n, q.data(), layer.cross.qB.data(), panel);
        attend(q.data(), n, &m_crossK[size_t(l) * sourceFrames * d], &m_crossV[size_t(l) * sourceFrames * d],
            sourceFrames, c.decoderHeads, false, 0, a.data(), alignment ? alignment->data() : nullptr, l, frames);
        project(*m_kernels, *m_pool, layer.cross.o, a.data(), n, h.data(), layer.cross.oB.data(), panel);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];

        for (int t = 0; t < n; ++t)
            layerNorm(&x[size_t(t) * d], layer.mlpNormW.data(), layer.mlpNormB.data(), d, &h[size_t(t) * d]);
        project(*m_kernels, *m_pool, layer.fc1, h.data(), n, hidden.data(), layer.fc1B.data(), panel);
        for (float& value : hidden)
            value = gelu(value);
        project(*m_kernels, *m_pool, layer.fc2, hidden.data(), n, h.data(), layer.fc2B.data(), panel);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += h[i];
    }
    for (int t = 0; t < n; ++t)
        layerNorm(&x[size_t(t) * d], m_decoderNormW.data(), m_decoderNormB.data(), d, &h[size_t(t) * d]);
    std::vector<float> logits(size_t(n) * c.vocabSize);
    project(*m_kernels, *m_pool, m_tokenEmbedding, h.data(), n, logits.data(), nullptr, panel);
    m_position += n;
    return logits;
}

} // namespace velquin::inference
