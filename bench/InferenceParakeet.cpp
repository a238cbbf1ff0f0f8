// Parakeet TDT 0.6B v3 at full size with random F32 weights in the real checkpoint layout (24
// FastConformer layers of width 1024, 8,192 tokens, a two-layer LSTM of 640), written once into the
// working folder. Measures the log-mel front end, one minute through the encoder, and the whole
// recogniser over one hour of speech-like audio at 8 and 4 threads: encoder time per minute of
// audio, decoding time, total and peak resident memory, with the encoder's weights in bfloat16 as
// the application loads them.
//
// Random weights decide nothing like speech. The joint is arranged so that one of its hidden units
// follows one encoder feature alone and only the blank reads it: where that feature is below about
// 0.7 (most frames) the blank wins, elsewhere a token does, which gives a mix of blanks and tokens
// near the one real speech gives; durations are mostly one or two frames. The benchmark reports
// the steps and tokens it decoded.
//
// Run one thread count per process so that each peak memory figure is its own:
//   bench_InferenceParakeet --benchmark_filter='ParakeetHour/8'
// Five minutes, with the encoder's time per stage, is the quick round:
//   bench_InferenceParakeet --benchmark_filter='FiveMinutes/8'

#include "Inference/Models/PanelMatrix.h"
#include "Inference/Models/Parakeet.h"
#include "Inference/Tensor.h"
#include "Inference/ThreadPool.h"

#include "SpeechBench.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>

using namespace velquin::inference;
using velquin::bench::peakRssMB;
using velquin::bench::speechLikeHour;

namespace {

constexpr int kWidth = 1024, kLayers = 24, kHeads = 8, kFfn = 4096, kChannels = 256, kKernel = 9, kMels = 128;
constexpr int kVocab = 8192, kPred = 640, kJoint = 640, kDurations = 5;

QString folder()
{
    return QDir::current().filePath(QStringLiteral("parakeet-tdt-0.6b-v3-bench"));
}

struct Tensor
{
    QString name;
    std::vector<int64_t> shape;
    enum Kind { weight, zero, one, blankBias } kind = weight;
    int64_t elements() const
    {
        int64_t n = 1;
        for (int64_t d : shape)
            n *= d;
        return n;
    }
};

std::vector<Tensor> tensors()
{
    std::vector<Tensor> t;
    const QString pre = QStringLiteral("encoder.pre_encode.");
    t.push_back({ pre + "conv.0.weight", { kChannels, 3, 3, 1 } });
    t.push_back({ pre + "conv.0.bias", { kChannels }, Tensor::zero });
    for (int i : { 2, 5 }) {
        t.push_back({ pre + QStringLiteral("conv.%1.weight").arg(i), { kChannels, 3, 3, 1 } });
        t.push_back({ pre + QStringLiteral("conv.%1.bias").arg(i), { kChannels }, Tensor::zero });
        t.push_back({ pre + QStringLiteral("conv.%1.weight").arg(i + 1), { kChannels, 1, 1, kChannels } });
        t.push_back({ pre + QStringLiteral("conv.%1.bias").arg(i + 1), { kChannels }, Tensor::zero });
    }
    t.push_back({ pre + "out.weight", { kWidth, kChannels * kMels / 8 } });
    t.push_back({ pre + "out.bias", { kWidth }, Tensor::zero });
    for (int l = 0; l < kLayers; ++l) {
        const QString p = QStringLiteral("encoder.layers.%1.").arg(l);
        for (const char* n : { "norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out" }) {
            t.push_back({ p + n + ".weight", { kWidth }, Tensor::one });
            t.push_back({ p + n + ".bias", { kWidth }, Tensor::zero });
        }
        for (const char* ff : { "feed_forward1", "feed_forward2" }) {
            t.push_back({ p + ff + ".linear1.weight", { kFfn, kWidth } });
            t.push_back({ p + ff + ".linear2.weight", { kWidth, kFfn } });
        }
        for (const char* n : { "linear_q", "linear_k", "linear_v", "linear_out", "linear_pos" })
            t.push_back({ p + "self_attn." + n + ".weight", { kWidth, kWidth } });
        t.push_back({ p + "self_attn.pos_bias_u", { kHeads, kWidth / kHeads }, Tensor::zero });
        t.push_back({ p + "self_attn.pos_bias_v", { kHeads, kWidth / kHeads }, Tensor::zero });
        t.push_back({ p + "conv.pointwise_conv1.weight", { 2 * kWidth, 1, kWidth } });
        t.push_back({ p + "conv.depthwise_conv.weight", { kWidth, kKernel, 1 } });
        t.push_back({ p + "conv.batch_norm.weight", { kWidth }, Tensor::one });
        t.push_back({ p + "conv.batch_norm.bias", { kWidth }, Tensor::zero });
        t.push_back({ p + "conv.batch_norm.running_mean", { kWidth }, Tensor::zero });
        t.push_back({ p + "conv.batch_norm.running_var", { kWidth }, Tensor::one });
        t.push_back({ p + "conv.pointwise_conv2.weight", { kWidth, 1, kWidth } });
    }
    t.push_back({ "decoder.prediction.embed.weight", { kVocab + 1, kPred } });
    for (int l = 0; l < 2; ++l) {
        const QString p = QStringLiteral("decoder.prediction.dec_rnn.lstm.%1.").arg(l);
        t.push_back({ p + "Wx", { 4 * kPred, kPred } });
        t.push_back({ p + "Wh", { 4 * kPred, kPred } });
        t.push_back({ p + "bias", { 4 * kPred }, Tensor::zero });
    }
    t.push_back({ "joint.enc.weight", { kJoint, kWidth } });
    t.push_back({ "joint.enc.bias", { kJoint }, Tensor::zero });
    t.push_back({ "joint.pred.weight", { kJoint, kPred } });
    t.push_back({ "joint.pred.bias", { kJoint }, Tensor::zero });
    t.push_back({ "joint.joint_net.2.weight", { kVocab + 1 + kDurations, kJoint } });
    t.push_back({ "joint.joint_net.2.bias", { kVocab + 1 + kDurations }, Tensor::blankBias });
    return t;
}

void ensureModel()
{
    if (QFile::exists(folder() + QStringLiteral("/config.json")))
        return;
    QDir().mkpath(folder());
    const std::vector<Tensor> list = tensors();
    QJsonObject header;
    qint64 offset = 0;
    for (const Tensor& t : list) {
        QJsonArray dims;
        for (int64_t d : t.shape)
            dims.append(qint64(d));
        header[t.name] = QJsonObject { { "dtype", "F32" }, { "shape", dims },
            { "data_offsets", QJsonArray { offset, offset + t.elements() * 4 } } };
        offset += t.elements() * 4;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (text.size() % 8)
        text.append(' ');
    QFile out(folder() + QStringLiteral("/model.safetensors"));
    if (!out.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(out.fileName()));
    const quint64 length = quint64(text.size());
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text);
    uint64_t s = 0x9E3779B97F4A7C15ull;
    auto uniform = [&s] { // in [-1, 1)
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return float(int64_t(s >> 11) - (int64_t(1) << 52)) / float(int64_t(1) << 52);
    };
    for (const Tensor& t : list) {
        std::vector<float> values(size_t(t.elements()), 0.0f);
        const int64_t fanIn = t.shape.size() > 1 ? t.elements() / t.shape[0] : 1;
        const float scale = t.name.startsWith(QStringLiteral("joint.joint_net")) ? 0.02f : std::sqrt(3.0f / float(fanIn));
        const int64_t cols = t.shape.size() > 1 ? t.shape.back() : 1;
        for (size_t i = 0; i < values.size(); ++i) {
            const int64_t row = int64_t(i) / cols, col = int64_t(i) % cols;
            if (t.name == QStringLiteral("joint.enc.weight") && row == 0) {
                values[i] = col == 0 ? 1.0f : 0.0f; // hidden unit 0 = relu(encoder feature 0)
                continue;
            }
            if (t.name == QStringLiteral("joint.pred.weight") && row == 0)
                continue;
            if (t.name == QStringLiteral("joint.joint_net.2.weight") && col == 0) {
                values[i] = row == kVocab ? -4.0f : 0.0f;
                continue;
            }
            switch (t.kind) {
            case Tensor::weight:
                values[i] = scale * uniform();
                break;
            case Tensor::one:
                values[i] = 1.0f;
                break;
            case Tensor::zero:
                break;
            case Tensor::blankBias:
                // The blank's bias (see above); durations mostly of one or two frames.
                static const float durationBias[kDurations] = { -1.0f, 0.6f, 0.4f, -0.3f, -0.6f };
                values[i] = i == size_t(kVocab) ? 3.0f : i > size_t(kVocab) ? durationBias[i - kVocab - 1] : 0.0f;
                break;
            }
        }
        out.write(reinterpret_cast<const char*>(values.data()), qint64(values.size() * 4));
    }
    out.close();

    QJsonArray vocabulary;
    for (int id = 0; id < kVocab; ++id) {
        QString piece = id % 3 == 0 ? QString(QChar(0x2581)) : QString();
        for (int v = id + 1; v > 0; v /= 26)
            piece += QChar('a' + v % 26);
        vocabulary.append(piece);
    }
    const QJsonObject config {
        { "preprocessor", QJsonObject { { "sample_rate", 16000 }, { "normalize", "per_feature" }, { "window_size", 0.025 },
                              { "window_stride", 0.01 }, { "window", "hann" }, { "features", kMels }, { "n_fft", 512 },
                              { "log", true }, { "frame_splicing", 1 }, { "dither", 1e-05 } } },
        { "encoder", QJsonObject { { "feat_in", kMels }, { "n_layers", kLayers }, { "d_model", kWidth },
                         { "subsampling", "dw_striding" }, { "subsampling_factor", 8 },
                         { "subsampling_conv_channels", kChannels }, { "causal_downsampling", false },
                         { "ff_expansion_factor", 4 }, { "self_attention_model", "rel_pos" }, { "n_heads", kHeads },
                         { "xscaling", false }, { "pos_emb_max_len", 5000 }, { "conv_kernel_size", kKernel },
                         { "conv_norm_type", "batch_norm" }, { "use_bias", false } } },
        { "decoder", QJsonObject { { "blank_as_pad", true }, { "vocab_size", kVocab },
                         { "prednet", QJsonObject { { "pred_hidden", kPred }, { "pred_rnn_layers", 2 } } } } },
        { "joint", QJsonObject { { "num_classes", kVocab }, { "vocabulary", vocabulary }, { "num_extra_outputs", kDurations },
                       { "jointnet", QJsonObject { { "joint_hidden", kJoint }, { "activation", "relu" },
                                         { "encoder_hidden", kWidth }, { "pred_hidden", kPred } } } } },
        { "decoding", QJsonObject { { "model_type", "tdt" }, { "durations", QJsonArray { 0, 1, 2, 3, 4 } },
                          { "greedy", QJsonObject { { "max_symbols", 10 } } } } },
    };
    QFile c(folder() + QStringLiteral("/config.json"));
    if (!c.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(c.fileName()));
    c.write(QJsonDocument(config).toJson());
}

std::unique_ptr<ParakeetModel> load(int threads)
{
    ensureModel();
    ParakeetModel::Options options;
    options.threads = threads;
    options.encoderWeights = ParakeetModel::EncoderWeights::bfloat16;
    return ParakeetModel::load(folder(), options);
}

// One thread's product of 376 inputs by a column block of the feed-forward weights (384 x 1024,
// bfloat16): the panel kernel this CPU runs (arg 1) or the portable one (arg 0). The CPU time is
// the thread's own, so it holds on a busy machine.
void BM_ParakeetPanelProduct(benchmark::State& state)
{
    constexpr int count = 376, n = 384, k = 1024;
    std::vector<float> x(size_t(count) * k), w(size_t(n) * k), y(size_t(count) * n);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(i % 17) * 0.01f;
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = float(i % 13) * 0.01f;
    const PanelMatrix panels = PanelMatrix::fromFloats(w.data(), n, k);
    const PanelProduct kernel = state.range(0) ? bestPanelProduct() : portablePanelProduct;
    for (auto _ : state)
        kernel(x.data(), k, count, panels, 0, n, y.data(), n, false);
    state.counters["GFLOPs"] = benchmark::Counter(
        2.0 * count * n * k * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

void BM_ParakeetMelMinute(benchmark::State& state)
{
    const std::vector<float> hour = speechLikeHour();
    const ParakeetMel mel;
    ThreadPool pool(int(state.range(0)));
    const std::span<const float> minute(hour.data(), 60 * 16000);
    for (auto _ : state)
        benchmark::DoNotOptimize(mel.compute(minute, &pool).data());
}

void BM_ParakeetEncoderMinute(benchmark::State& state)
{
    const auto model = load(int(state.range(0)));
    const std::vector<float> hour = speechLikeHour();
    const std::vector<float> mel = model->features(std::span<const float>(hour.data(), 60 * 16000));
    const int frames = int(mel.size() / kMels);
    for (auto _ : state)
        benchmark::DoNotOptimize(model->encode(mel.data(), frames).data());
    state.counters["peakRssMB"] = peakRssMB();
}

// Where the encoder spends its time, per minute of audio.
void stageCounters(benchmark::State& state, const ParakeetModel::Timings& t, double minutes)
{
    state.counters["subsamplingPerMinute"] = t.subsampling / minutes;
    state.counters["feedForwardPerMinute"] = t.feedForward / minutes;
    state.counters["attentionPerMinute"] = t.attention / minutes;
    state.counters["convolutionPerMinute"] = t.convolution / minutes;
    state.counters["normsPerMinute"] = t.norms / minutes;
    state.counters["encoderPerMinute"] = t.encoder / minutes;
    state.counters["decodePerMinute"] = t.decoder / minutes;
}

// A few minutes through the whole recogniser (several chunks), with the time of each stage: a
// quick round for comparing changes.
void BM_ParakeetFiveMinutes(benchmark::State& state)
{
    constexpr double minutes = 5;
    const auto model = load(int(state.range(0)));
    const std::vector<float> hour = speechLikeHour();
    const std::span<const float> audio(hour.data(), size_t(minutes * 60 * 16000));
    size_t tokens = 0;
    for (auto _ : state)
        tokens = model->recognize(audio).size();
    const ParakeetModel::Timings& t = model->lastTimings();
    state.SetLabel(QStringLiteral("%1 tokens in %2 steps").arg(tokens).arg(t.steps).toStdString());
    stageCounters(state, t, minutes);
    state.counters["peakRssMB"] = peakRssMB();
}

void BM_ParakeetHour(benchmark::State& state)
{
    const int threads = int(state.range(0));
    QElapsedTimer loading;
    loading.start();
    const auto model = load(threads);
    const double loadSeconds = loading.nsecsElapsed() / 1e9;
    const std::vector<float> audio = speechLikeHour();
    double total = 0;
    size_t tokens = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        tokens = model->recognize(audio).size();
        total = clock.nsecsElapsed() / 1e9;
    }
    const ParakeetModel::Timings& t = model->lastTimings();
    state.SetLabel(QStringLiteral("%1 threads, %2 tokens in %3 steps").arg(threads).arg(tokens).arg(t.steps).toStdString());
    stageCounters(state, t, 60);
    state.counters["loadSeconds"] = loadSeconds;
    state.counters["featureSeconds"] = t.features;
    state.counters["encoderSecondsPerAudioMinute"] = t.encoder / 60.0;
    state.counters["decodeSeconds"] = t.decoder;
    state.counters["totalSeconds"] = total;
    state.counters["timesRealTime"] = 3600.0 / total;
    state.counters["weightsMB"] = double(model->ownedBytes()) / 1e6;
    state.counters["peakRssMB"] = peakRssMB();
}

} // namespace

BENCHMARK(BM_ParakeetPanelProduct)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParakeetMelMinute)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParakeetEncoderMinute)->Arg(8)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParakeetFiveMinutes)->Arg(8)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ParakeetHour)->Arg(8)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
