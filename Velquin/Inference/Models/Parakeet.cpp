#include "Inference/Models/Parakeet.h"

#include "Inference/Blas.h"
#include "Inference/InferenceError.h"
#include "Inference/Kernels/Kernels.h"
#include "Inference/ModelConfig.h"
#include "Inference/Models/FloatProducts.h"
#include "Inference/Models/FloatWeights.h"
#include "Inference/Models/WhisperKernels.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

namespace velquin::inference {

namespace {

constexpr int kQueryBlock = 64; // attention queries per task
constexpr int kSubsampleBlock = 64; // encoder frames whose subsampling is computed at once
constexpr float kNormEps = 1e-5f;

inline float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}

// Stride-2 convolutions of kernel 3 and padding 1 make ceil(n / 2) outputs of n inputs.
int halved(int n)
{
    return (n - 1) / 2 + 1;
}

void releasePages(const TensorView& t)
{
    releaseMappedPages(t.data, t.bytes);
}

// Adds the seconds from its start to the end of its scope to a stage's total.
class StageClock
{
public:
    explicit StageClock(double& total)
        : m_total(total)
    {
        m_clock.start();
    }
    ~StageClock() { m_total += double(m_clock.nsecsElapsed()) / 1e9; }
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    double& m_total;
    QElapsedTimer m_clock;
};

} // namespace

// A weight matrix of the encoder: rows in the mapping as floats, or a bfloat16 copy of its own.
struct ParakeetModel::Matrix
{
    int rows = 0, cols = 0;
    const float* f32 = nullptr;
    std::vector<float> owned; // when the checkpoint holds half precision and the model keeps floats
    PanelMatrix bf16;
    Linear quantized; // MLX affine codes in the mapping (weights as stored), turned to floats for each product
    bool isQuantized = false;
};

struct ParakeetModel::Layer
{
    std::vector<float> ff1NormW, ff1NormB, ff2NormW, ff2NormB, attNormW, attNormB, convNormW, convNormB, outNormW,
        outNormB;
    Matrix ff1a, ff1b, ff2a, ff2b, q, k, v, o, pos, pw1, pw2;
    std::vector<float> ff1aB, ff1bB, ff2aB, ff2bB, qB, kB, vB, oB, pw1B, pw2B;
    std::vector<float> biasU, biasV; // [heads][head width]
    std::vector<float> depthwise, depthwiseB; // [kernel][width], the batch norm folded in
    int index = 0;
};

ParakeetConfig ParakeetConfig::loadEncoder(const ModelConfig& root)
{
    ParakeetConfig c;
    // Without a preprocessor section the front end is NeMo's default one, which these models share.
    const ModelConfig pre = root.root().contains(QStringLiteral("preprocessor"))
        ? root.section(QStringLiteral("preprocessor"))
        : ModelConfig(QJsonObject(), root.path());
    ParakeetMel::Settings& s = c.frontEnd;
    s.sampleRate = pre.integer(QStringLiteral("sample_rate"), 16000, 16000, 16000);
    s.melBins = pre.integer(QStringLiteral("features"), 1, 512, 128);
    s.fftSize = pre.integer(QStringLiteral("n_fft"), 16, 8192, 512);
    s.windowSize = int(std::lround(pre.number(QStringLiteral("window_size"), 0.025) * s.sampleRate));
    s.hop = int(std::lround(pre.number(QStringLiteral("window_stride"), 0.01) * s.sampleRate));
    s.preemphasis = float(pre.number(QStringLiteral("preemph"), 0.97));
    const QString normalize = pre.root().value(QStringLiteral("normalize")).toString(QStringLiteral("per_feature"));
    const QString window = pre.root().value(QStringLiteral("window")).toString(QStringLiteral("hann"));
    if (normalize != QStringLiteral("per_feature") || window != QStringLiteral("hann")
        || !pre.boolean(QStringLiteral("log"), true) || pre.integer(QStringLiteral("frame_splicing"), 1, 1, 1) != 1)
        pre.fail(QStringLiteral("the preprocessor is not the log-mel front end with per-feature normalisation this "
                                "build runs"));
    if (s.windowSize < 2 || s.windowSize > s.fftSize || s.hop < 1)
        pre.fail(QStringLiteral("the preprocessor's window does not fit its FFT"));
    // NeMo's other keys that change the features: read into the front end, or refused where they
    // ask for something it does not compute.
    const QJsonObject p = pre.root();
    if (pre.number(QStringLiteral("mag_power"), 2.0) != 2.0)
        pre.fail(QStringLiteral("mag_power %1 is not the power spectrum (2.0) this front end computes")
                     .arg(pre.number(QStringLiteral("mag_power"), 2.0)));
    const QString guardType = p.value(QStringLiteral("log_zero_guard_type")).toString(QStringLiteral("add"));
    if (guardType != QStringLiteral("add"))
        pre.fail(QStringLiteral("log_zero_guard_type \"%1\" is not the added guard this front end computes")
                     .arg(guardType));
    // The guard is a number, or NeMo's names for float32's smallest normal number and epsilon.
    const QJsonValue guard = p.value(QStringLiteral("log_zero_guard_value"));
    if (guard.toString() == QStringLiteral("tiny"))
        s.logGuard = std::numeric_limits<float>::min();
    else if (guard.toString() == QStringLiteral("eps"))
        s.logGuard = std::numeric_limits<float>::epsilon();
    else if (!guard.isUndefined() && !guard.isNull()) {
        const double value = guard.toDouble(-1.0);
        if (!guard.isDouble() || !(value > 0.0 && value <= 1.0))
            pre.fail(QStringLiteral("log_zero_guard_value must be a number above 0 and at most 1, \"tiny\" or \"eps\""));
        s.logGuard = float(value);
    }
    // Padding the features to a multiple of pad_to frames serves batches of several recordings;
    // frames past the recording's end would reach its last encoder frames.
    if (pre.integer(QStringLiteral("pad_to"), 0, 1 << 16, 0) != 0)
        pre.fail(QStringLiteral("pad_to %1 pads the features to a multiple of frames, which this front end does not do")
                     .arg(pre.integer(QStringLiteral("pad_to"), 0, 1 << 16, 0)));
    // Dither is noise NeMo adds to the samples only while training: read, and never added here,
    // so that the same recording always gives the same text.
    const double dither = pre.number(QStringLiteral("dither"), 0.0);
    if (!(dither >= 0.0 && dither <= 0.01))
        pre.fail(QStringLiteral("dither must be a number from 0 to 0.01"));
    if (pre.boolean(QStringLiteral("exact_pad"), false))
        pre.fail(QStringLiteral("exact_pad frames the signal otherwise than this front end, which centres each window"));
    if (p.value(QStringLiteral("mel_norm")).toString(QStringLiteral("slaney")) != QStringLiteral("slaney")
        || pre.number(QStringLiteral("lowfreq"), 0.0) != 0.0
        || pre.number(QStringLiteral("highfreq"), s.sampleRate / 2.0) != s.sampleRate / 2.0)
        pre.fail(QStringLiteral("the mel filter bank is not the Slaney one from 0 Hz to half the sample rate this "
                                "front end computes"));

    const ModelConfig enc = root.section(QStringLiteral("encoder"));
    if (enc.integer(QStringLiteral("feat_in"), 1, 512) != s.melBins)
        enc.fail(QStringLiteral("the encoder's feat_in differs from the preprocessor's features"));
    c.width = enc.integer(QStringLiteral("d_model"), 2, 8192);
    c.layers = enc.integer(QStringLiteral("n_layers"), 1, 128);
    c.heads = enc.integer(QStringLiteral("n_heads"), 1, 128);
    c.ffn = c.width * enc.integer(QStringLiteral("ff_expansion_factor"), 1, 16, 4);
    c.subsamplingChannels = enc.integer(QStringLiteral("subsampling_conv_channels"), 1, 4096);
    c.convKernel = enc.integer(QStringLiteral("conv_kernel_size"), 1, 255);
    c.useBias = enc.boolean(QStringLiteral("use_bias"), true);
    c.scaleInput = enc.boolean(QStringLiteral("xscaling"), true);
    const QString subsampling = enc.root().value(QStringLiteral("subsampling")).toString(QStringLiteral("dw_striding"));
    const QString attention
        = enc.root().value(QStringLiteral("self_attention_model")).toString(QStringLiteral("rel_pos"));
    if (subsampling != QStringLiteral("dw_striding")
        || enc.integer(QStringLiteral("subsampling_factor"), 1, 64) != kSubsampling
        || enc.boolean(QStringLiteral("causal_downsampling"), false) || attention != QStringLiteral("rel_pos")
        || c.convKernel % 2 == 0 || c.width % c.heads || c.width % 2)
        enc.fail(QStringLiteral("the encoder is not the FastConformer (8x depthwise-striding subsampling, "
                                "relative-position attention, odd convolution kernel) this build runs"));
    const QString norm = enc.root().value(QStringLiteral("conv_norm_type")).toString(QStringLiteral("batch_norm"));
    if (norm != QStringLiteral("batch_norm"))
        enc.fail(QStringLiteral("conv_norm_type \"%1\" is not one this build runs").arg(norm));
    return c;
}

ParakeetConfig ParakeetConfig::load(const QString& folder)
{
    const ModelConfig root = ModelConfig::load(folder);
    ParakeetConfig c = loadEncoder(root);

    const ModelConfig dec = root.section(QStringLiteral("decoder"));
    c.vocabSize = dec.integer(QStringLiteral("vocab_size"), 1, 1 << 20);
    const ModelConfig pred = dec.section(QStringLiteral("prednet"));
    c.predHidden = pred.integer(QStringLiteral("pred_hidden"), 1, 8192);
    c.predLayers = pred.integer(QStringLiteral("pred_rnn_layers"), 1, 16);
    if (!dec.boolean(QStringLiteral("blank_as_pad"), true))
        dec.fail(QStringLiteral("the decoder does not use the blank as its start symbol"));

    const ModelConfig joint = root.section(QStringLiteral("joint"));
    const ModelConfig jointNet = joint.section(QStringLiteral("jointnet"));
    c.jointHidden = jointNet.integer(QStringLiteral("joint_hidden"), 1, 8192);
    if (jointNet.root().value(QStringLiteral("activation")).toString(QStringLiteral("relu")) != QStringLiteral("relu"))
        joint.fail(QStringLiteral("the joint network's activation is not relu"));
    if (jointNet.integer(QStringLiteral("encoder_hidden"), 1, 8192) != c.width
        || jointNet.integer(QStringLiteral("pred_hidden"), 1, 8192) != c.predHidden)
        joint.fail(QStringLiteral("the joint network's input sizes differ from the encoder and decoder"));
    if (joint.integer(QStringLiteral("num_classes"), 1, 1 << 20) != c.vocabSize)
        joint.fail(QStringLiteral("the joint's num_classes differs from the decoder's vocab_size"));
    const QJsonArray vocabulary = joint.root().value(QStringLiteral("vocabulary")).toArray();
    if (vocabulary.size() != c.vocabSize)
        joint.fail(QStringLiteral("the vocabulary holds %1 tokens, the decoder %2").arg(vocabulary.size()).arg(c.vocabSize));
    for (const auto& token : vocabulary) {
        if (!token.isString())
            joint.fail(QStringLiteral("the vocabulary holds something other than text"));
        c.vocabulary << token.toString();
    }

    const ModelConfig decoding = root.section(QStringLiteral("decoding"));
    if (decoding.root().value(QStringLiteral("model_type")).toString() != QStringLiteral("tdt"))
        decoding.fail(QStringLiteral("the model is not a token-and-duration transducer (decoding.model_type \"tdt\")"));
    // The durations are in the decoding section, or only in the model's defaults in older files.
    QJsonArray durations = decoding.root().value(QStringLiteral("durations")).toArray();
    if (durations.isEmpty())
        durations = root.root()
                        .value(QStringLiteral("model_defaults"))
                        .toObject()
                        .value(QStringLiteral("tdt_durations"))
                        .toArray();
    for (const auto& d : durations) {
        const int v = d.toInt(-1);
        if (v < 0 || v > 64)
            decoding.fail(QStringLiteral("a duration is not a small whole number of frames"));
        c.durations.push_back(v);
    }
    if (c.durations.empty())
        decoding.fail(QStringLiteral("decoding.durations is missing or empty"));
    if (joint.integer(QStringLiteral("num_extra_outputs"), 0, 64, int(c.durations.size())) != int(c.durations.size()))
        joint.fail(QStringLiteral("the joint's extra outputs differ from the number of durations"));
    const QJsonObject greedy = decoding.root().value(QStringLiteral("greedy")).toObject();
    c.maxSymbols = std::clamp(greedy.value(QStringLiteral("max_symbols")).toInt(10), 1, 1000);
    return c;
}

std::vector<ParakeetToken> tdtGreedyDecode(TdtPosition& position, int end, int blank, std::span<const int> durations,
    int maxSymbols, const std::function<TdtStep(int frame)>& joint, const std::function<void(int token)>& emitToken)
{
    std::vector<ParakeetToken> tokens;
    while (position.frame < end) {
        const TdtStep step = joint(position.frame);
        int advance = durations[size_t(step.durationClass)];
        if (step.token != blank) {
            tokens.push_back({ step.token, position.frame, advance, step.confidence });
            emitToken(step.token);
            ++position.symbolsOnFrame;
        } else if (advance == 0) {
            advance = 1; // the blank emits nothing: staying would decide the same again
        }
        if (advance == 0 && position.symbolsOnFrame >= maxSymbols)
            advance = 1;
        if (advance > 0)
            position.symbolsOnFrame = 0;
        position.frame += advance;
    }
    return tokens;
}

std::unique_ptr<ParakeetModel> ParakeetModel::load(const QString& folder)
{
    return load(folder, Options());
}

std::unique_ptr<ParakeetModel> ParakeetModel::load(const QString& folder, Options options)
{
    std::unique_ptr<ParakeetModel> m = loadEncoder(folder, ParakeetConfig::load(folder), options);
    m->loadDecoder(folder);
    return m;
}

std::unique_ptr<ParakeetModel> ParakeetModel::loadEncoder(const QString& folder, ParakeetConfig config, Options options)
{
    std::unique_ptr<ParakeetModel> m(new ParakeetModel);
    m->m_config = std::move(config);
    m->m_options = options;
    m->m_options.chunkFrames = std::max(16, options.chunkFrames);
    m->m_options.contextFrames = std::max(0, options.contextFrames);
    const ParakeetConfig& c = m->m_config;
    m->m_weights = std::make_unique<SafetensorsSet>(folder);
    m->m_pool = std::make_unique<ThreadPool>(options.threads);
    m->m_mel = std::make_unique<ParakeetMel>(c.frontEnd);
    m->m_kernels = &bestKernels();
    m->m_speech = &WhisperKernels::best();
    singleThreadedBlas();
    const SafetensorsSet& w = *m->m_weights;
    const bool toBf16Weights = options.encoderWeights != EncoderWeights::asStored;
    const bool codesToPanels = options.encoderWeights == EncoderWeights::bfloat16;

    auto tensor = [&](const QString& name, const std::vector<int64_t>& shape) -> const TensorView& {
        return checkedFloatTensor(w, folder, name, shape);
    };
    auto vec = [&](const QString& name, const std::vector<int64_t>& shape) { return toFloatVector(tensor(name, shape)); };
    // A bias, or zeros where the encoder is built without them.
    auto bias = [&](const QString& name, int n) {
        return c.useBias ? vec(name, { n }) : std::vector<float>(size_t(n), 0.0f);
    };
    const QuantizationConfig quantization
        = QuantizationConfig::fromConfig(ModelConfig::load(folder).root(), QDir(folder).filePath(QStringLiteral("config.json")));
    auto matrix = [&](Matrix& out, const QString& name, const std::vector<int64_t>& shape, int rows, int cols) {
        out.rows = rows;
        out.cols = cols;
        const QString module = name.chopped(int(qstrlen(".weight")));
        if (shape.size() == 2 && w.find(module + QStringLiteral(".scales"))) {
            out.quantized = Linear::load(w, quantization, module, rows, cols);
            if (!codesToPanels) {
                out.isQuantized = true;
                return;
            }
            // Turned to floats once here rather than for every product; twice the bytes of 8-bit
            // codes.
            out.bf16 = PanelMatrix::fromLinear(out.quantized, *m->m_kernels, *m->m_pool);
            out.quantized.releasePages();
            out.quantized = Linear();
            m->m_ownedBytes += out.bf16.bytes();
            return;
        }
        const TensorView& t = tensor(name, shape);
        if (toBf16Weights) {
            if (t.dtype == DType::BF16)
                out.bf16 = PanelMatrix::fromBfloat16(t.as<uint16_t>(), rows, cols);
            else if (t.dtype == DType::F32)
                out.bf16 = PanelMatrix::fromFloats(t.as<float>(), rows, cols);
            else
                out.bf16 = PanelMatrix::fromFloats(toFloatVector(t).data(), rows, cols);
            m->m_ownedBytes += out.bf16.bytes();
            releasePages(t);
        } else if (t.dtype == DType::F32) {
            out.f32 = t.as<float>();
        } else {
            out.owned = toFloatVector(t);
            out.f32 = out.owned.data();
            m->m_ownedBytes += out.owned.size() * 4;
        }
    };

    const int d = c.width, ch = c.subsamplingChannels, hd = d / c.heads;
    const int freq = halved(halved(halved(c.frontEnd.melBins)));
    const QString pre = QStringLiteral("encoder.pre_encode.");
    // Convolutions are stored channels-last: [out, kernel height (time), kernel width (frequency), in].
    m->m_conv0 = vec(pre + QStringLiteral("conv.0.weight"), { ch, 3, 3, 1 });
    m->m_conv0Bias = vec(pre + QStringLiteral("conv.0.bias"), { ch });
    for (int i = 0; i < 2; ++i) {
        const int dw = 2 + 3 * i, pw = dw + 1;
        m->m_dw[i] = vec(pre + QStringLiteral("conv.%1.weight").arg(dw), { ch, 3, 3, 1 });
        m->m_dwBias[i] = vec(pre + QStringLiteral("conv.%1.bias").arg(dw), { ch });
        m->m_pw[i] = std::make_unique<Matrix>();
        matrix(*m->m_pw[i], pre + QStringLiteral("conv.%1.weight").arg(pw), { ch, 1, 1, ch }, ch, ch);
        m->m_pwBias[i] = vec(pre + QStringLiteral("conv.%1.bias").arg(pw), { ch });
    }
    m->m_out = std::make_unique<Matrix>();
    matrix(*m->m_out, pre + QStringLiteral("out.weight"), { d, int64_t(ch) * freq }, d, ch * freq);
    m->m_outBias = vec(pre + QStringLiteral("out.bias"), { d });

    for (int i = 0; i < c.layers; ++i) {
        const QString p = QStringLiteral("encoder.layers.%1.").arg(i);
        auto l = std::make_unique<Layer>();
        l->index = i;
        auto norm = [&](const QString& n, std::vector<float>& weight, std::vector<float>& b) {
            weight = vec(p + n + QStringLiteral(".weight"), { d });
            b = vec(p + n + QStringLiteral(".bias"), { d });
        };
        norm(QStringLiteral("norm_feed_forward1"), l->ff1NormW, l->ff1NormB);
        norm(QStringLiteral("norm_self_att"), l->attNormW, l->attNormB);
        norm(QStringLiteral("norm_conv"), l->convNormW, l->convNormB);
        norm(QStringLiteral("norm_feed_forward2"), l->ff2NormW, l->ff2NormB);
        norm(QStringLiteral("norm_out"), l->outNormW, l->outNormB);
        auto linear = [&](const QString& n, Matrix& mat, std::vector<float>& b, int rows, int cols) {
            matrix(mat, p + n + QStringLiteral(".weight"), { rows, cols }, rows, cols);
            b = bias(p + n + QStringLiteral(".bias"), rows);
        };
        linear(QStringLiteral("feed_forward1.linear1"), l->ff1a, l->ff1aB, c.ffn, d);
        linear(QStringLiteral("feed_forward1.linear2"), l->ff1b, l->ff1bB, d, c.ffn);
        linear(QStringLiteral("feed_forward2.linear1"), l->ff2a, l->ff2aB, c.ffn, d);
        linear(QStringLiteral("feed_forward2.linear2"), l->ff2b, l->ff2bB, d, c.ffn);
        linear(QStringLiteral("self_attn.linear_q"), l->q, l->qB, d, d);
        linear(QStringLiteral("self_attn.linear_k"), l->k, l->kB, d, d);
        linear(QStringLiteral("self_attn.linear_v"), l->v, l->vB, d, d);
        linear(QStringLiteral("self_attn.linear_out"), l->o, l->oB, d, d);
        matrix(l->pos, p + QStringLiteral("self_attn.linear_pos.weight"), { d, d }, d, d);
        l->biasU = vec(p + QStringLiteral("self_attn.pos_bias_u"), { c.heads, hd });
        l->biasV = vec(p + QStringLiteral("self_attn.pos_bias_v"), { c.heads, hd });
        matrix(l->pw1, p + QStringLiteral("conv.pointwise_conv1.weight"), { 2 * d, 1, d }, 2 * d, d);
        l->pw1B = bias(p + QStringLiteral("conv.pointwise_conv1.bias"), 2 * d);
        l->depthwise = vec(p + QStringLiteral("conv.depthwise_conv.weight"), { d, c.convKernel, 1 });
        l->depthwiseB = bias(p + QStringLiteral("conv.depthwise_conv.bias"), d);
        matrix(l->pw2, p + QStringLiteral("conv.pointwise_conv2.weight"), { d, 1, d }, d, d);
        l->pw2B = bias(p + QStringLiteral("conv.pointwise_conv2.bias"), d);
        const std::vector<float> bnW = vec(p + QStringLiteral("conv.batch_norm.weight"), { d });
        const std::vector<float> bnB = vec(p + QStringLiteral("conv.batch_norm.bias"), { d });
        const std::vector<float> mean = vec(p + QStringLiteral("conv.batch_norm.running_mean"), { d });
        const std::vector<float> var = vec(p + QStringLiteral("conv.batch_norm.running_var"), { d });
        // The batch norm folded into the depthwise convolution, whose weights are kept tap by tap
        // ([kernel][width]) so that each tap runs along the channels.
        const std::vector<float> depthwise = l->depthwise;
        l->depthwise.resize(depthwise.size());
        for (int j = 0; j < d; ++j) {
            if (!(var[size_t(j)] >= 0.0f))
                throw InferenceError(QStringLiteral("%1conv.batch_norm.running_var holds a negative variance").arg(p));
            const float scale = bnW[size_t(j)] / std::sqrt(var[size_t(j)] + kNormEps);
            for (int tap = 0; tap < c.convKernel; ++tap)
                l->depthwise[size_t(tap) * d + size_t(j)] = depthwise[size_t(j) * c.convKernel + size_t(tap)] * scale;
            l->depthwiseB[size_t(j)] = (l->depthwiseB[size_t(j)] - mean[size_t(j)]) * scale + bnB[size_t(j)];
        }
        m->m_layers.push_back(std::move(l));
    }
    m->m_positionTables.resize(size_t(c.layers));
    return m;
}

void ParakeetModel::loadDecoder(const QString& folder)
{
    const ParakeetConfig& c = m_config;
    const SafetensorsSet& w = *m_weights;
    const int d = c.width;
    auto tensor = [&](const QString& name, const std::vector<int64_t>& shape) -> const TensorView& {
        return checkedFloatTensor(w, folder, name, shape);
    };
    auto vec = [&](const QString& name, const std::vector<int64_t>& shape) { return toFloatVector(tensor(name, shape)); };
    ParakeetModel* m = this;

    // The prediction network: an embedding of every token and the blank, stacked LSTM layers
    // (gates in the order input, forget, cell, output; one bias per layer).
    const int ph = c.predHidden;
    m->m_embed = Linear::fromTensor(tensor(QStringLiteral("decoder.prediction.embed.weight"), { c.vocabSize + 1, ph }),
        c.vocabSize + 1, ph);
    // The matrices each decoding step reads, in bfloat16 with the encoder's: half the bytes per step.
    auto stepMatrix = [&](const QString& name, int rows, int cols) {
        const TensorView& t = tensor(name, { rows, cols });
        if (m->m_options.encoderWeights == EncoderWeights::asStored || t.dtype == DType::BF16)
            return Linear::fromTensor(t, rows, cols);
        const std::vector<float> f = toFloatVector(t);
        auto& bits = *m->m_stepWeights.emplace_back(std::make_unique<std::vector<uint16_t>>(f.size()));
        std::transform(f.begin(), f.end(), bits.begin(), floatToBf16);
        TensorView view = t;
        view.dtype = DType::BF16;
        view.data = bits.data();
        view.bytes = bits.size() * 2;
        view.owner.reset();
        m->m_ownedBytes += view.bytes;
        releasePages(t);
        return Linear::fromTensor(view, rows, cols);
    };
    for (int i = 0; i < c.predLayers; ++i) {
        const QString p = QStringLiteral("decoder.prediction.dec_rnn.lstm.%1.").arg(i);
        m->m_wx.push_back(stepMatrix(p + QStringLiteral("Wx"), 4 * ph, ph));
        m->m_wh.push_back(stepMatrix(p + QStringLiteral("Wh"), 4 * ph, ph));
        m->m_lstmBias.push_back(vec(p + QStringLiteral("bias"), { 4 * ph }));
    }
    const int outputs = c.vocabSize + 1 + int(c.durations.size());
    m->m_jointEnc = vec(QStringLiteral("joint.enc.weight"), { c.jointHidden, d });
    m->m_jointEncBias = vec(QStringLiteral("joint.enc.bias"), { c.jointHidden });
    m->m_jointPred = stepMatrix(QStringLiteral("joint.pred.weight"), c.jointHidden, ph);
    m->m_jointPredBias = vec(QStringLiteral("joint.pred.bias"), { c.jointHidden });
    m->m_jointOut = stepMatrix(QStringLiteral("joint.joint_net.2.weight"), outputs, c.jointHidden);
    // Rounding the output layer to bfloat16 can swap two outputs whose logits lie closer than the
    // rounding moves them: those few are decided again from the stored weights (see settleNearTies).
    const TensorView& jointOut = tensor(QStringLiteral("joint.joint_net.2.weight"), { outputs, c.jointHidden });
    if (m->m_jointOut.view().dtype != jointOut.dtype) {
        m->m_jointOutExact = Linear::fromTensor(jointOut, outputs, c.jointHidden);
        const std::vector<float> f = toFloatVector(jointOut);
        m->m_jointOutRowMax.resize(size_t(outputs));
        for (int r = 0; r < outputs; ++r) {
            float largest = 0;
            for (int i = 0; i < c.jointHidden; ++i)
                largest = std::max(largest, std::fabs(f[size_t(r) * c.jointHidden + size_t(i)]));
            m->m_jointOutRowMax[size_t(r)] = largest;
        }
        m->m_exactRow.resize(size_t(c.jointHidden));
        releasePages(jointOut);
    }
    m->m_jointOutBias = vec(QStringLiteral("joint.joint_net.2.bias"), { outputs });

    m->m_prepared.resize(KernelSet::preparedSize(std::max({ ph, c.jointHidden, d })) * 2);
    m->m_gates.resize(size_t(8) * ph);
    m->m_input.resize(size_t(ph));
    m->m_jointHidden.resize(size_t(c.jointHidden) + size_t(c.vocabSize) + 1);
}

ParakeetModel::~ParakeetModel() = default;

size_t ParakeetModel::mappedBytes() const
{
    return m_weights->mappedBytes();
}

size_t ParakeetModel::ownedBytes() const
{
    return m_ownedBytes;
}

std::vector<float> ParakeetModel::features(std::span<const float> samples) const
{
    return m_mel->compute(samples, m_pool.get());
}

int ParakeetModel::encodedLength(int melFrames)
{
    return melFrames <= 0 ? 0 : halved(halved(halved(melFrames)));
}

template <typename Finish>
void ParakeetModel::product(const float* x, int count, const Matrix& w, float* y, int ldy, bool accumulate, Finish&& finish)
{
    if (w.isQuantized) {
        // The codes of each band of rows turned to floats once, then used for every input row.
        m_floatWeights.resize(size_t(w.rows) * size_t(w.cols));
        constexpr int kRows = 64;
        m_pool->parallelFor((w.rows + kRows - 1) / kRows, [&](int task, int) {
            const int r0 = task * kRows, r1 = std::min(w.rows, r0 + kRows);
            m_kernels->rowsToFloat(w.quantized.view(), r0, r1, m_floatWeights.data() + size_t(r0) * size_t(w.cols));
        });
        multiply(*m_pool, x, w.cols, count, m_floatWeights.data(), w.rows, w.cols, y, ldy, accumulate, finish);
    } else if (w.f32) {
        multiply(*m_pool, x, w.cols, count, w.f32, w.rows, w.cols, y, ldy, accumulate, finish);
    } else {
        multiply(*m_pool, x, w.cols, count, w.bf16, y, ldy, accumulate, finish);
    }
}

void ParakeetModel::normRows(
    const float* x, int count, const std::vector<float>& w, const std::vector<float>& b, float* out)
{
    inference::normRows(*m_pool, x, count, m_config.width, w.data(), b.data(), out, kNormEps);
}

void ParakeetModel::subsample(const float* mel, int melFrames, float* out)
{
    const ParakeetConfig& c = m_config;
    const int ch = c.subsamplingChannels, d = c.width;
    const int f0 = c.frontEnd.melBins, f1 = halved(f0), f2 = halved(f1), f3 = halved(f2);
    const int t1 = halved(melFrames), t2 = halved(t1), t3 = halved(t2);
    const float xscale = c.scaleInput ? std::sqrt(float(d)) : 1.0f;

    // A depthwise 3x3 convolution of stride 2 over rows [inFirst, inFirst + inRows) of the stage
    // before (rows outside it are zero) into `rows` output rows from `first` on, then the pointwise
    // product, bias and ReLU; rows outside [0, valid) are zero, as the next stage's padding is.
    auto depthwisePointwise = [&](int stage, const std::vector<float>& in, int inFirst, int inRows, int inFreq,
                                  int first, int rows, int outFreq, int valid, std::vector<float>& outRows) {
        std::vector<float>& dwOut = m_flat;
        dwOut.resize(size_t(rows) * outFreq * ch);
        const float* kw = m_dw[stage].data();
        const float* kb = m_dwBias[stage].data();
        m_pool->parallelFor(rows, [&](int r, int) {
            const int t = first + r;
            float* dst = dwOut.data() + size_t(r) * outFreq * ch;
            if (t < 0 || t >= valid) {
                std::fill_n(dst, size_t(outFreq) * ch, 0.0f);
                return;
            }
            for (int f = 0; f < outFreq; ++f) {
                float* o = dst + size_t(f) * ch;
                for (int k = 0; k < ch; ++k)
                    o[k] = kb[k];
                for (int dt = 0; dt < 3; ++dt) {
                    const int it = 2 * t - 1 + dt - inFirst;
                    if (it < 0 || it >= inRows)
                        continue;
                    for (int df = 0; df < 3; ++df) {
                        const int jf = 2 * f - 1 + df;
                        if (jf < 0 || jf >= inFreq)
                            continue;
                        const float* src = in.data() + (size_t(it) * inFreq + size_t(jf)) * ch;
                        for (int k = 0; k < ch; ++k)
                            o[k] += src[k] * kw[size_t(k) * 9 + size_t(dt * 3 + df)];
                    }
                }
            }
        });
        outRows.resize(size_t(rows) * outFreq * ch);
        const float* pb = m_pwBias[stage].data();
        product(dwOut.data(), rows * outFreq, *m_pw[stage], outRows.data(), ch, false,
            [&](int r0, int r1, int c0, int c1) {
                for (int r = r0; r < r1; ++r) {
                    const int t = first + r / outFreq;
                    float* row = outRows.data() + size_t(r) * ch;
                    for (int k = c0; k < c1; ++k)
                        row[k] = (t < 0 || t >= valid) ? 0.0f : std::max(0.0f, row[k] + pb[k]);
                }
            });
    };

    for (int a = 0; a < t3; a += kSubsampleBlock) {
        const int b = std::min(t3, a + kSubsampleBlock);
        // Rows each stage needs: a stride-2 kernel-3 output t reads inputs 2t - 1 .. 2t + 1.
        const int first2 = 2 * a - 1, rows2 = 2 * (b - a) + 1;
        const int first1 = 2 * first2 - 1, rows1 = 2 * rows2 + 1;
        m_stage1.resize(size_t(rows1) * f1 * ch);
        m_pool->parallelFor(rows1, [&](int r, int) {
            const int t = first1 + r;
            float* dst = m_stage1.data() + size_t(r) * f1 * ch;
            if (t < 0 || t >= t1) {
                std::fill_n(dst, size_t(f1) * ch, 0.0f);
                return;
            }
            for (int f = 0; f < f1; ++f) {
                float* o = dst + size_t(f) * ch;
                for (int k = 0; k < ch; ++k)
                    o[k] = m_conv0Bias[size_t(k)];
                for (int dt = 0; dt < 3; ++dt) {
                    const int it = 2 * t - 1 + dt;
                    if (it < 0 || it >= melFrames)
                        continue;
                    for (int df = 0; df < 3; ++df) {
                        const int jf = 2 * f - 1 + df;
                        if (jf < 0 || jf >= f0)
                            continue;
                        const float v = mel[size_t(it) * f0 + size_t(jf)];
                        for (int k = 0; k < ch; ++k)
                            o[k] += v * m_conv0[size_t(k) * 9 + size_t(dt * 3 + df)];
                    }
                }
                for (int k = 0; k < ch; ++k)
                    o[k] = std::max(0.0f, o[k]);
            }
        });
        depthwisePointwise(0, m_stage1, first1, rows1, f1, first2, rows2, f2, t2, m_stage2);
        depthwisePointwise(1, m_stage2, first2, rows2, f2, a, b - a, f3, t3, m_stage3);
        // Flattened channel by channel ([channel][frequency]) for the linear layer.
        const int rows = b - a;
        m_flat.resize(size_t(rows) * ch * f3);
        for (int r = 0; r < rows; ++r)
            for (int f = 0; f < f3; ++f)
                for (int k = 0; k < ch; ++k)
                    m_flat[(size_t(r) * ch + size_t(k)) * f3 + size_t(f)] = m_stage3[(size_t(r) * f3 + size_t(f)) * ch + size_t(k)];
        float* y = out + size_t(a) * d;
        product(m_flat.data(), rows, *m_out, y, d, false, [&](int r0, int r1, int c0, int c1) {
            for (int r = r0; r < r1; ++r) {
                float* row = y + size_t(r) * d;
                for (int k = c0; k < c1; ++k)
                    row[k] = (row[k] + m_outBias[size_t(k)]) * xscale;
            }
        });
    }
}

void ParakeetModel::attention(const Layer& l, const float* h, int frames, float* x)
{
    const ParakeetConfig& c = m_config;
    const int d = c.width, heads = c.heads, hd = d / heads;
    const size_t n = size_t(frames) * d;
    m_q.resize(n);
    m_k.resize(n);
    m_v.resize(n);
    m_qu.resize(n);
    m_qv.resize(n);
    m_attended.resize(n);
    auto addBias = [](float* y, int ld, const std::vector<float>& b) {
        return [y, ld, &b](int t0, int t1, int c0, int c1) {
            for (int t = t0; t < t1; ++t)
                for (int k = c0; k < c1; ++k)
                    y[size_t(t) * ld + k] += b[size_t(k)];
        };
    };
    const float scale = 1.0f / std::sqrt(float(hd));
    // The queries with each positional bias, scaled here so the scores need no scaling.
    product(h, frames, l.q, m_q.data(), d, false, [&](int t0, int t1, int c0, int c1) {
        for (int t = t0; t < t1; ++t)
            for (int k = c0; k < c1; ++k) {
                const size_t at = size_t(t) * d + size_t(k);
                const float q = m_q[at] + l.qB[size_t(k)];
                m_qu[at] = (q + l.biasU[size_t(k)]) * scale;
                m_qv[at] = (q + l.biasV[size_t(k)]) * scale;
            }
    });
    product(h, frames, l.k, m_k.data(), d, false, addBias(m_k.data(), d, l.kB));
    product(h, frames, l.v, m_v.data(), d, false, addBias(m_v.data(), d, l.vB));
    // The relative positions' embeddings, packed by head: row r is the distance positionFrames - 1
    // - r, from the largest positive distance down to the largest negative one. They depend on
    // the chunk length alone: the table of the longest chunk serves every chunk (a shorter one
    // reads the rows of its distances, from rowOffset on) and is built once per layer.
    const bool fromTable = frames <= m_tableFrames;
    const int positionFrames = fromTable ? m_tableFrames : frames;
    const int distances = 2 * positionFrames - 1, rowOffset = positionFrames - frames;
    std::vector<FloatPanels>& positions = fromTable ? m_positionTables[size_t(l.index)] : m_posPanels;
    if (!fromTable || positions.empty()) {
        m_pos.resize(size_t(distances) * d);
        product(m_sinusoids.data(), distances, l.pos, m_pos.data(), d, false, [](int, int, int, int) {});
        positions.resize(size_t(heads));
        m_pool->parallelFor(heads, [&](int head, int) {
            positions[size_t(head)].packOutputRows(m_pos.data() + size_t(head) * hd, d, distances, hd);
        });
    }

    // Each head's keys and values packed once for all its query blocks.
    m_keyPanels.resize(size_t(heads));
    m_valuePanels.resize(size_t(heads));
    m_pool->parallelFor(2 * heads, [&](int task, int) {
        const int head = task / 2;
        const size_t column = size_t(head) * hd;
        if (task % 2 == 0)
            m_keyPanels[size_t(head)].packOutputRows(m_k.data() + column, d, frames, hd);
        else
            m_valuePanels[size_t(head)].packTermRows(m_v.data() + column, d, frames, hd);
    });

    static const FloatPanelProduct panelProduct = bestFloatPanelProduct();
    const int blocks = (frames + kQueryBlock - 1) / kQueryBlock;
    const size_t perWorker = size_t(kQueryBlock) * (size_t(frames) + size_t(distances));
    m_scores.resize(perWorker * size_t(m_pool->size()));
    m_pool->parallelFor(heads * blocks, [&](int task, int worker) {
        const int head = task / blocks;
        const int i0 = (task % blocks) * kQueryBlock, i1 = std::min(frames, i0 + kQueryBlock);
        const int queries = i1 - i0;
        const size_t column = size_t(head) * hd;
        float* ac = m_scores.data() + perWorker * size_t(worker);
        float* bd = ac + size_t(kQueryBlock) * frames;
        panelProduct(m_qu.data() + size_t(i0) * d + column, d, queries, m_keyPanels[size_t(head)], 0, frames, ac,
            frames, false);
        // Query i and key j see distance i - j, row rowOffset + frames - 1 - i + j: the block's
        // queries read rows from rowOffset + frames - i1 to rowOffset + 2 frames - 2 - i0 (from a
        // panel's start on).
        const int firstRow = rowOffset + frames - i1, lastRow = rowOffset + 2 * frames - 1 - i0;
        panelProduct(m_qv.data() + size_t(i0) * d + column, d, queries, positions[size_t(head)],
            firstRow / FloatPanels::kPanel * FloatPanels::kPanel, lastRow, bd, distances, false);
        for (int qi = 0; qi < queries; ++qi) {
            const int i = i0 + qi;
            float* row = ac + size_t(qi) * frames;
            const float* shifted = bd + size_t(qi) * distances + (rowOffset + frames - 1 - i);
            for (int j = 0; j < frames; ++j)
                row[j] += shifted[j];
            m_speech->softmax(row, frames, frames);
        }
        panelProduct(ac, frames, queries, m_valuePanels[size_t(head)], 0, hd, m_attended.data() + size_t(i0) * d + column,
            d, false);
    });
    product(m_attended.data(), frames, l.o, x, d, true, addBias(x, d, l.oB));
}

void ParakeetModel::conformerLayer(const Layer& l, float* x, int frames)
{
    const ParakeetConfig& c = m_config;
    const int d = c.width;
    m_h.resize(size_t(frames) * d);
    m_hidden.resize(size_t(frames) * std::max(c.ffn, 2 * d));
    float* h = m_h.data();
    float* hidden = m_hidden.data();

    // Half a feed-forward block: x += 0.5 * W2 silu(W1 LN(x) + b1) + 0.5 * b2.
    auto feedForward = [&](const std::vector<float>& nw, const std::vector<float>& nb, const Matrix& w1,
                           const std::vector<float>& b1, const Matrix& w2, const std::vector<float>& b2) {
        normRows(x, frames, nw, nb, h);
        product(h, frames, w1, hidden, c.ffn, false, [&](int t0, int t1, int c0, int c1) {
            for (int t = t0; t < t1; ++t)
                m_speech->biasSilu(hidden + size_t(t) * c.ffn + c0, b1.data() + c0, c1 - c0);
        });
        float* y = m_attended.data();
        m_attended.resize(size_t(frames) * d);
        y = m_attended.data();
        product(hidden, frames, w2, y, d, false, [&](int t0, int t1, int c0, int c1) {
            for (int t = t0; t < t1; ++t)
                for (int k = c0; k < c1; ++k)
                    x[size_t(t) * d + k] += 0.5f * (y[size_t(t) * d + k] + b2[size_t(k)]);
        });
    };

    {
        StageClock clock(m_timings.feedForward);
        feedForward(l.ff1NormW, l.ff1NormB, l.ff1a, l.ff1aB, l.ff1b, l.ff1bB);
    }
    {
        StageClock clock(m_timings.attention);
        normRows(x, frames, l.attNormW, l.attNormB, h);
        attention(l, h, frames, x);
    }
    {
        StageClock clock(m_timings.convolution);
        convolution(l, x, frames);
    }
    {
        StageClock clock(m_timings.feedForward);
        feedForward(l.ff2NormW, l.ff2NormB, l.ff2a, l.ff2aB, l.ff2b, l.ff2bB);
    }
    StageClock clock(m_timings.norms);
    normRows(x, frames, l.outNormW, l.outNormB, x);
}

// The convolution module: pointwise to 2 x width, GLU, depthwise over time, batch norm, SiLU,
// pointwise back, added to x.
void ParakeetModel::convolution(const Layer& l, float* x, int frames)
{
    const ParakeetConfig& c = m_config;
    const int d = c.width;
    float* h = m_h.data();
    float* hidden = m_hidden.data();
    normRows(x, frames, l.convNormW, l.convNormB, h);
    product(h, frames, l.pw1, hidden, 2 * d, false, [&](int t0, int t1, int c0, int c1) {
        for (int t = t0; t < t1; ++t)
            for (int k = c0; k < c1; ++k)
                hidden[size_t(t) * 2 * d + k] += l.pw1B[size_t(k)];
    });
    m_q.resize(size_t(frames) * d);
    float* glu = m_q.data();
    const int kernel = c.convKernel, half = kernel / 2;
    constexpr int kFramesPerTask = 16;
    const int tasks = (frames + kFramesPerTask - 1) / kFramesPerTask;
    m_pool->parallelFor(tasks, [&](int task, int) {
        const int t1 = std::min(frames, (task + 1) * kFramesPerTask);
        for (int t = task * kFramesPerTask; t < t1; ++t)
            m_speech->glu(hidden + size_t(t) * 2 * d, hidden + size_t(t) * 2 * d + d, d, glu + size_t(t) * d);
    });
    m_pool->parallelFor(tasks, [&](int task, int) {
        const int t1 = std::min(frames, (task + 1) * kFramesPerTask);
        for (int t = task * kFramesPerTask; t < t1; ++t) {
            float* o = h + size_t(t) * d;
            std::copy_n(l.depthwiseB.data(), d, o);
            for (int tap = std::max(0, half - t); tap < kernel && t - half + tap < frames; ++tap) {
                const float* w = l.depthwise.data() + size_t(tap) * d;
                const float* in = glu + size_t(t - half + tap) * d;
                for (int k = 0; k < d; ++k)
                    o[k] += w[k] * in[k];
            }
            m_speech->biasSilu(o, nullptr, d);
        }
    });
    product(h, frames, l.pw2, x, d, true, [&](int t0, int t1, int c0, int c1) {
        for (int t = t0; t < t1; ++t)
            for (int k = c0; k < c1; ++k)
                x[size_t(t) * d + k] += l.pw2B[size_t(k)];
    });
}

std::vector<float> ParakeetModel::encode(const float* mel, int melFrames)
{
    const ParakeetConfig& c = m_config;
    const int frames = encodedLength(melFrames);
    const int d = c.width;
    std::vector<float> x(size_t(frames) * d);
    if (frames == 0)
        return x;
    {
        StageClock clock(m_timings.subsampling);
        subsample(mel, melFrames, x.data());
    }

    // Sinusoids of the distances frames - 1 down to -(frames - 1), or of the longest chunk's
    // distances while the position tables are still to be built: kept until the length changes.
    const int positionFrames = frames <= m_tableFrames ? m_tableFrames : frames;
    if (m_sinusoidFrames != positionFrames && !(frames <= m_tableFrames && m_tablesBuilt)) {
        const int distances = 2 * positionFrames - 1;
        m_sinusoids.resize(size_t(distances) * d);
        m_pool->parallelFor(distances, [&](int r, int) {
            const double distance = positionFrames - 1 - r;
            float* row = m_sinusoids.data() + size_t(r) * d;
            for (int i = 0; i < d / 2; ++i) {
                const double angle = distance * std::exp(-(2.0 * i) * std::log(10000.0) / d);
                row[2 * i] = float(std::sin(angle));
                row[2 * i + 1] = float(std::cos(angle));
            }
        });
        m_sinusoidFrames = positionFrames;
    }
    for (const auto& layer : m_layers)
        conformerLayer(*layer, x.data(), frames);
    if (frames <= m_tableFrames)
        m_tablesBuilt = true;
    return x;
}

void ParakeetModel::projectEncoder(const float* encoded, int frames, float* out)
{
    const int j = m_config.jointHidden;
    multiply(*m_pool, encoded, m_config.width, frames, m_jointEnc.data(), j, m_config.width, out, j, false,
        [&](int t0, int t1, int c0, int c1) {
            for (int t = t0; t < t1; ++t)
                for (int k = c0; k < c1; ++k)
                    out[size_t(t) * j + k] += m_jointEncBias[size_t(k)];
        });
}

ParakeetModel::DecoderState ParakeetModel::initialState()
{
    const ParakeetConfig& c = m_config;
    DecoderState s;
    s.hidden.assign(size_t(c.predLayers) * c.predHidden, 0.0f);
    s.cell.assign(s.hidden.size(), 0.0f);
    s.output.assign(size_t(c.predHidden), 0.0f);
    s.projected.assign(size_t(c.jointHidden), 0.0f);
    predict(c.blank(), s);
    return s;
}

void ParakeetModel::predict(int token, DecoderState& s)
{
    const ParakeetConfig& c = m_config;
    const int ph = c.predHidden;
    if (token < 0 || token > c.vocabSize)
        throw InferenceError(QStringLiteral("Token %1 is outside the vocabulary of %2").arg(token).arg(c.vocabSize));
    float* input = m_input.data();
    m_embed.row(*m_kernels, token, input);
    float* gx = m_gates.data();
    float* gh = gx + size_t(4) * ph;
    for (int layer = 0; layer < c.predLayers; ++layer) {
        float* hState = s.hidden.data() + size_t(layer) * ph;
        float* cState = s.cell.data() + size_t(layer) * ph;
        Linear::matvecs(*m_kernels, *m_pool, input, { { &m_wx[size_t(layer)], gx } }, m_prepared.data());
        Linear::matvecs(*m_kernels, *m_pool, hState, { { &m_wh[size_t(layer)], gh } }, m_prepared.data());
        const float* b = m_lstmBias[size_t(layer)].data();
        for (int i = 0; i < ph; ++i) {
            const float ig = sigmoid(gx[i] + gh[i] + b[i]);
            const float fg = sigmoid(gx[ph + i] + gh[ph + i] + b[ph + i]);
            const float cg = std::tanh(gx[2 * ph + i] + gh[2 * ph + i] + b[2 * ph + i]);
            const float og = sigmoid(gx[3 * ph + i] + gh[3 * ph + i] + b[3 * ph + i]);
            cState[i] = fg * cState[i] + ig * cg;
            hState[i] = og * std::tanh(cState[i]);
        }
        std::copy_n(hState, ph, input);
    }
    std::copy_n(input, ph, s.output.data());
    m_jointPred.matvec(*m_kernels, *m_pool, s.output.data(), m_prepared.data(), s.projected.data());
    for (int i = 0; i < c.jointHidden; ++i)
        s.projected[size_t(i)] += m_jointPredBias[size_t(i)];
}

TdtStep ParakeetModel::jointStep(const float* projectedFrame, const DecoderState& s, float* logits)
{
    const ParakeetConfig& c = m_config;
    float* hidden = m_jointHidden.data();
    for (int i = 0; i < c.jointHidden; ++i)
        hidden[i] = std::max(0.0f, projectedFrame[i] + s.projected[size_t(i)]);
    m_jointOut.matvec(*m_kernels, *m_pool, hidden, m_prepared.data(), logits);
    const int outputs = c.vocabSize + 1 + int(c.durations.size());
    for (int i = 0; i < outputs; ++i)
        logits[i] += m_jointOutBias[size_t(i)];
    const int tokens = c.vocabSize + 1;
    if (!m_jointOutRowMax.empty()) {
        settleNearTies(hidden, logits, 0, tokens);
        settleNearTies(hidden, logits, tokens, outputs);
    }
    const int best = int(std::max_element(logits, logits + tokens) - logits);
    const int duration = int(std::max_element(logits + tokens, logits + outputs) - (logits + tokens));
    // The token's probability: a softmax over the tokens and the blank, on a copy.
    float* probabilities = m_jointHidden.data() + c.jointHidden;
    std::copy_n(logits, tokens, probabilities);
    m_speech->softmax(probabilities, tokens, tokens);
    return { best, duration, probabilities[best] };
}

void ParakeetModel::settleNearTies(const float* hidden, float* logits, int from, int to)
{
    // A bfloat16 weight lies within 2^-8 of the stored one (relative), so with hidden units of
    // zero or more each logit of row r moves by at most 2^-8 * max|w_r| * sum(hidden), plus the
    // float rounding of both sums (at most jointHidden * 2^-23 of the same). Outputs within those
    // bounds of the best are computed again from the stored weights; the rest cannot win.
    const int n = m_config.jointHidden;
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += hidden[i];
    const float reach = float((1.0 / 256.0 + n * 0x1p-23) * sum);
    const int best = int(std::max_element(logits + from, logits + to) - logits);
    const float floor = logits[best] - reach * m_jointOutRowMax[size_t(best)];
    auto recompute = [&](int r) {
        m_jointOutExact.row(*m_kernels, r, m_exactRow.data());
        double dot = 0;
        for (int i = 0; i < n; ++i)
            dot += double(m_exactRow[size_t(i)]) * double(hidden[i]);
        logits[r] = float(dot) + m_jointOutBias[size_t(r)];
    };
    bool contested = false;
    for (int r = from; r < to; ++r) {
        if (r != best && logits[r] + reach * m_jointOutRowMax[size_t(r)] >= floor) {
            recompute(r);
            contested = true;
        }
    }
    if (contested)
        recompute(best);
}

std::vector<float> ParakeetModel::jointLogits(const float* encoderFrame, const DecoderState& state)
{
    const ParakeetConfig& c = m_config;
    std::vector<float> projected(size_t(c.jointHidden));
    projectEncoder(encoderFrame, 1, projected.data());
    std::vector<float> logits(size_t(c.vocabSize + 1 + int(c.durations.size())));
    jointStep(projected.data(), state, logits.data());
    return logits;
}

std::vector<ParakeetToken> ParakeetModel::recognize(
    std::span<const float> samples, const std::function<void(double)>& progress, std::stop_token stop)
{
    const ParakeetConfig& c = m_config;
    m_timings = {};
    std::vector<ParakeetToken> tokens;
    if (samples.empty())
        return tokens;
    QElapsedTimer clock;
    clock.start();
    auto lap = [&clock] {
        const double seconds = clock.nsecsElapsed() / 1e9;
        clock.restart();
        return seconds;
    };
    const std::vector<float> mel = features(samples);
    m_timings.features = lap();
    const int melFrames = int(mel.size() / size_t(c.frontEnd.melBins));
    const int total = encodedLength(melFrames);
    const int chunk = m_options.chunkFrames, context = m_options.contextFrames;
    // Every chunk's positions come from tables of the longest chunk, dropped when the recording
    // is done.
    m_tableFrames = std::min(total, chunk + 2 * context);
    struct DropTables
    {
        ParakeetModel& model;
        ~DropTables()
        {
            model.m_tableFrames = 0;
            model.m_tablesBuilt = false;
            for (auto& table : model.m_positionTables)
                std::vector<FloatPanels>().swap(table);
        }
    } dropTables { *this };
    DecoderState state = initialState();
    TdtPosition position;
    std::vector<float> projected, logits(size_t(c.vocabSize + 1 + int(c.durations.size())));
    for (int start = 0; start < total; start += chunk) {
        if (stop.stop_requested())
            return tokens;
        // The chunk with its context on each side, encoded as one sequence; only its own frames
        // are kept. Encoder frame f covers feature frames from 8f on.
        const int end = std::min(total, start + chunk);
        const int from = std::max(0, start - context), to = std::min(total, end + context);
        const int melFirst = from * ParakeetConfig::kSubsampling;
        const int melCount = std::min(melFrames, to * ParakeetConfig::kSubsampling) - melFirst;
        const std::vector<float> encoded = encode(mel.data() + size_t(melFirst) * c.frontEnd.melBins, melCount);
        const int kept = end - start;
        projected.resize(size_t(kept) * c.jointHidden);
        projectEncoder(encoded.data() + size_t(start - from) * c.width, kept, projected.data());
        m_timings.encoder += lap();

        const std::vector<ParakeetToken> found = tdtGreedyDecode(position, end, c.blank(), c.durations, c.maxSymbols,
            [&](int frame) {
                ++m_timings.steps;
                return jointStep(projected.data() + size_t(frame - start) * c.jointHidden, state, logits.data());
            },
            [&](int token) { predict(token, state); });
        tokens.insert(tokens.end(), found.begin(), found.end());
        m_timings.decoder += lap();
        if (progress)
            progress(double(end) / double(total));
    }
    return tokens;
}

QString ParakeetModel::text(std::span<const ParakeetToken> tokens) const
{
    QString out;
    for (const ParakeetToken& t : tokens)
        if (t.id >= 0 && t.id < m_config.vocabSize)
            out += m_config.vocabulary[t.id];
    out.replace(QChar(0x2581), QLatin1Char(' '));
    return out.trimmed();
}

} // namespace velquin::inference
