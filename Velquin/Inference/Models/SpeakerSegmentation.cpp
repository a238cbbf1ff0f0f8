#include "Inference/Models/SpeakerSegmentation.h"

#include "Inference/Blas.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/FloatWeights.h"
#include "Inference/Onnx.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace velquin::inference {

namespace {

constexpr int kFilterPairs = 40;
constexpr int kFilters = 2 * kFilterPairs; // cosine halves, then sine halves
constexpr int kTaps = 251;
constexpr int kHalf = kTaps / 2; // 125
constexpr int kStride = 10;
constexpr int kPool = 3;
constexpr int kChannels = 60;
constexpr int kKernel = 5;
constexpr int kHidden = 128;
constexpr int kLayers = 4;
constexpr float kSlope = 0.01f;
constexpr float kMinLowHz = 50.0f;
constexpr float kMinBandHz = 50.0f;

int pooled(int frames)
{
    return frames < kPool ? 0 : (frames - kPool) / kPool + 1;
}

float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}

// y[rows][n] = x[rows][k] w^T (w [n][k]) + bias.
void product(const float* x, int rows, int k, const float* w, int n, const float* bias, float* y)
{
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, n, k, 1.0f, x, k, w, k, 0.0f, y, n);
    if (bias)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < n; ++c)
                y[size_t(r) * size_t(n) + size_t(c)] += bias[c];
}

void leakyRelu(std::vector<float>& x)
{
    for (float& v : x)
        v = v > 0 ? v : kSlope * v;
}

// Max over each run of three frames of [frames][channels].
std::vector<float> maxPool(const std::vector<float>& x, int frames, int channels)
{
    const int out = pooled(frames);
    std::vector<float> y(size_t(out) * size_t(channels));
    for (int t = 0; t < out; ++t)
        for (int c = 0; c < channels; ++c) {
            float m = x[size_t(t * kPool) * size_t(channels) + size_t(c)];
            for (int j = 1; j < kPool; ++j)
                m = std::max(m, x[size_t(t * kPool + j) * size_t(channels) + size_t(c)]);
            y[size_t(t) * size_t(channels) + size_t(c)] = m;
        }
    return y;
}

// Each channel of [frames][channels] normalised over time, then scaled and shifted.
void instanceNorm(std::vector<float>& x, int frames, int channels, const std::vector<float>& weight,
    const std::vector<float>& bias)
{
    for (int c = 0; c < channels; ++c) {
        double mean = 0, square = 0;
        for (int t = 0; t < frames; ++t)
            mean += x[size_t(t) * size_t(channels) + size_t(c)];
        mean /= std::max(frames, 1);
        for (int t = 0; t < frames; ++t) {
            const double d = x[size_t(t) * size_t(channels) + size_t(c)] - mean;
            square += d * d;
        }
        const double scale = weight[size_t(c)] / std::sqrt(square / std::max(frames, 1) + 1e-5);
        for (int t = 0; t < frames; ++t) {
            float& v = x[size_t(t) * size_t(channels) + size_t(c)];
            v = float((v - mean) * scale + bias[size_t(c)]);
        }
    }
}

struct Direction
{
    std::vector<float> inputWeights, hiddenWeights, bias; // [512][in], [512][128], b_ih + b_hh
};

} // namespace

struct SpeakerSegmentation::Weights
{
    float waveWeight = 1, waveBias = 0;
    std::vector<float> filters; // [80][251]
    std::vector<float> conv[2], convBias[2]; // [60][in][5]
    std::vector<float> normWeight[3], normBias[3];
    Direction lstm[kLayers][2];
    std::vector<float> linear[2], linearBias[2];
    std::vector<float> classifier, classifierBias;
};

namespace {

// The band-pass filters from their learned edges: each pass band starts at least 50 Hz up and is
// at least 50 Hz wide, below the Nyquist frequency. Left halves over the stored time points
// (2 pi t / rate for t = -125 .. -1) and window, the centre tap, the mirrored right half.
std::vector<float> sincFilters(const std::vector<float>& low, const std::vector<float>& band,
    const std::vector<float>& n, const std::vector<float>& window)
{
    std::vector<float> filters(size_t(kFilters) * kTaps, 0.0f);
    for (int p = 0; p < kFilterPairs; ++p) {
        const double lo = kMinLowHz + std::abs(double(low[size_t(p)]));
        const double hi = std::clamp(lo + kMinBandHz + std::abs(double(band[size_t(p)])), double(kMinLowHz),
            double(SpeakerSegmentation::kSampleRate) / 2);
        const double width = hi - lo;
        float* cosine = filters.data() + size_t(p) * kTaps;
        float* sine = filters.data() + size_t(kFilterPairs + p) * kTaps;
        for (int j = 0; j < kHalf; ++j) {
            const double t = n[size_t(j)];
            const double c
                = (std::sin(hi * t) - std::sin(lo * t)) / (t / 2) * window[size_t(j)] / (2 * width);
            const double s
                = (std::cos(lo * t) - std::cos(hi * t)) / (t / 2) * window[size_t(j)] / (2 * width);
            cosine[j] = float(c);
            cosine[kTaps - 1 - j] = float(c);
            sine[j] = float(s);
            sine[kTaps - 1 - j] = float(-s);
        }
        cosine[kHalf] = 1.0f; // 2 * width / (2 * width)
        sine[kHalf] = 0.0f;
    }
    return filters;
}

// PyTorch keeps an LSTM's gates as input, forget, cell, output; ONNX as input, output, forget,
// cell. Rows of `rows` numbers each, gate by gate.
std::vector<float> torchGateOrder(const float* onnx, int rows)
{
    static constexpr int kFrom[4] = { 0, 2, 3, 1 };
    std::vector<float> out(size_t(4) * kHidden * size_t(rows));
    for (int g = 0; g < 4; ++g)
        std::copy_n(onnx + size_t(kFrom[g]) * kHidden * size_t(rows), size_t(kHidden) * size_t(rows),
            out.data() + size_t(g) * kHidden * size_t(rows));
    return out;
}

} // namespace

SpeakerSegmentation::SpeakerSegmentation(const QString& folder)
    : m_weights(std::make_unique<Weights>())
{
    const WeightsFile file = findWeightsFile(folder, QStringLiteral("speaker-segmentation model"),
        { QStringLiteral("onnx/model.onnx"), QStringLiteral("model.onnx") });
    if (file.onnx)
        loadOnnx(file.path);
    else
        loadSafetensors(folder);
}

void SpeakerSegmentation::loadSafetensors(const QString& folder)
{
    const FloatWeights weights(folder, QStringLiteral("speaker-segmentation model"));
    auto read
        = [&](const QString& name, const std::vector<int64_t>& shape) { return weights.read(name, shape); };
    Weights& w = *m_weights;
    w.waveWeight = read(QStringLiteral("sincnet.wav_norm1d.weight"), { 1 })[0];
    w.waveBias = read(QStringLiteral("sincnet.wav_norm1d.bias"), { 1 })[0];
    w.filters = sincFilters(read(QStringLiteral("sincnet.conv1d.0.filterbank.low_hz_"), { kFilterPairs, 1 }),
        read(QStringLiteral("sincnet.conv1d.0.filterbank.band_hz_"), { kFilterPairs, 1 }),
        read(QStringLiteral("sincnet.conv1d.0.filterbank.n_"), { 1, kHalf }),
        read(QStringLiteral("sincnet.conv1d.0.filterbank.window_"), { kHalf }));
    for (int l = 0; l < 2; ++l) {
        const QString name = QStringLiteral("sincnet.conv1d.%1.").arg(l + 1);
        w.conv[l]
            = read(name + QStringLiteral("weight"), { kChannels, l == 0 ? kFilters : kChannels, kKernel });
        w.convBias[l] = read(name + QStringLiteral("bias"), { kChannels });
    }
    for (int l = 0; l < 3; ++l) {
        const QString name = QStringLiteral("sincnet.norm1d.%1.").arg(l);
        w.normWeight[l] = read(name + QStringLiteral("weight"), { l == 0 ? kFilters : kChannels });
        w.normBias[l] = read(name + QStringLiteral("bias"), { l == 0 ? kFilters : kChannels });
    }
    for (int l = 0; l < kLayers; ++l)
        for (int d = 0; d < 2; ++d) {
            const QString suffix
                = QStringLiteral("_l%1%2").arg(l).arg(d ? QStringLiteral("_reverse") : QString());
            Direction& dir = w.lstm[l][d];
            const int in = l == 0 ? kChannels : 2 * kHidden;
            dir.inputWeights = read(QStringLiteral("lstm.weight_ih") + suffix, { 4 * kHidden, in });
            dir.hiddenWeights = read(QStringLiteral("lstm.weight_hh") + suffix, { 4 * kHidden, kHidden });
            dir.bias = read(QStringLiteral("lstm.bias_ih") + suffix, { 4 * kHidden });
            const std::vector<float> second = read(QStringLiteral("lstm.bias_hh") + suffix, { 4 * kHidden });
            for (size_t i = 0; i < dir.bias.size(); ++i)
                dir.bias[i] += second[i];
        }
    w.linear[0] = read(QStringLiteral("linear.0.weight"), { kHidden, 2 * kHidden });
    w.linearBias[0] = read(QStringLiteral("linear.0.bias"), { kHidden });
    w.linear[1] = read(QStringLiteral("linear.1.weight"), { kHidden, kHidden });
    w.linearBias[1] = read(QStringLiteral("linear.1.bias"), { kHidden });
    w.classifier = read(QStringLiteral("classifier.weight"), { kClasses, kHidden });
    w.classifierBias = read(QStringLiteral("classifier.bias"), { kClasses });
}

// The exported graph, read by the order its layers run in: three convolutions (the band-pass
// filters, then the two of five taps), four instance norms, four bidirectional LSTMs and three
// fully connected layers. Names are used only for the filters' learned edges, which the graph
// turns into filters as it runs (unless the exporter computed them: then the first convolution
// holds them). The path from the audio to the log-probabilities is then followed operator by
// operator, and every attribute that changes what is computed is checked against what forward()
// computes: a file of another structure is refused by what differs, never computed as this one.
void SpeakerSegmentation::loadOnnx(const QString& path)
{
    // The audio goes in as one chunk of one channel: [1, 1, samples].
    const OnnxFile file(path, { { 1, 1, -1 } });
    Weights& w = *m_weights;
    auto expect = [&](const std::vector<const OnnxFile::Node*>& nodes, size_t count, const QString& what) {
        if (nodes.size() != count)
            throw InferenceError(
                QStringLiteral("The model file %1 has %2 %3; a speaker-segmentation model has %4")
                    .arg(path)
                    .arg(nodes.size())
                    .arg(what)
                    .arg(count));
    };
    auto input = [&](const OnnxFile::Node* node, int i, const QString& what) {
        if (node->inputs.size() <= i || node->inputs[i].isEmpty())
            throw InferenceError(QStringLiteral("The model file %1 gives no %2").arg(path, what));
        return node->inputs[i];
    };

    const auto norms = file.nodesOf(QStringLiteral("InstanceNormalization"));
    expect(norms, 4, QStringLiteral("instance norms"));
    const auto convs = file.nodesOf(QStringLiteral("Conv"));
    expect(convs, 3, QStringLiteral("convolutions"));
    const auto lstms = file.nodesOf(QStringLiteral("LSTM"));
    expect(lstms, kLayers, QStringLiteral("LSTM layers"));

    // The path, layer by layer.
    const QStringList normAttributes = { QStringLiteral("epsilon") };
    auto checkNorm = [&](const OnnxFile::Node& node, const QString& what) {
        file.expectOnlyAttributes(node, normAttributes, what);
        file.expectNumber(node, QStringLiteral("epsilon"), 1e-5, 1e-5, what);
    };
    auto checkConv = [&](const OnnxFile::Node& node, int kernel, int stride, const QString& what) {
        file.expectOnlyAttributes(node,
            { QStringLiteral("kernel_shape"), QStringLiteral("strides"), QStringLiteral("pads"),
                QStringLiteral("dilations"), QStringLiteral("group"), QStringLiteral("auto_pad") },
            what);
        if (node.attributes.contains(QStringLiteral("kernel_shape")))
            file.expectList(node, QStringLiteral("kernel_shape"), { double(kernel) }, std::nullopt, what);
        file.expectList(node, QStringLiteral("strides"), { double(stride) }, std::vector<double> { 1 }, what);
        file.expectList(node, QStringLiteral("pads"), { 0, 0 }, std::vector<double> { 0, 0 }, what);
        file.expectList(node, QStringLiteral("dilations"), { 1 }, std::vector<double> { 1 }, what);
        file.expectNumber(node, QStringLiteral("group"), 1, 1, what);
        if (node.texts.value(QStringLiteral("auto_pad"), { QStringLiteral("NOTSET") })
            != QStringList { QStringLiteral("NOTSET") })
            file.refuse(QStringLiteral("pads %1 (%2) by itself; this model does not pad").arg(what, node.op));
    };
    auto checkPool = [&](const OnnxFile::Node& node, const QString& what) {
        file.expectOnlyAttributes(node,
            { QStringLiteral("kernel_shape"), QStringLiteral("strides"), QStringLiteral("pads"),
                QStringLiteral("dilations"), QStringLiteral("ceil_mode"), QStringLiteral("auto_pad"),
                QStringLiteral("storage_order") },
            what);
        file.expectList(node, QStringLiteral("kernel_shape"), { kPool }, std::nullopt, what);
        file.expectList(node, QStringLiteral("strides"), { kPool }, std::vector<double> { 1 }, what);
        file.expectList(node, QStringLiteral("pads"), { 0, 0 }, std::vector<double> { 0, 0 }, what);
        file.expectList(node, QStringLiteral("dilations"), { 1 }, std::vector<double> { 1 }, what);
        file.expectNumber(node, QStringLiteral("ceil_mode"), 0, 0, what);
        if (node.texts.value(QStringLiteral("auto_pad"), { QStringLiteral("NOTSET") })
            != QStringList { QStringLiteral("NOTSET") })
            file.refuse(QStringLiteral("pads %1 (%2) by itself; this model does not pad").arg(what, node.op));
    };
    auto checkLeaky = [&](const OnnxFile::Node& node, const QString& what) {
        file.expectOnlyAttributes(node, { QStringLiteral("alpha") }, what);
        file.expectNumber(node, QStringLiteral("alpha"), double(kSlope), 0.01, what);
    };
    auto next = [&](const OnnxFile::Node& from, const QStringList& ops,
                    const QString& after) -> const OnnxFile::Node& {
        return file.expectNext(from.outputs.value(0), ops, after);
    };
    const QStringList leaky = { QStringLiteral("LeakyRelu") };

    // The audio is normalised first, by the first instance norm.
    const OnnxFile::Node* first = norms[0];
    if (file.producerOf(first->inputs.value(0)) || file.initializer(first->inputs.value(0)))
        file.refuse(QStringLiteral("computes something before the first instance norm; this model "
                                   "normalises the audio first"));
    checkNorm(*first, QStringLiteral("the wave norm"));
    const OnnxFile::Node* at
        = &next(*first, { QStringLiteral("Conv") }, QStringLiteral("after the wave norm"));
    if (at != convs[0])
        file.refuse(
            QStringLiteral("does not convolve the normalised audio with the band-pass filters first"));
    checkConv(*at, kTaps, kStride, QStringLiteral("the band-pass filters"));
    at = &next(*at, { QStringLiteral("Abs") }, QStringLiteral("after the band-pass filters"));
    for (int l = 0; l < 3; ++l) {
        const QString stage
            = l == 0 ? QStringLiteral("the band-pass filters") : QStringLiteral("convolution %1").arg(l);
        at = &next(*at, { QStringLiteral("MaxPool") }, QStringLiteral("after ") + stage);
        checkPool(*at, QStringLiteral("the pooling after ") + stage);
        at = &next(*at, { QStringLiteral("InstanceNormalization") },
            QStringLiteral("after the pooling after ") + stage);
        if (at != norms[size_t(l) + 1])
            file.refuse(QStringLiteral("normalises in another order than this model"));
        const QString norm = QStringLiteral("instance norm %1").arg(l + 1);
        checkNorm(*at, norm);
        at = &next(*at, leaky, QStringLiteral("after ") + norm);
        checkLeaky(*at, QStringLiteral("the activation after ") + norm);
        if (l < 2) {
            at = &next(*at, { QStringLiteral("Conv") }, QStringLiteral("after the activation after ") + norm);
            if (at != convs[size_t(l) + 1])
                file.refuse(QStringLiteral("convolves in another order than this model"));
            checkConv(*at, kKernel, 1, QStringLiteral("convolution %1").arg(l + 1));
        }
    }
    for (int l = 0; l < kLayers; ++l) {
        const QString what = QStringLiteral("LSTM layer %1").arg(l + 1);
        at = &next(*at, { QStringLiteral("LSTM") },
            l == 0 ? QStringLiteral("after the activation after instance norm 3")
                   : QStringLiteral("after LSTM layer %1").arg(l));
        if (at != lstms[size_t(l)])
            file.refuse(QStringLiteral("runs its LSTM layers in another order than this model"));
        file.expectOnlyAttributes(*at,
            { QStringLiteral("hidden_size"), QStringLiteral("direction"), QStringLiteral("activations"),
                QStringLiteral("input_forget"), QStringLiteral("layout") },
            what);
        file.expectNumber(*at, QStringLiteral("hidden_size"), kHidden, std::nullopt, what);
        file.expectNumber(*at, QStringLiteral("input_forget"), 0, 0, what);
        file.expectNumber(*at, QStringLiteral("layout"), 0, 0, what);
        if (at->texts.value(QStringLiteral("direction")) != QStringList { QStringLiteral("bidirectional") })
            file.refuse(QStringLiteral("runs %1 in direction %2; this model runs it both ways")
                            .arg(what, at->texts.value(QStringLiteral("direction")).join(QString())));
        if (at->attributes.contains(QStringLiteral("activations"))) {
            QStringList activations;
            for (const QString& a : at->texts.value(QStringLiteral("activations")))
                activations << a.toLower();
            const QStringList standard
                = { QStringLiteral("sigmoid"), QStringLiteral("tanh"), QStringLiteral("tanh"),
                      QStringLiteral("sigmoid"), QStringLiteral("tanh"), QStringLiteral("tanh") };
            if (activations != standard)
                file.refuse(
                    QStringLiteral("gives %1 the activations %2; this model computes with Sigmoid, "
                                   "Tanh, Tanh")
                        .arg(
                            what, at->texts.value(QStringLiteral("activations")).join(QStringLiteral(", "))));
        }
        // No lengths, no peepholes, and a state that starts at zero.
        for (int k : { 4, 7 })
            if (!at->inputs.value(k).isEmpty())
                file.refuse(
                    QStringLiteral("gives %1 %2; this model has none")
                        .arg(
                            what, k == 4 ? QStringLiteral("sequence lengths") : QStringLiteral("peepholes")));
        for (int k : { 5, 6 }) {
            QString value = at->inputs.value(k);
            if (value.isEmpty())
                continue;
            bool zero = false;
            for (int hops = 0; hops < 16 && !zero; ++hops) {
                if (const TensorView* t = file.initializer(value)) {
                    const std::vector<float> numbers = toFloatVector(*t);
                    zero = std::all_of(numbers.begin(), numbers.end(), [](float v) { return v == 0.0f; });
                    break;
                }
                const OnnxFile::Node* made = file.producerOf(value);
                if (!made)
                    break;
                if (made->op == QLatin1String("ConstantOfShape")) {
                    const std::vector<double> fill = made->lists.value(QStringLiteral("value"), { 0.0 });
                    zero = fill.size() == 1 && fill[0] == 0;
                    break;
                }
                if (made->op != QLatin1String("Slice") && made->op != QLatin1String("Expand")
                    && !made->op.startsWith(QStringLiteral("Unsqueeze"))
                    && made->op != QLatin1String("Reshape") && made->op != QLatin1String("Identity"))
                    break;
                value = made->inputs.value(0);
            }
            if (!zero)
                file.refuse(
                    QStringLiteral("starts %1 from a state that is not zero; this model starts from zero")
                        .arg(what));
        }
    }

    // The fully connected layers are the three after the last LSTM (matrix products before it
    // make the band-pass filters).
    const OnnxFile::Node* linears[3] = {};
    const QString linearNames[3] = { QStringLiteral("the first linear layer"),
        QStringLiteral("the second linear layer"), QStringLiteral("the classifier") };
    for (int l = 0; l < 3; ++l) {
        const QString after = l == 0 ? QStringLiteral("after LSTM layer 4")
                                     : QStringLiteral("after the activation after ") + linearNames[l - 1];
        at = &next(*at, { QStringLiteral("MatMul"), QStringLiteral("Gemm") }, after);
        linears[l] = at;
        if (at->op == QLatin1String("Gemm")) {
            file.expectOnlyAttributes(*at,
                { QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("transA"),
                    QStringLiteral("transB") },
                linearNames[l]);
            file.expectNumber(*at, QStringLiteral("alpha"), 1, 1, linearNames[l]);
            file.expectNumber(*at, QStringLiteral("beta"), 1, 1, linearNames[l]);
            file.expectNumber(*at, QStringLiteral("transA"), 0, 0, linearNames[l]);
        } else {
            at = &next(
                *at, { QStringLiteral("Add") }, QStringLiteral("after the product of ") + linearNames[l]);
        }
        if (l < 2) {
            at = &next(*at, leaky, QStringLiteral("after ") + linearNames[l]);
            checkLeaky(*at, QStringLiteral("the activation after ") + linearNames[l]);
        }
    }
    at = &next(*at, { QStringLiteral("LogSoftmax") }, QStringLiteral("after the classifier"));
    file.expectOnlyAttributes(*at, { QStringLiteral("axis") }, QStringLiteral("the log-softmax"));
    if (!at->numbers.contains(QStringLiteral("axis")) || at->numbers.value(QStringLiteral("axis")) != 2)
        file.expectNumber(*at, QStringLiteral("axis"), -1,
            file.opset() >= 13 ? std::optional<double>(-1) : std::optional<double>(1),
            QStringLiteral("the log-softmax"));
    if (file.nextComputation(at->outputs.value(0), QStringLiteral("after the log-softmax")))
        file.refuse(
            QStringLiteral("computes more after the log-softmax; this model gives the log-probabilities"));

    w.waveWeight = file.floats(
        input(norms[0], 1, QStringLiteral("wave norm")), { 1 }, QStringLiteral("the wave norm"))[0];
    w.waveBias = file.floats(
        input(norms[0], 2, QStringLiteral("wave norm")), { 1 }, QStringLiteral("the wave norm"))[0];
    for (int l = 0; l < 3; ++l) {
        const int channels = l == 0 ? kFilters : kChannels;
        const QString what = QStringLiteral("instance norm %1").arg(l + 1);
        w.normWeight[l] = file.floats(input(norms[size_t(l) + 1], 1, what), { channels }, what);
        w.normBias[l] = file.floats(input(norms[size_t(l) + 1], 2, what), { channels }, what);
    }

    const QString filterValue = input(convs[0], 1, QStringLiteral("band-pass filters"));
    if (!convs[0]->inputs.value(2).isEmpty())
        file.refuse(QStringLiteral("adds a bias to the band-pass filters; this model has none"));
    if (file.initializer(filterValue)) {
        w.filters = file.floats(filterValue, { kFilters, 1, kTaps }, QStringLiteral("the band-pass filters"));
    } else {
        auto named = [&](const QString& suffix, const std::vector<int64_t>& shape) {
            const TensorView* t = file.initializerEndingWith(suffix);
            if (!t)
                throw InferenceError(
                    QStringLiteral("The model file %1 does not store the filters' %2").arg(path, suffix));
            return file.floats(t->name, shape, QStringLiteral("the filters' ") + suffix);
        };
        w.filters = sincFilters(named(QStringLiteral("filterbank.low_hz_"), { kFilterPairs, 1 }),
            named(QStringLiteral("filterbank.band_hz_"), { kFilterPairs, 1 }),
            named(QStringLiteral("filterbank.n_"), { 1, kHalf }),
            named(QStringLiteral("filterbank.window_"), { kHalf }));
    }
    for (int l = 0; l < 2; ++l) {
        const QString what = QStringLiteral("convolution %1").arg(l + 1);
        const OnnxFile::Node* conv = convs[size_t(l) + 1];
        w.conv[l]
            = file.floats(input(conv, 1, what), { kChannels, l == 0 ? kFilters : kChannels, kKernel }, what);
        w.convBias[l] = file.floats(input(conv, 2, what), { kChannels }, what);
    }

    for (int l = 0; l < kLayers; ++l) {
        const QString what = QStringLiteral("LSTM layer %1").arg(l + 1);
        const int in = l == 0 ? kChannels : 2 * kHidden;
        const std::vector<float> inputWeights
            = file.floats(input(lstms[size_t(l)], 1, what), { 2, 4 * kHidden, in }, what);
        const std::vector<float> hiddenWeights
            = file.floats(input(lstms[size_t(l)], 2, what), { 2, 4 * kHidden, kHidden }, what);
        const std::vector<float> biases
            = file.floats(input(lstms[size_t(l)], 3, what), { 2, 8 * kHidden }, what);
        for (int d = 0; d < 2; ++d) {
            Direction& dir = w.lstm[l][d];
            dir.inputWeights = torchGateOrder(inputWeights.data() + size_t(d) * 4 * kHidden * size_t(in), in);
            dir.hiddenWeights
                = torchGateOrder(hiddenWeights.data() + size_t(d) * 4 * kHidden * kHidden, kHidden);
            const float* b = biases.data() + size_t(d) * 8 * kHidden;
            dir.bias = torchGateOrder(b, 1);
            const std::vector<float> second = torchGateOrder(b + 4 * kHidden, 1);
            for (size_t i = 0; i < dir.bias.size(); ++i)
                dir.bias[i] += second[i];
        }
    }

    OnnxFile::Linear layer = file.linear(*linears[0], 2 * kHidden, kHidden, linearNames[0]);
    w.linear[0] = std::move(layer.weight);
    w.linearBias[0] = std::move(layer.bias);
    layer = file.linear(*linears[1], kHidden, kHidden, linearNames[1]);
    w.linear[1] = std::move(layer.weight);
    w.linearBias[1] = std::move(layer.bias);
    layer = file.linear(*linears[2], kHidden, kClasses, linearNames[2]);
    w.classifier = std::move(layer.weight);
    w.classifierBias = std::move(layer.bias);
}

SpeakerSegmentation::~SpeakerSegmentation() = default;

int SpeakerSegmentation::frames(int64_t samples)
{
    if (samples < kTaps)
        return 0;
    int t = pooled(int((samples - kTaps) / kStride + 1));
    for (int l = 0; l < 2; ++l)
        t = t < kKernel ? 0 : pooled(t - kKernel + 1);
    return t;
}

int SpeakerSegmentation::speakersOf(int powersetClass)
{
    static constexpr int kSets[kClasses] = { 0b000, 0b001, 0b010, 0b100, 0b011, 0b101, 0b110 };
    return powersetClass >= 0 && powersetClass < kClasses ? kSets[powersetClass] : -1;
}

std::vector<float> SpeakerSegmentation::forward(std::span<const float> chunk) const
{
    const Weights& w = *m_weights;
    const int outFrames = frames(int64_t(chunk.size()));
    if (outFrames <= 0)
        return {};
    singleThreadedBlas();

    // The chunk normalised as a whole.
    double mean = 0, square = 0;
    for (float v : chunk)
        mean += v;
    mean /= double(chunk.size());
    for (float v : chunk)
        square += (v - mean) * (v - mean);
    const double scale = w.waveWeight / std::sqrt(square / double(chunk.size()) + 1e-5);
    std::vector<float> wave(chunk.size());
    for (size_t i = 0; i < chunk.size(); ++i)
        wave[i] = float((chunk[i] - mean) * scale + w.waveBias);

    // Band-pass filters, a block of frames at a time: each frame's 251 samples a row.
    int t = int((int64_t(wave.size()) - kTaps) / kStride + 1);
    std::vector<float> x(size_t(t) * kFilters);
    {
        constexpr int kBlock = 512;
        std::vector<float> rows(size_t(kBlock) * kTaps);
        for (int from = 0; from < t; from += kBlock) {
            const int count = std::min(kBlock, t - from);
            for (int r = 0; r < count; ++r)
                std::copy_n(wave.data() + size_t(from + r) * kStride, kTaps, rows.data() + size_t(r) * kTaps);
            product(rows.data(), count, kTaps, w.filters.data(), kFilters, nullptr,
                x.data() + size_t(from) * kFilters);
        }
    }
    for (float& v : x)
        v = std::abs(v);
    x = maxPool(x, t, kFilters);
    t = pooled(t);
    instanceNorm(x, t, kFilters, w.normWeight[0], w.normBias[0]);
    leakyRelu(x);
    int channels = kFilters;
    for (int l = 0; l < 2; ++l) {
        // Each output frame's five input frames side by side, in the weights' [in][tap] order.
        const int out = t - kKernel + 1;
        std::vector<float> columns(size_t(out) * size_t(channels) * kKernel);
        for (int f = 0; f < out; ++f)
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < kKernel; ++k)
                    columns[(size_t(f) * size_t(channels) + size_t(c)) * kKernel + size_t(k)]
                        = x[size_t(f + k) * size_t(channels) + size_t(c)];
        std::vector<float> y(size_t(out) * kChannels);
        product(columns.data(), out, channels * kKernel, w.conv[l].data(), kChannels, w.convBias[l].data(),
            y.data());
        t = pooled(out);
        x = maxPool(y, out, kChannels);
        channels = kChannels;
        instanceNorm(x, t, kChannels, w.normWeight[l + 1], w.normBias[l + 1]);
        leakyRelu(x);
    }

    // Bidirectional LSTM layers: the input part of every frame's gates at once, then the
    // recurrence frame by frame in each direction.
    std::vector<float> gates(size_t(t) * 4 * kHidden), next(size_t(t) * 2 * kHidden);
    for (int l = 0; l < kLayers; ++l) {
        const int in = l == 0 ? kChannels : 2 * kHidden;
        for (int d = 0; d < 2; ++d) {
            const Direction& dir = w.lstm[l][d];
            product(x.data(), t, in, dir.inputWeights.data(), 4 * kHidden, dir.bias.data(), gates.data());
            float h[kHidden] = {}, c[kHidden] = {};
            for (int step = 0; step < t; ++step) {
                const int f = d == 0 ? step : t - 1 - step;
                float* g = gates.data() + size_t(f) * 4 * kHidden;
                cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * kHidden, kHidden, 1.0f, dir.hiddenWeights.data(),
                    kHidden, h, 1, 1.0f, g, 1);
                float* out = next.data() + size_t(f) * 2 * kHidden + size_t(d) * kHidden;
                for (int j = 0; j < kHidden; ++j) {
                    const float input = sigmoid(g[j]);
                    const float forget = sigmoid(g[kHidden + j]);
                    const float cell = std::tanh(g[2 * kHidden + j]);
                    const float output = sigmoid(g[3 * kHidden + j]);
                    c[j] = forget * c[j] + input * cell;
                    h[j] = output * std::tanh(c[j]);
                    out[j] = h[j];
                }
            }
        }
        x = next;
    }

    std::vector<float> a(size_t(t) * kHidden), b(size_t(t) * kHidden);
    product(x.data(), t, 2 * kHidden, w.linear[0].data(), kHidden, w.linearBias[0].data(), a.data());
    leakyRelu(a);
    product(a.data(), t, kHidden, w.linear[1].data(), kHidden, w.linearBias[1].data(), b.data());
    leakyRelu(b);
    std::vector<float> logits(size_t(t) * kClasses);
    product(b.data(), t, kHidden, w.classifier.data(), kClasses, w.classifierBias.data(), logits.data());
    for (int f = 0; f < t; ++f) {
        float* row = logits.data() + size_t(f) * kClasses;
        const float top = *std::max_element(row, row + kClasses);
        double sum = 0;
        for (int k = 0; k < kClasses; ++k)
            sum += std::exp(double(row[k] - top));
        const float shift = top + float(std::log(sum));
        for (int k = 0; k < kClasses; ++k)
            row[k] -= shift;
    }
    return logits;
}

} // namespace velquin::inference
