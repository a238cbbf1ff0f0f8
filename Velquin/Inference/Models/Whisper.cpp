#include "Inference/Models/Whisper.h"

#include "Inference/Blas.h"

#include "Inference/InferenceError.h"
#include "Inference/Kernels/Kernels.h"
#include "Inference/Models/FloatProducts.h"
#include "Inference/Models/FloatWeights.h"
#include "Inference/Models/WhisperKernels.h"
#include "Inference/ModelConfig.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>


#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#define VELQUIN_PAUSE() _mm_pause()
#else
#define VELQUIN_PAUSE() ((void)0)
#endif

namespace velquin::inference {

namespace {

constexpr int kMelFrames = 3000;
// Queries per attention task: a block's scores over 1,500 keys stay within a core's cache.
constexpr int kQueryBlock = 96;
// Audio frames per task of a decoded token's attention over the audio: its heads alone are fewer
// than the workers (twelve heads on eight threads would leave half of them idle).
constexpr int kFrameRun = 250;
// Up to this many tokens at once (a window's prompt) attend to the audio one by one; more (the
// text again, for word timing) turn the audio's keys and values to floats for matrix products.
constexpr int kFewQueries = 8;
// The steps of a decoded token's layer whose rows the threads claim (see decodeToken).
enum TokenSteps { kSelfQkv, kSelfOut, kCrossQuery, kCrossAudio, kCrossOut, kUp, kDown, kTokenSteps };

// A convolution of kernel 3 and padding 1 unfolded into rows: columns[t][c * 3 + k] =
// in(t * stride + k - 1, c), zero outside the input. `at(frame, channel)` reads the input.
template <typename At>
void unfold(ThreadPool& pool, int outFrames, int inFrames, int channels, int stride, float* columns, At&& at)
{
    constexpr int block = 64;
    pool.parallelFor((outFrames + block - 1) / block, [&](int task, int) {
        const int t1 = std::min(outFrames, (task + 1) * block);
        for (int t = task * block; t < t1; ++t) {
            float* row = columns + size_t(t) * channels * 3;
            for (int k = 0; k < 3; ++k) {
                const int src = t * stride + k - 1;
                for (int c = 0; c < channels; ++c)
                    row[c * 3 + k] = (src < 0 || src >= inFrames) ? 0.0f : at(src, c);
            }
        }
    });
}

} // namespace

// One attention block with the LayerNorm before it; the key projection has no bias.
struct WhisperModel::Attention
{
    std::vector<float> normW, normB;
    Linear q, k, v, o;
    std::vector<float> qB, vB, oB;
    // The biases of the joint products: [q, 0, v] for self-attention over the encoder's frames,
    // [0, v] for the cross-attention keys and values.
    std::vector<float> qkvB, kvB;
};

struct WhisperModel::Layer
{
    Attention self, cross;
    std::vector<float> mlpNormW, mlpNormB;
    Linear fc1, fc2;
    std::vector<float> fc1B, fc2B;
    // The products made for a whole window: an encoder layer's joint q/k/v, out and feed-forward
    // matrices; a decoder layer's joint cross-attention keys and values.
    Panels qkv, o, up, down, crossKV;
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
    m->m_elementwise = &WhisperKernels::best();
    singleThreadedBlas();
    const SafetensorsSet& w = *m->m_weights;
    const QuantizationConfig plain;

    auto vec = [&](const QString& name, const std::vector<int64_t>& shape) {
        return toFloatVector(checkedFloatTensor(w, folder, name, shape));
    };
    auto linear = [&](const QString& module, int rows, int cols) { return Linear::load(w, plain, module, rows, cols); };

    const int d = c.width;
    // The convolutions' weights [out][in][3] are the rows of their products over the unfolded input.
    auto convolution = [&](const QString& name, int in) {
        const TensorView& t = checkedFloatTensor(w, folder, name, { d, in, 3 });
        MatrixView view;
        view.rows = d;
        view.cols = in * 3;
        view.dtype = t.dtype;
        view.data = t.data;
        return view;
    };
    const MatrixView conv1 = convolution(QStringLiteral("model.encoder.conv1.weight"), c.melBins);
    const MatrixView conv2 = convolution(QStringLiteral("model.encoder.conv2.weight"), d);
    m->m_conv1Bias = vec(QStringLiteral("model.encoder.conv1.bias"), { d });
    m->m_conv2Bias = vec(QStringLiteral("model.encoder.conv2.bias"), { d });
    m->m_encoderPositions = vec(QStringLiteral("model.encoder.embed_positions.weight"), { c.sourcePositions, d });
    m->m_encoderNormW = vec(QStringLiteral("model.encoder.layer_norm.weight"), { d });
    m->m_encoderNormB = vec(QStringLiteral("model.encoder.layer_norm.bias"), { d });
    m->m_decoderPositions = vec(QStringLiteral("model.decoder.embed_positions.weight"), { c.targetPositions, d });
    m->m_decoderNormW = vec(QStringLiteral("model.decoder.layer_norm.weight"), { d });
    m->m_decoderNormB = vec(QStringLiteral("model.decoder.layer_norm.bias"), { d });
    m->m_tokenEmbedding = linear(QStringLiteral("model.decoder.embed_tokens"), c.vocabSize, d);

    auto loadAttention = [&](const QString& p, const QString& block, Attention& a) {
        a.normW = vec(p + block + QStringLiteral("_layer_norm.weight"), { d });
        a.normB = vec(p + block + QStringLiteral("_layer_norm.bias"), { d });
        a.q = linear(p + block + QStringLiteral(".q_proj"), d, d);
        a.k = linear(p + block + QStringLiteral(".k_proj"), d, d);
        a.v = linear(p + block + QStringLiteral(".v_proj"), d, d);
        a.o = linear(p + block + QStringLiteral(".out_proj"), d, d);
        a.qB = vec(p + block + QStringLiteral(".q_proj.bias"), { d });
        a.vB = vec(p + block + QStringLiteral(".v_proj.bias"), { d });
        a.oB = vec(p + block + QStringLiteral(".out_proj.bias"), { d });
        a.kvB.assign(size_t(d), 0.0f);
        a.kvB.insert(a.kvB.end(), a.vB.begin(), a.vB.end());
        a.qkvB = a.qB;
        a.qkvB.insert(a.qkvB.end(), a.kvB.begin(), a.kvB.end());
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

    // Every matrix a window multiplies by its 1,500 frames is packed once, side by side on the
    // pool; the mapped pages it came from are then dropped, so that the weights are not held twice.
    const WhisperKernels& e = *m->m_elementwise;
    const bool panelKernel = bestPanelProduct() != portablePanelProduct;
    std::vector<std::function<void()>> packing;
    auto add = [&](Panels& out, std::initializer_list<const Linear*> parts) {
        std::vector<MatrixView> views;
        QStringList names;
        for (const Linear* part : parts) {
            views.push_back(part->view());
            names << part->name() + QStringLiteral(".weight");
        }
        packing.emplace_back([&out, views, names, &e, &w, panelKernel] {
            out = pack(views, e, panelKernel);
            if (panelKernel)
                w.releasePages(names);
        });
    };
    packing.emplace_back([&] {
        m->m_conv1 = pack({ conv1 }, e, panelKernel);
        m->m_conv2 = pack({ conv2 }, e, panelKernel);
        if (panelKernel)
            w.releasePages(
                { QStringLiteral("model.encoder.conv1.weight"), QStringLiteral("model.encoder.conv2.weight") });
    });
    for (auto& layer : m->m_encoder) {
        Layer& l = *layer;
        add(l.qkv, { &l.self.q, &l.self.k, &l.self.v });
        add(l.o, { &l.self.o });
        add(l.up, { &l.fc1 });
        add(l.down, { &l.fc2 });
    }
    for (auto& layer : m->m_decoder)
        add(layer->crossKV, { &layer->cross.k, &layer->cross.v });
    m->m_pool->parallelFor(int(packing.size()), [&](int task, int) { packing[size_t(task)](); });

    const int ffn = std::max(c.encoderFfn, c.decoderFfn);
    if (!panelKernel) // the largest matrix turned to floats at once: q/k/v, feed-forward or convolution
        m->m_floatWeights.resize(size_t(std::max({ 3 * d, c.encoderFfn, 3 * c.melBins })) * d);
    m->m_prepared.resize(KernelSet::preparedSize(std::max(d, ffn)) * 3);
    m->m_panel.resize(Linear::panelFloats(std::max(d, ffn), c.targetPositions, m->m_pool->size()));
    m->m_keyPanels.resize(size_t(std::max(c.encoderHeads, c.decoderHeads)));
    m->m_valuePanels.resize(m->m_keyPanels.size());
    m->m_scores.resize(size_t(m->m_pool->size()) * kQueryBlock * size_t(std::max(c.sourcePositions, c.targetPositions)));
    const int hd = d / c.decoderHeads;
    const size_t runs = size_t(c.decoderHeads) * size_t((c.sourcePositions + kFrameRun - 1) / kFrameRun);
    m->m_audioScores.resize(size_t(c.decoderHeads) * size_t(c.sourcePositions));
    m->m_runs.resize(runs * size_t(hd + 2));
    m->m_workerRows.resize(size_t(m->m_pool->size()) * (KernelSet::preparedSize(std::max(d, ffn)) + size_t(d)));
    m->m_tokenOut.resize(size_t(std::max(d, ffn)));
    m->m_stepRanges.reset(new Counter[size_t(c.decoderLayers * kTokenSteps + 1) * size_t(m->m_pool->size())]);
    m->m_stepsDone.reset(new Counter[size_t(c.decoderLayers * kTokenSteps + 1)]);
    m->m_headsDone.reset(new std::atomic<int>[size_t(2 * c.decoderLayers * c.decoderHeads)]);
    m->m_selfK.resize(size_t(c.decoderLayers) * c.targetPositions * d);
    m->m_selfV.resize(m->m_selfK.size());
    return m;
}

WhisperModel::~WhisperModel() = default;

size_t WhisperModel::mappedBytes() const
{
    return m_weights->mappedBytes();
}

WhisperModel::Panels WhisperModel::pack(const std::vector<MatrixView>& parts, const WhisperKernels& e, bool forKernel)
{
    Panels out;
    out.parts = parts;
    out.packed = forKernel;
    if (!forKernel)
        return out;
    const MatrixView& first = parts.front();
    const int cols = first.cols;
    int rows = 0;
    bool sameHalf = first.dtype == DType::F16 || first.dtype == DType::BF16;
    for (const MatrixView& part : parts) {
        rows += part.rows;
        sameHalf = sameHalf && part.dtype == first.dtype;
    }
    if (sameHalf) {
        std::vector<uint16_t> joint;
        joint.reserve(size_t(rows) * size_t(cols));
        for (const MatrixView& part : parts) {
            const auto* values = static_cast<const uint16_t*>(part.data);
            joint.insert(joint.end(), values, values + size_t(part.rows) * size_t(cols));
        }
        out.half = first.dtype == DType::F16 ? PanelMatrix::fromFloat16(joint.data(), rows, cols)
                                             : PanelMatrix::fromBfloat16(joint.data(), rows, cols);
        return out;
    }
    std::vector<float> joint(size_t(rows) * size_t(cols));
    size_t at = 0;
    for (const MatrixView& part : parts) {
        e.toFloat(part.dtype, part.data, size_t(part.rows) * size_t(cols), joint.data() + at);
        at += size_t(part.rows) * size_t(cols);
    }
    out.full.packOutputRows(joint.data(), size_t(cols), rows, cols);
    out.isFloat = true;
    return out;
}

void WhisperModel::product(const float* x, int count, const Panels& w, float* y, int ldy, bool accumulate,
    const float* bias, bool gelu)
{
    product(x, count, w, y, ldy, accumulate, bias, gelu, [](int, int, int, int) {});
}

template <typename Then>
void WhisperModel::product(const float* x, int count, const Panels& w, float* y, int ldy, bool accumulate,
    const float* bias, bool gelu, Then&& then)
{
    const WhisperKernels& e = *m_elementwise;
    auto finish = [&](int t0, int t1, int c0, int c1) {
        if (gelu) {
            for (int t = t0; t < t1; ++t)
                e.biasGelu(y + size_t(t) * ldy + c0, bias ? bias + c0 : nullptr, c1 - c0);
        } else if (bias) {
            for (int t = t0; t < t1; ++t) {
                float* row = y + size_t(t) * ldy;
                for (int c = c0; c < c1; ++c)
                    row[c] += bias[c];
            }
        }
        then(t0, t1, c0, c1);
    };
    const int k = w.parts.front().cols;
    if (w.packed && w.isFloat) {
        multiply(*m_pool, x, k, count, w.full, y, ldy, accumulate, finish);
        return;
    }
    if (w.packed) {
        multiply(*m_pool, x, k, count, w.half, y, ldy, accumulate, finish);
        return;
    }
    // One pass of the pool turns the rows into floats, once for every input row.
    int n = 0;
    for (const MatrixView& part : w.parts)
        n += part.rows;
    constexpr int kRows = 64;
    float* rows = m_floatWeights.data();
    m_pool->parallelFor((n + kRows - 1) / kRows, [&](int task, int) {
        const int r0 = task * kRows, r1 = std::min(n, r0 + kRows);
        int first = 0;
        for (const MatrixView& part : w.parts) {
            const int from = std::max(r0, first), to = std::min(r1, first + part.rows);
            if (from < to) {
                const size_t size = part.dtype == DType::F32 ? 4 : 2;
                e.toFloat(part.dtype, static_cast<const char*>(part.data) + size_t(from - first) * k * size,
                    size_t(to - from) * k, rows + size_t(from) * k);
            }
            first += part.rows;
        }
    });
    multiply(*m_pool, x, k, count, rows, n, k, y, ldy, accumulate, finish);
}

void WhisperModel::normRows(
    const float* x, int count, const std::vector<float>& w, const std::vector<float>& b, float* out)
{
    inference::normRows(*m_pool, x, count, m_config.width, w.data(), b.data(), out);
}

void WhisperModel::attend(const float* q, int ldq, int queries, const float* k, const float* v, int ldkv, int keys,
    int heads, bool causal, int firstQueryPosition, float* out, float* weightsOut, int alignLayer, int frames,
    const uint16_t* halfKV)
{
    const int d = m_config.width;
    const int hd = d / heads;
    const float scale = 1.0f / std::sqrt(float(hd));
    const int blocks = (queries + kQueryBlock - 1) / kQueryBlock;
    const size_t perWorker = size_t(kQueryBlock) * size_t(std::max(m_config.sourcePositions, m_config.targetPositions));
    const WhisperKernels& e = *m_elementwise;
    // The alignment heads' weights of query i, for word timing: the softmax over the scores of the
    // first `frames` frames only (the audio's), so that the padding after a short window's audio
    // takes no share of them. `row` holds the scaled scores before their softmax.
    auto keepAlignment = [&](const float* row, int i, int h, int seen) {
        if (!weightsOut)
            return;
        for (size_t a = 0; a < m_config.alignmentHeads.size(); ++a) {
            if (m_config.alignmentHeads[a] != std::pair { alignLayer, h })
                continue;
            float* dst = weightsOut + (a * size_t(queries) + size_t(i)) * size_t(frames);
            const int kept = std::min(frames, seen);
            std::copy_n(row, kept, dst);
            e.softmax(dst, kept, frames);
        }
    };
    // Several queries: each head's keys and values packed once for the products of every block,
    // the keys times the scale of the scores (a power of two for heads of 64, so exactly the same).
    const bool packedKV = queries > 1 && !halfKV;
    if (packedKV)
        m_pool->parallelFor(2 * heads, [&](int task, int) {
            const int h = task % heads;
            if (task < heads)
                m_keyPanels[size_t(h)].packOutputRows(k + h * hd, size_t(ldkv), keys, hd, scale);
            else
                m_valuePanels[size_t(h)].packTermRows(v + h * hd, size_t(ldkv), keys, hd);
        });
    const FloatPanelProduct panelProduct = bestFloatPanelProduct();
    m_pool->parallelFor(heads * blocks, [&](int task, int worker) {
        const int h = task / blocks;
        const int q0 = (task % blocks) * kQueryBlock, q1 = std::min(queries, q0 + kQueryBlock);
        float* s = m_scores.data() + size_t(worker) * perWorker;
        // With a causal mask the block sees no key past its last query.
        const int seen = causal ? std::min(keys, firstQueryPosition + q1) : keys;
        if (q1 - q0 == 1) {
            // One query (a token being decoded): dot products and sums of rows, with no packing.
            const float* qh = q + size_t(q0) * ldq + h * hd;
            float* o = out + size_t(q0) * d + h * hd;
            if (halfKV) {
                e.scoresF16(qh, halfKV + size_t(h) * keys * hd, size_t(hd), hd, seen, scale, s);
                keepAlignment(s, q0, h, seen);
                e.softmax(s, seen, seen);
                e.mixF16(s, halfKV + size_t(heads + h) * keys * hd, size_t(hd), hd, seen, o);
                return;
            }
            e.scores(qh, k + h * hd, size_t(ldkv), hd, seen, scale, s);
            keepAlignment(s, q0, h, seen);
            e.softmax(s, seen, seen);
            e.mix(s, v + h * hd, size_t(ldkv), hd, seen, o);
            return;
        }
        // Rows of `keys` scores: the causal mask's hidden keys take weight zero in the product.
        panelProduct(q + size_t(q0) * ldq + h * hd, size_t(ldq), q1 - q0, m_keyPanels[size_t(h)], 0, seen, s,
            size_t(keys), false);
        for (int i = q0; i < q1; ++i) {
            float* row = s + size_t(i - q0) * keys;
            const int visible = causal ? std::min(seen, firstQueryPosition + i + 1) : seen;
            keepAlignment(row, i, h, seen);
            e.softmax(row, visible, keys);
        }
        panelProduct(s, size_t(keys), q1 - q0, m_valuePanels[size_t(h)], 0, hd, out + size_t(q0) * d + h * hd,
            size_t(d), false);
    });
}

void WhisperModel::attendAudio(const float* q, const uint16_t* halfKV, float* out, float* weightsOut, int alignLayer,
    int frames, int query, int queries)
{
    const int d = m_config.width;
    const int heads = m_config.decoderHeads;
    const int hd = d / heads;
    const int keys = m_config.sourcePositions;
    const float scale = 1.0f / std::sqrt(float(hd));
    const int runs = (keys + kFrameRun - 1) / kFrameRun;
    const WhisperKernels& e = *m_elementwise;
    // Per head and run: the scores, then their softmax within the run, whose largest weight is
    // 1 / (the run's sum of exp(score - run maximum)); the run's output is weighted by it.
    auto scoresOf = [&](int h, int r) {
        const int f0 = r * kFrameRun, f1 = std::min(keys, f0 + kFrameRun);
        e.scoresF16(q + size_t(h) * hd, halfKV + (size_t(h) * keys + size_t(f0)) * hd, size_t(hd), hd, f1 - f0, scale,
            m_audioScores.data() + size_t(h) * keys + f0);
    };
    auto mixOf = [&](int h, int r) {
        const int f0 = r * kFrameRun, f1 = std::min(keys, f0 + kFrameRun);
        float* s = m_audioScores.data() + size_t(h) * keys + f0;
        const float largest = *std::max_element(s, s + (f1 - f0));
        const int peak = int(std::max_element(s, s + (f1 - f0)) - s);
        e.softmax(s, f1 - f0, f1 - f0);
        float* run = m_runs.data() + (size_t(h) * runs + size_t(r)) * size_t(hd + 2);
        run[0] = largest;
        run[1] = 1.0f / s[peak];
        e.mixF16(s, halfKV + (size_t(heads + h) * keys + size_t(f0)) * hd, size_t(hd), hd, f1 - f0, run + 2);
    };
    if (weightsOut) {
        // The alignment heads take their own softmax over the raw scores of the audio's frames.
        m_pool->parallelFor(heads * runs, [&](int task, int) { scoresOf(task / runs, task % runs); });
        for (size_t a = 0; a < m_config.alignmentHeads.size(); ++a) {
            const auto [layer, h] = m_config.alignmentHeads[a];
            if (layer != alignLayer)
                continue;
            float* dst = weightsOut + (a * size_t(queries) + size_t(query)) * size_t(frames);
            std::copy_n(m_audioScores.data() + size_t(h) * keys, std::min(frames, keys), dst);
            e.softmax(dst, std::min(frames, keys), frames);
        }
        m_pool->parallelFor(heads * runs, [&](int task, int) { mixOf(task / runs, task % runs); });
    } else {
        m_pool->parallelFor(heads * runs, [&](int task, int) {
            scoresOf(task / runs, task % runs);
            mixOf(task / runs, task % runs);
        });
    }
    for (int h = 0; h < heads; ++h)
        joinRuns(h, out + size_t(h) * hd);
}

void WhisperModel::joinRuns(int h, float* o) const
{
    const int hd = m_config.width / m_config.decoderHeads;
    const int runs = (m_config.sourcePositions + kFrameRun - 1) / kFrameRun;
    // The runs joined: each weighted by its sum of exp(score - overall maximum).
    const float* first = m_runs.data() + size_t(h) * runs * size_t(hd + 2);
    float top = first[0];
    for (int r = 1; r < runs; ++r)
        top = std::max(top, first[size_t(r) * (hd + 2)]);
    std::fill(o, o + hd, 0.0f);
    double total = 0;
    for (int r = 0; r < runs; ++r) {
        const float* run = first + size_t(r) * (hd + 2);
        const float weight = run[1] * std::exp(run[0] - top);
        total += weight;
        for (int i = 0; i < hd; ++i)
            o[i] += weight * run[2 + i];
    }
    const float inverse = float(1.0 / total);
    for (int i = 0; i < hd; ++i)
        o[i] *= inverse;
}

void WhisperModel::decodeToken(float* x, float* logits)
{
    const WhisperConfig& c = m_config;
    const int d = c.width;
    const int heads = c.decoderHeads;
    const int hd = d / heads;
    const int ffn = c.decoderFfn;
    const int keys = c.sourcePositions;
    const int runs = (keys + kFrameRun - 1) / kFrameRun;
    const int position = m_position;
    const float scale = 1.0f / std::sqrt(float(hd));
    const KernelSet& kernels = *m_kernels;
    const WhisperKernels& e = *m_elementwise;
    const size_t cacheStride = size_t(c.targetPositions) * d;
    const int workers = m_pool->size();
    const size_t workerStride = m_workerRows.size() / size_t(workers);
    const size_t perWorkerScores = m_scores.size() / size_t(workers);
    float* q = m_q.data();
    float* a = m_a.data();
    float* hidden = m_ffn.data();
    float* out = m_tokenOut.data();
    const int stepCount = c.decoderLayers * kTokenSteps + 1;
    for (int i = 0; i < stepCount; ++i)
        m_stepsDone[size_t(i)].value.store(0, std::memory_order_relaxed);
    for (int i = 0; i < 2 * c.decoderLayers * heads; ++i)
        m_headsDone[size_t(i)].store(0, std::memory_order_relaxed);
    // Chunks of whole cache lines of output, a few per thread so that a slow one holds up little.
    auto chunkOf = [&](int rows) { return std::max(16, ((rows + workers * 4 - 1) / (workers * 4) + 15) / 16 * 16); };
    // Every step's chunks are dealt out in contiguous ranges, one per thread (each streams its
    // rows in order), before any thread starts; a thread whose range is done takes what is left
    // of the others', so a thread the system holds up delays nobody unless it holds a chunk.
    auto deal = [&](int k, int tasks) {
        for (int w = 0; w < workers; ++w)
            m_stepRanges[size_t(k) * workers + w].value.store(ThreadPool::dealt(tasks, w, workers), std::memory_order_relaxed);
    };
    const int dChunks = (d + chunkOf(d) - 1) / chunkOf(d);
    const int headChunk = hd % 32 == 0 ? 32 : hd;
    const int parts = hd / headChunk, perHead = 3 * parts;
    const int vocab = c.vocabSize, vocabChunk = chunkOf(vocab);
    const int stepTasks[kTokenSteps] = { heads * perHead, dChunks, dChunks, heads * runs, dChunks,
        (ffn + chunkOf(ffn) - 1) / chunkOf(ffn), dChunks };
    for (int l = 0; l < c.decoderLayers; ++l)
        for (int k = 0; k < kTokenSteps; ++k)
            deal(l * kTokenSteps + k, stepTasks[k]);
    deal(stepCount - 1, (vocab + vocabChunk - 1) / vocabChunk);
    // Step `k` of `tasks` chunks: the thread's own range, then the others'. Before its first chunk
    // a thread makes its input with `prepare`: the previous step is complete by then, and the next
    // cannot begin before the chunk is done. Every thread then waits until the step is complete.
    auto step = [&](int k, int tasks, int home, auto&& prepare, auto&& work) {
        int done = 0;
        for (int i = 0; i < workers; ++i) {
            std::atomic<uint64_t>& range = m_stepRanges[size_t(k) * workers + (home + i) % workers].value;
            for (int task; (task = ThreadPool::claim(range)) >= 0;) {
                if (done++ == 0)
                    prepare();
                work(task);
            }
        }
        std::atomic<uint64_t>& finished = m_stepsDone[size_t(k)].value;
        if (done > 0)
            finished.fetch_add(uint64_t(done), std::memory_order_release);
        for (unsigned i = 1; finished.load(std::memory_order_acquire) < uint64_t(tasks); ++i) {
            VELQUIN_PAUSE();
            if (i % 1024 == 0)
                std::this_thread::yield();
        }
    };

    m_pool->parallelFor(workers, [&](int home, int worker) {
        float* prepared = alignedInput(m_workerRows.data() + size_t(worker) * workerStride);
        float* normed = m_workerRows.data() + size_t(worker) * workerStride + workerStride - size_t(d);
        float* scores = m_scores.data() + size_t(worker) * perWorkerScores;
        // This thread's copy of norm(x), prepared for `w`'s kernel.
        auto prepareNormed = [&](const std::vector<float>& nw, const std::vector<float>& nb, const Linear& w) {
            return [&] {
                layerNorm(x, nw.data(), nb.data(), d, normed);
                kernels.prepareInput(w.view(), normed, prepared);
            };
        };
        auto prepareFrom = [&](const float* in, const Linear& w) {
            return [&, in] { kernels.prepareInput(w.view(), in, prepared); };
        };
        // y[r] += W x + bias for the rows of chunk `task`: a product added to the residual stream.
        auto addRows = [&](const Linear& w, const std::vector<float>& bias, float* y) {
            return [&, y](int task) {
                const int r0 = task * chunkOf(w.rows()), r1 = std::min(w.rows(), r0 + chunkOf(w.rows()));
                kernels.matvec(w.view(), prepared, out, r0, r1);
                for (int r = r0; r < r1; ++r) {
                    out[r] += bias[size_t(r)];
                    y[r] += out[r];
                }
            };
        };
        for (int l = 0; l < c.decoderLayers; ++l) {
            const Layer& layer = *m_decoder[size_t(l)];
            const int k0 = l * kTokenSteps;
            std::atomic<int>* headDone = &m_headsDone[size_t(2 * l) * heads];
            std::atomic<int>* audioDone = headDone + heads;
            float* keysOf = &m_selfK[size_t(l) * cacheStride];
            float* valuesOf = &m_selfV[size_t(l) * cacheStride];
            float* newKeys = keysOf + size_t(position) * d;
            float* newValues = valuesOf + size_t(position) * d;

            // q, k and v by heads; whoever completes a head's rows attends with it.
            step(k0 + kSelfQkv, heads * perHead, home, prepareNormed(layer.self.normW, layer.self.normB, layer.self.q),
                [&](int task) {
                    const int h = task / perHead, which = (task % perHead) / parts;
                    const int r0 = h * hd + (task % parts) * headChunk, r1 = r0 + headChunk;
                    const Linear& w = which == 0 ? layer.self.q : which == 1 ? layer.self.k : layer.self.v;
                    float* y = which == 0 ? q : which == 1 ? newKeys : newValues;
                    kernels.matvec(w.view(), prepared, y, r0, r1);
                    if (which != 1) {
                        const std::vector<float>& bias = which == 0 ? layer.self.qB : layer.self.vB;
                        for (int r = r0; r < r1; ++r)
                            y[r] += bias[size_t(r)];
                    }
                    if (headDone[h].fetch_add(1, std::memory_order_acq_rel) != perHead - 1)
                        return;
                    const int seen = position + 1;
                    e.scores(q + h * hd, keysOf + h * hd, size_t(d), hd, seen, scale, scores);
                    e.softmax(scores, seen, seen);
                    e.mix(scores, valuesOf + h * hd, size_t(d), hd, seen, a + h * hd);
                });
            step(k0 + kSelfOut, dChunks, home, prepareFrom(a, layer.self.o), addRows(layer.self.o, layer.self.oB, x));
            step(k0 + kCrossQuery, dChunks, home, prepareNormed(layer.cross.normW, layer.cross.normB, layer.cross.q),
                [&](int task) {
                    const int r0 = task * chunkOf(d), r1 = std::min(d, r0 + chunkOf(d));
                    kernels.matvec(layer.cross.q.view(), prepared, q, r0, r1);
                    for (int r = r0; r < r1; ++r)
                        q[r] += layer.cross.qB[size_t(r)];
                });
            // The audio by heads and runs of frames; whoever completes a head's runs joins them.
            const uint16_t* kv = &m_crossKV[size_t(l) * keys * 2 * d];
            step(k0 + kCrossAudio, heads * runs, home, [] {}, [&](int task) {
                const int h = task / runs, f0 = (task % runs) * kFrameRun, f1 = std::min(keys, f0 + kFrameRun);
                float* s = m_audioScores.data() + size_t(h) * keys + f0;
                e.scoresF16(q + size_t(h) * hd, kv + (size_t(h) * keys + size_t(f0)) * hd, size_t(hd), hd, f1 - f0,
                    scale, s);
                const int peak = int(std::max_element(s, s + (f1 - f0)) - s);
                const float largest = s[peak];
                e.softmax(s, f1 - f0, f1 - f0);
                float* run = m_runs.data() + (size_t(h) * runs + size_t(task % runs)) * size_t(hd + 2);
                run[0] = largest;
                run[1] = 1.0f / s[peak];
                e.mixF16(s, kv + (size_t(heads + h) * keys + size_t(f0)) * hd, size_t(hd), hd, f1 - f0, run + 2);
                if (audioDone[h].fetch_add(1, std::memory_order_acq_rel) == runs - 1)
                    joinRuns(h, a + h * hd);
            });
            step(k0 + kCrossOut, dChunks, home, prepareFrom(a, layer.cross.o), addRows(layer.cross.o, layer.cross.oB, x));
            step(k0 + kUp, stepTasks[kUp], home,
                prepareNormed(layer.mlpNormW, layer.mlpNormB, layer.fc1), [&](int task) {
                    const int r0 = task * chunkOf(ffn), r1 = std::min(ffn, r0 + chunkOf(ffn));
                    kernels.matvec(layer.fc1.view(), prepared, hidden, r0, r1);
                    e.biasGelu(hidden + r0, layer.fc1B.data() + r0, r1 - r0);
                });
            step(k0 + kDown, dChunks, home, prepareFrom(hidden, layer.fc2), addRows(layer.fc2, layer.fc2B, x));
        }
        const int chunk = vocabChunk;
        step(stepCount - 1, (vocab + chunk - 1) / chunk, home,
            prepareNormed(m_decoderNormW, m_decoderNormB, m_tokenEmbedding), [&](int task) {
                const int r0 = task * chunk;
                kernels.matvec(m_tokenEmbedding.view(), prepared, logits, r0, std::min(vocab, r0 + chunk));
            });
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
    const int frames = c.sourcePositions;
    const int ffn = c.encoderFfn;
    m_columns.resize(size_t(kMelFrames) * std::max(c.melBins, d) * 3);
    m_hidden.resize(size_t(std::max(frames, c.targetPositions)) * std::max({ ffn, c.decoderFfn, 2 * d }));
    m_residual.resize(size_t(frames) * d);
    m_normed.resize(m_residual.size());
    m_attended.resize(m_residual.size());
    m_qkv.resize(size_t(frames) * 3 * d);
    float* x = m_residual.data();
    float* h = m_normed.data();

    // Both convolutions as one product each over the unfolded input; GELU (and for the second, the
    // positions) added to each tile as it is made.
    float* first = m_hidden.data(); // [3000][d]
    unfold(*m_pool, kMelFrames, kMelFrames, c.melBins, 1, m_columns.data(),
        [&](int t, int bin) { return mel[size_t(bin) * kMelFrames + t]; });
    product(m_columns.data(), kMelFrames, m_conv1, first, d, false, m_conv1Bias.data(), true);
    unfold(*m_pool, frames, kMelFrames, d, 2, m_columns.data(),
        [&](int t, int channel) { return first[size_t(t) * d + channel]; });
    product(m_columns.data(), frames, m_conv2, x, d, false, m_conv2Bias.data(), true,
        [&](int t0, int t1, int c0, int c1) {
            for (int t = t0; t < t1; ++t) {
                float* row = x + size_t(t) * d;
                const float* pos = m_encoderPositions.data() + size_t(t) * d;
                for (int o = c0; o < c1; ++o)
                    row[o] += pos[o];
            }
        });

    // The out and second feed-forward products add onto the residual stream directly.
    for (const auto& layer : m_encoder) {
        const Attention& self = layer->self;
        normRows(x, frames, self.normW, self.normB, h);
        product(h, frames, layer->qkv, m_qkv.data(), 3 * d, false, self.qkvB.data(), false);
        attend(m_qkv.data(), 3 * d, frames, m_qkv.data() + d, m_qkv.data() + 2 * d, 3 * d, frames, c.encoderHeads, false,
            0, m_attended.data(), nullptr, -1, 0);
        product(m_attended.data(), frames, layer->o, x, d, true, self.oB.data(), false);
        normRows(x, frames, layer->mlpNormW, layer->mlpNormB, h);
        product(h, frames, layer->up, m_hidden.data(), ffn, false, layer->fc1B.data(), true);
        product(m_hidden.data(), frames, layer->down, x, d, true, layer->fc2B.data(), false);
    }
    m_encoded.resize(m_residual.size());
    normRows(x, frames, m_encoderNormW, m_encoderNormB, m_encoded.data());

    // Every decoder layer's keys and values of this window, once, kept in half precision: every
    // token reads all of them, so their size is much of the decoder's time. They are kept by head
    // (see m_crossKV): a head's rows one after another stream from memory, where rows a whole
    // width apart would each wait for a fetch of their own.
    const size_t layerKV = size_t(frames) * 2 * d;
    const int hd = d / c.decoderHeads;
    m_crossKV.resize(size_t(c.decoderLayers) * layerKV);
    for (int l = 0; l < c.decoderLayers; ++l) {
        const Layer& layer = *m_decoder[size_t(l)];
        uint16_t* half = &m_crossKV[size_t(l) * layerKV];
        // Each tile turned to half precision as it is made. A row holds every head's key, then
        // every head's value: 2 x heads parts of hd values, each part's rows kept together.
        product(m_encoded.data(), frames, layer.crossKV, m_qkv.data(), 2 * d, false, layer.cross.kvB.data(), false,
            [&](int t0, int t1, int c0, int c1) {
                for (int t = t0; t < t1; ++t) {
                    const float* row = m_qkv.data() + size_t(t) * 2 * d;
                    for (int col = c0; col < c1;) {
                        const int part = col / hd, end = std::min(c1, (part + 1) * hd);
                        m_kernels->toF16(row + col, half + (size_t(part) * frames + size_t(t)) * hd + (col - part * hd),
                            end - col);
                        col = end;
                    }
                }
            });
    }
    m_haveWindow = true;
    resetSequence();
    return m_encoded;
}

void WhisperModel::resetSequence()
{
    m_position = 0;
}

std::span<const float> WhisperModel::decode(std::span<const int> tokens, std::vector<float>* alignment, int frames)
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

    // Buffers grow to the longest call and stay: a decoded token allocates nothing.
    auto atLeast = [](std::vector<float>& v, size_t size) {
        if (v.size() < size)
            v.resize(size);
        return v.data();
    };
    float* x = atLeast(m_x, size_t(n) * d);
    float* h = atLeast(m_h, size_t(n) * d);
    float* q = atLeast(m_q, size_t(n) * d);
    float* a = atLeast(m_a, size_t(n) * d);
    float* hidden = atLeast(m_ffn, size_t(n) * c.decoderFfn);
    float* logits = atLeast(m_logits, size_t(n) * c.vocabSize);
    for (int i = 0; i < n; ++i) {
        const int token = tokens[size_t(i)];
        if (token < 0 || token >= c.vocabSize)
            throw InferenceError(QStringLiteral("Token %1 is outside the vocabulary of %2").arg(token).arg(c.vocabSize));
        float* row = x + size_t(i) * d;
        m_tokenEmbedding.row(*m_kernels, token, row);
        const float* pos = &m_decoderPositions[size_t(m_position + i) * d];
        for (int j = 0; j < d; ++j)
            row[j] += pos[j];
    }

    // A token, or a window's prompt, without alignment weights: one token at a time, each in
    // one pass of the pool.
    if (n <= kFewQueries && !alignment) {
        for (int i = 0; i < n; ++i) {
            decodeToken(x + size_t(i) * d, logits + size_t(i) * c.vocabSize);
            ++m_position;
        }
        return std::span<const float>(logits, size_t(n) * c.vocabSize);
    }

    const WhisperKernels& e = *m_elementwise;
    const KernelSet& kernels = *m_kernels;
    float* prepared = m_prepared.data();
    auto addBias = [](float* y, const std::vector<float>& bias) {
        for (size_t i = 0; i < bias.size(); ++i)
            y[i] += bias[i];
    };
    // A token or a window's short prompt: matrix-vector products that stream each weight as it is
    // stored, once per token. More (the text again, for word timing): panels of weight rows
    // converted to floats in cache and used for every token, worth their conversion only then.
    auto project = [&](const float* in, const Linear& w, const std::vector<float>* bias, float* y, bool residual) {
        // A product added to the residual stream is made in `h`, free by then.
        float* out = residual ? h : y;
        if (n <= kFewQueries)
            for (int t = 0; t < n; ++t)
                w.matvec(kernels, *m_pool, in + size_t(t) * w.cols(), prepared, out + size_t(t) * w.rows());
        else
            w.matmul(kernels, *m_pool, in, n, out, m_panel.data());
        for (int t = 0; t < n; ++t) {
            float* row = out + size_t(t) * w.rows();
            if (bias)
                addBias(row, *bias);
            if (residual)
                for (int i = 0; i < w.rows(); ++i)
                    y[size_t(t) * w.rows() + i] += row[i];
        }
    };
    const size_t cacheStride = size_t(c.targetPositions) * d;
    const int sourceFrames = c.sourcePositions;
    for (int l = 0; l < c.decoderLayers; ++l) {
        const auto& layer = *m_decoder[size_t(l)];
        float* keys = &m_selfK[size_t(l) * cacheStride];
        float* values = &m_selfV[size_t(l) * cacheStride];
        float* newKeys = keys + size_t(m_position) * d;
        float* newValues = values + size_t(m_position) * d;
        normRows(x, n, layer.self.normW, layer.self.normB, h);
        if (n == 1) {
            Linear::matvecs(kernels, *m_pool, h,
                { { &layer.self.q, q }, { &layer.self.k, newKeys }, { &layer.self.v, newValues } }, prepared);
            addBias(q, layer.self.qB);
            addBias(newValues, layer.self.vB);
        } else {
            project(h, layer.self.q, &layer.self.qB, q, false);
            project(h, layer.self.k, nullptr, newKeys, false);
            project(h, layer.self.v, &layer.self.vB, newValues, false);
        }
        attend(q, d, n, keys, values, d, m_position + n, c.decoderHeads, true, m_position, a, nullptr, -1, 0);
        project(a, layer.self.o, &layer.self.oB, x, true);

        normRows(x, n, layer.cross.normW, layer.cross.normB, h);
        project(h, layer.cross.q, &layer.cross.qB, q, false);
        const uint16_t* kv = &m_crossKV[size_t(l) * sourceFrames * 2 * d];
        if (n <= kFewQueries) {
            // A token or a short prompt: each query against the half-precision keys and values.
            for (int i = 0; i < n; ++i)
                attendAudio(q + size_t(i) * d, kv, a + size_t(i) * d, alignment ? alignment->data() : nullptr, l,
                    frames, i, n);
        } else {
            // Several queries: the products want floats, a frame's keys and values in one row.
            float* wide = m_qkv.data();
            const int hd = d / c.decoderHeads;
            constexpr int kFrames = 50;
            m_pool->parallelFor((sourceFrames + kFrames - 1) / kFrames, [&](int task, int) {
                const int t1 = std::min(sourceFrames, (task + 1) * kFrames);
                for (int t = task * kFrames; t < t1; ++t) {
                    for (int part = 0; part < 2 * c.decoderHeads; ++part)
                        e.toFloat(DType::F16, kv + (size_t(part) * sourceFrames + size_t(t)) * hd, size_t(hd),
                            wide + size_t(t) * 2 * d + size_t(part) * hd);
                }
            });
            attend(q, d, n, wide, wide + d, 2 * d, sourceFrames, c.decoderHeads, false, 0, a,
                alignment ? alignment->data() : nullptr, l, frames);
        }
        project(a, layer.cross.o, &layer.cross.oB, x, true);

        normRows(x, n, layer.mlpNormW, layer.mlpNormB, h);
        project(h, layer.fc1, nullptr, hidden, false);
        for (int t = 0; t < n; ++t)
            e.biasGelu(hidden + size_t(t) * c.decoderFfn, layer.fc1B.data(), c.decoderFfn);
        project(hidden, layer.fc2, &layer.fc2B, x, true);
    }
    normRows(x, n, m_decoderNormW, m_decoderNormB, h);
    project(h, m_tokenEmbedding, nullptr, logits, false);
    m_position += n;
    return std::span<const float>(logits, size_t(n) * c.vocabSize);
}

} // namespace velquin::inference
