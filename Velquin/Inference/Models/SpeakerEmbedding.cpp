#include "Inference/Models/SpeakerEmbedding.h"

#include "Inference/Blas.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/FloatWeights.h"
#include "Inference/Onnx.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>

namespace velquin::inference {

namespace {

constexpr int kFrameLength = 400;
constexpr int kFrameShift = 160;
constexpr int kFft = 512;
constexpr double kPi = 3.14159265358979323846;

double melOf(double hz)
{
    return 1127.0 * std::log(1.0 + hz / 700.0);
}

// Triangular filters over the first 256 bins of the 512-point spectrum, [80][256].
const std::vector<double>& melFilters()
{
    static const std::vector<double> filters = [] {
        std::vector<double> f(size_t(SpeakerEmbedding::kMelBins) * (kFft / 2), 0.0);
        const double low = melOf(20.0), high = melOf(SpeakerEmbedding::kSampleRate / 2.0);
        const double delta = (high - low) / (SpeakerEmbedding::kMelBins + 1);
        for (int b = 0; b < SpeakerEmbedding::kMelBins; ++b) {
            const double left = low + b * delta, centre = left + delta, right = centre + delta;
            for (int i = 0; i < kFft / 2; ++i) {
                const double mel = melOf(double(SpeakerEmbedding::kSampleRate) / kFft * i);
                double w = 0;
                if (mel > left && mel <= centre)
                    w = (mel - left) / (centre - left);
                else if (mel > centre && mel < right)
                    w = (right - mel) / (right - centre);
                f[size_t(b) * (kFft / 2) + size_t(i)] = w;
            }
        }
        return f;
    }();
    return filters;
}

// In-place radix-2 transform of 512 complex values.
void fft(std::complex<double>* a)
{
    for (int i = 1, j = 0; i < kFft; ++i) {
        int bit = kFft >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (int len = 2; len <= kFft; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * kPi / len);
        for (int i = 0; i < kFft; i += len) {
            std::complex<double> w = 1;
            for (int k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// A convolution with its batch norm folded in: [out][in][k][k] and a bias per output channel.
struct Conv
{
    int in = 0, out = 0, kernel = 3, stride = 1;
    std::vector<float> w, b;
};

struct Block
{
    Conv first, second;
    bool shortcut = false;
    Conv projection; // 1x1, when the shape changes
};

// y[out][oh][ow] = conv(x[in][h][w]) + bias, zero padding kernel/2; tiles of output positions
// through one BLAS product each. With `accumulate`, y already holds [out][oh][ow] numbers (a
// residual) and the convolution is added to them, so no third buffer is needed.
void convolveInto(const Conv& c, const std::vector<float>& x, int h, int w, int& oh, int& ow,
    std::vector<float>& y, bool accumulate)
{
    const int pad = c.kernel / 2;
    oh = (h + 2 * pad - c.kernel) / c.stride + 1;
    ow = (w + 2 * pad - c.kernel) / c.stride + 1;
    const int positions = oh * ow;
    const int depth = c.in * c.kernel * c.kernel;
    if (!accumulate)
        y.assign(size_t(c.out) * size_t(positions), 0.0f);
    constexpr int kTile = 1024;
    std::vector<float> columns(size_t(depth) * kTile);
    for (int from = 0; from < positions; from += kTile) {
        const int count = std::min(kTile, positions - from);
        for (int ci = 0; ci < c.in; ++ci)
            for (int ky = 0; ky < c.kernel; ++ky)
                for (int kx = 0; kx < c.kernel; ++kx) {
                    float* row
                        = columns.data() + size_t((ci * c.kernel + ky) * c.kernel + kx) * size_t(count);
                    // Output row by output row: each a run of positions reading one input row.
                    int py = from / ow, px = from % ow;
                    for (int p = 0; p < count;) {
                        const int run = std::min(ow - px, count - p);
                        const int sy = py * c.stride + ky - pad;
                        float* dst = row + p;
                        if (sy < 0 || sy >= h) {
                            std::fill_n(dst, run, 0.0f);
                        } else {
                            const float* src = x.data() + (size_t(ci) * size_t(h) + size_t(sy)) * size_t(w);
                            for (int i = 0; i < run; ++i) {
                                const int sx = (px + i) * c.stride + kx - pad;
                                dst[i] = sx >= 0 && sx < w ? src[sx] : 0.0f;
                            }
                        }
                        p += run;
                        px = 0;
                        ++py;
                    }
                }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, c.out, count, depth, 1.0f, c.w.data(), depth,
            columns.data(), count, accumulate ? 1.0f : 0.0f, y.data() + from, positions);
    }
    for (int o = 0; o < c.out; ++o)
        for (int p = 0; p < positions; ++p)
            y[size_t(o) * size_t(positions) + size_t(p)] += c.b[size_t(o)];
}

std::vector<float> convolve(const Conv& c, const std::vector<float>& x, int h, int w, int& oh, int& ow)
{
    std::vector<float> y;
    convolveInto(c, x, h, w, oh, ow, y, false);
    return y;
}

void relu(std::vector<float>& x)
{
    for (float& v : x)
        v = std::max(v, 0.0f);
}

} // namespace

struct SpeakerEmbedding::Weights
{
    Conv stem;
    std::vector<Block> blocks;
    std::vector<float> projection, projectionBias; // [256][5120]
};

namespace {

// A batch norm folded into the convolution before it: each output channel's weights scaled, the
// shift given as its bias (added to the convolution's own bias, if it has one).
void foldNorm(Conv& c, const std::vector<float>& gamma, const std::vector<float>& beta,
    const std::vector<float>& mean, const std::vector<float>& var, double epsilon)
{
    if (c.b.empty())
        c.b.assign(size_t(c.out), 0.0f);
    const size_t per = size_t(c.in) * size_t(c.kernel) * size_t(c.kernel);
    for (int o = 0; o < c.out; ++o) {
        const double scale = gamma[size_t(o)] / std::sqrt(double(var[size_t(o)]) + epsilon);
        for (size_t k = 0; k < per; ++k)
            c.w[size_t(o) * per + k] = float(c.w[size_t(o) * per + k] * scale);
        c.b[size_t(o)] = float((c.b[size_t(o)] - mean[size_t(o)]) * scale + beta[size_t(o)]);
    }
}

// The layers of the network in the order they run: the stem, then per block its two 3x3
// convolutions, and the 1x1 projection of the blocks that change the shape.
struct Layout
{
    struct Step
    {
        int in, out, kernel, stride;
    };
    std::vector<Step> steps;
    Layout()
    {
        steps.push_back({ 1, 32, 3, 1 });
        const int counts[4] = { 3, 4, 6, 3 };
        int channels = 32;
        for (int stage = 0; stage < 4; ++stage) {
            const int out = 32 << stage;
            for (int i = 0; i < counts[stage]; ++i) {
                const int stride = i == 0 && stage > 0 ? 2 : 1;
                steps.push_back({ channels, out, 3, stride });
                steps.push_back({ out, out, 3, 1 });
                if (stride != 1 || channels != out)
                    steps.push_back({ channels, out, 1, stride });
                channels = out;
            }
        }
    }
};

} // namespace

SpeakerEmbedding::SpeakerEmbedding(const QString& folder)
    : m_weights(std::make_unique<Weights>())
{
    const WeightsFile file = findWeightsFile(folder, QStringLiteral("speaker-embedding model"),
        { QStringLiteral("voxceleb_resnet34_LM.onnx"), QStringLiteral("model.onnx") });
    if (file.onnx)
        loadOnnx(file.path);
    else
        loadSafetensors(folder);
}

void SpeakerEmbedding::loadSafetensors(const QString& folder)
{
    const FloatWeights weights(folder, QStringLiteral("speaker-embedding model"));
    auto read
        = [&](const QString& name, const std::vector<int64_t>& shape) { return weights.read(name, shape); };
    auto conv = [&](const QString& weight, const QString& norm, const Layout::Step& step) {
        Conv c { step.in, step.out, step.kernel, step.stride,
            read(weight, { step.out, step.in, step.kernel, step.kernel }), {} };
        foldNorm(c, read(norm + QStringLiteral(".weight"), { step.out }),
            read(norm + QStringLiteral(".bias"), { step.out }),
            read(norm + QStringLiteral(".running_mean"), { step.out }),
            read(norm + QStringLiteral(".running_var"), { step.out }), 1e-5);
        return c;
    };
    Weights& w = *m_weights;
    const Layout layout;
    size_t at = 0;
    w.stem = conv(QStringLiteral("resnet.conv1.weight"), QStringLiteral("resnet.bn1"), layout.steps[at++]);
    const int counts[4] = { 3, 4, 6, 3 };
    for (int stage = 0; stage < 4; ++stage)
        for (int i = 0; i < counts[stage]; ++i) {
            const QString p = QStringLiteral("resnet.layer%1.%2.").arg(stage + 1).arg(i);
            Block b;
            b.first = conv(p + QStringLiteral("conv1.weight"), p + QStringLiteral("bn1"), layout.steps[at++]);
            b.second
                = conv(p + QStringLiteral("conv2.weight"), p + QStringLiteral("bn2"), layout.steps[at++]);
            b.shortcut = at < layout.steps.size() && layout.steps[at].kernel == 1;
            if (b.shortcut)
                b.projection = conv(p + QStringLiteral("shortcut.0.weight"), p + QStringLiteral("shortcut.1"),
                    layout.steps[at++]);
            w.blocks.push_back(std::move(b));
        }
    w.projection = read(QStringLiteral("resnet.seg_1.weight"), { kDimension, 2 * 256 * (kMelBins / 8) });
    w.projectionBias = read(QStringLiteral("resnet.seg_1.bias"), { kDimension });
}

// The exported graph, read by the order its layers run in: 36 convolutions (their batch norms
// usually folded in by the exporter; a BatchNormalization after one is folded here), and the
// projection to 256 numbers. The input is the filter-bank features, as this class computes them.
void SpeakerEmbedding::loadOnnx(const QString& path)
{
    const OnnxFile file(path);
    const Layout layout;
    const auto convs = file.nodesOf(QStringLiteral("Conv"));
    if (convs.size() != layout.steps.size())
        throw InferenceError(QStringLiteral("The model file %1 has %2 convolutions; a speaker-embedding "
                                            "model of the ResNet34 kind has %3")
                                 .arg(path)
                                 .arg(convs.size())
                                 .arg(layout.steps.size()));
    // What follows each convolution (after its batch norm, when the exporter kept it): ReLU after
    // the stem and after a block's first convolution, the residual sum after its second one and
    // after the projection of its input, then ReLU after that sum.
    std::vector<QString> follows(convs.size());
    {
        size_t at = 0;
        follows[at++] = QStringLiteral("Relu");
        while (at < layout.steps.size()) {
            follows[at++] = QStringLiteral("Relu");
            follows[at++] = QStringLiteral("Add");
            if (at < layout.steps.size() && layout.steps[at].kernel == 1)
                follows[at++] = QStringLiteral("Add");
        }
    }
    std::vector<Conv> loaded;
    for (size_t i = 0; i < convs.size(); ++i) {
        const OnnxFile::Node& node = *convs[i];
        const Layout::Step& step = layout.steps[i];
        const QString what = QStringLiteral("convolution %1").arg(i + 1);
        file.expectOnlyAttributes(node,
            { QStringLiteral("kernel_shape"), QStringLiteral("strides"), QStringLiteral("pads"),
                QStringLiteral("dilations"), QStringLiteral("group"), QStringLiteral("auto_pad") },
            what);
        const double k = step.kernel, pad = step.kernel / 2, stride = step.stride;
        if (node.attributes.contains(QStringLiteral("kernel_shape")))
            file.expectList(node, QStringLiteral("kernel_shape"), { k, k }, std::nullopt, what);
        file.expectList(
            node, QStringLiteral("strides"), { stride, stride }, std::vector<double> { 1, 1 }, what);
        file.expectList(
            node, QStringLiteral("pads"), { pad, pad, pad, pad }, std::vector<double> { 0, 0, 0, 0 }, what);
        file.expectList(node, QStringLiteral("dilations"), { 1, 1 }, std::vector<double> { 1, 1 }, what);
        file.expectNumber(node, QStringLiteral("group"), 1, 1, what);
        if (node.texts.value(QStringLiteral("auto_pad"), { QStringLiteral("NOTSET") })
            != QStringList { QStringLiteral("NOTSET") })
            file.refuse(QStringLiteral("pads %1 (Conv) by itself; this model pads by the kernel").arg(what));
        if (node.inputs.size() < 2)
            throw InferenceError(QStringLiteral("The model file %1 gives no weights for %2").arg(path, what));
        Conv c { step.in, step.out, step.kernel, step.stride,
            file.floats(node.inputs[1], { step.out, step.in, step.kernel, step.kernel }, what), {} };
        if (node.inputs.size() > 2 && !node.inputs[2].isEmpty())
            c.b = file.floats(node.inputs[2], { step.out }, what + QStringLiteral(" bias"));
        const OnnxFile::Node* next
            = file.nextComputation(node.outputs.value(0), QStringLiteral("after ") + what);
        if (next && next->op == QLatin1String("BatchNormalization") && next->inputs.size() == 5) {
            const QString norm = QStringLiteral("the batch norm after ") + what;
            file.expectOnlyAttributes(*next,
                { QStringLiteral("epsilon"), QStringLiteral("momentum"), QStringLiteral("training_mode"),
                    QStringLiteral("spatial") },
                norm);
            file.expectNumber(*next, QStringLiteral("training_mode"), 0, 0, norm);
            file.expectNumber(*next, QStringLiteral("spatial"), 1, 1, norm);
            foldNorm(c, file.floats(next->inputs[1], { step.out }, norm),
                file.floats(next->inputs[2], { step.out }, norm),
                file.floats(next->inputs[3], { step.out }, norm),
                file.floats(next->inputs[4], { step.out }, norm),
                next->numbers.value(QStringLiteral("epsilon"), 1e-5));
            file.expectNext(next->outputs.value(0), { follows[i] }, QStringLiteral("after ") + norm);
        } else {
            file.expectNext(node.outputs.value(0), { follows[i] }, QStringLiteral("after ") + what);
        }
        // A block's sum is followed by its ReLU (reached from the second convolution; the
        // projection's path meets the same sum).
        if (follows[i] == QLatin1String("Add")
            && (i + 1 >= convs.size() || layout.steps[i + 1].kernel != 1)) {
            const OnnxFile::Node& sum = file.expectNext(
                (next && next->op == QLatin1String("BatchNormalization") ? next : &node)->outputs.value(0),
                { QStringLiteral("Add") }, QStringLiteral("after ") + what);
            file.expectNext(sum.outputs.value(0), { QStringLiteral("Relu") },
                QStringLiteral("after the residual sum of ") + what);
        }
        if (c.b.empty())
            c.b.assign(size_t(step.out), 0.0f);
        loaded.push_back(std::move(c));
    }
    Weights& w = *m_weights;
    size_t at = 0;
    w.stem = std::move(loaded[at++]);
    while (at < loaded.size()) {
        Block b;
        b.first = std::move(loaded[at++]);
        b.second = std::move(loaded[at++]);
        b.shortcut = at < loaded.size() && loaded[at].kernel == 1;
        if (b.shortcut)
            b.projection = std::move(loaded[at++]);
        w.blocks.push_back(std::move(b));
    }

    const OnnxFile::Node* projection = nullptr;
    for (const OnnxFile::Node& node : file.nodes())
        if ((node.op == QLatin1String("MatMul") || node.op == QLatin1String("Gemm")) && node.inputs.size() > 1
            && file.initializer(node.inputs[1]))
            projection = &node;
    if (!projection)
        throw InferenceError(
            QStringLiteral("The model file %1 has no projection to the embedding").arg(path));
    const QString what = QStringLiteral("the projection");
    if (projection->op == QLatin1String("Gemm")) {
        file.expectOnlyAttributes(*projection,
            { QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("transA"),
                QStringLiteral("transB") },
            what);
        file.expectNumber(*projection, QStringLiteral("alpha"), 1, 1, what);
        file.expectNumber(*projection, QStringLiteral("beta"), 1, 1, what);
        file.expectNumber(*projection, QStringLiteral("transA"), 0, 0, what);
    }
    // The embedding is the projection's result: nothing may follow it.
    const OnnxFile::Node* after = projection;
    if (projection->op == QLatin1String("MatMul"))
        after = &file.expectNext(projection->outputs.value(0), { QStringLiteral("Add") },
            QStringLiteral("after the product of the projection"));
    if (const OnnxFile::Node* more
        = file.nextComputation(after->outputs.value(0), QStringLiteral("after the projection")))
        file.refuse(QStringLiteral(
            "computes %1 after the projection; this model's embedding is the projection itself")
                        .arg(more->op));
    OnnxFile::Linear layer = file.linear(*projection, 2 * 256 * (kMelBins / 8), kDimension, what);
    w.projection = std::move(layer.weight);
    w.projectionBias = std::move(layer.bias);
}

SpeakerEmbedding::~SpeakerEmbedding() = default;

std::vector<float> SpeakerEmbedding::features(std::span<const float> samples)
{
    if (samples.size() < size_t(kFrameLength))
        return {};
    const int frames = int((samples.size() - kFrameLength) / kFrameShift + 1);
    const std::vector<double>& filters = melFilters();
    std::vector<float> out(size_t(frames) * kMelBins);
    std::vector<std::complex<double>> spectrum(kFft);
    double frame[kFrameLength];
    for (int f = 0; f < frames; ++f) {
        const float* s = samples.data() + size_t(f) * kFrameShift;
        double mean = 0;
        for (int i = 0; i < kFrameLength; ++i) {
            frame[i] = double(s[i]) * 32768.0;
            mean += frame[i];
        }
        mean /= kFrameLength;
        for (double& v : frame)
            v -= mean;
        for (int i = kFrameLength - 1; i > 0; --i)
            frame[i] -= 0.97 * frame[i - 1];
        frame[0] -= 0.97 * frame[0];
        std::fill(spectrum.begin(), spectrum.end(), 0.0);
        for (int i = 0; i < kFrameLength; ++i)
            spectrum[size_t(i)] = frame[i] * (0.54 - 0.46 * std::cos(2 * kPi * i / (kFrameLength - 1)));
        fft(spectrum.data());
        for (int b = 0; b < kMelBins; ++b) {
            double energy = 0;
            const double* row = filters.data() + size_t(b) * (kFft / 2);
            for (int i = 0; i < kFft / 2; ++i)
                energy += row[i] * std::norm(spectrum[size_t(i)]);
            out[size_t(f) * kMelBins + size_t(b)] = float(std::log(std::max(energy, double(FLT_EPSILON))));
        }
    }
    for (int b = 0; b < kMelBins; ++b) {
        double mean = 0;
        for (int f = 0; f < frames; ++f)
            mean += out[size_t(f) * kMelBins + size_t(b)];
        mean /= frames;
        for (int f = 0; f < frames; ++f)
            out[size_t(f) * kMelBins + size_t(b)] -= float(mean);
    }
    return out;
}

std::vector<float> SpeakerEmbedding::embed(std::span<const float> samples) const
{
    const std::vector<float> feats = features(samples);
    const int frames = int(feats.size() / kMelBins);
    // The statistics need at least two frames after the three halvings.
    if (frames < 9)
        return {};
    const Weights& w = *m_weights;
    singleThreadedBlas();
    // One channel of [mel band][frame].
    std::vector<float> x(size_t(kMelBins) * size_t(frames));
    for (int t = 0; t < frames; ++t)
        for (int b = 0; b < kMelBins; ++b)
            x[size_t(b) * size_t(frames) + size_t(t)] = feats[size_t(t) * kMelBins + size_t(b)];
    int h = kMelBins, width = frames, oh = 0, ow = 0;
    x = convolve(w.stem, x, h, width, oh, ow);
    relu(x);
    // Each block's second convolution is added straight onto the residual (the input, or its
    // projection), so a block holds two activations at a time rather than three.
    for (const Block& b : w.blocks) {
        std::vector<float> y = convolve(b.first, x, h, width, oh, ow);
        relu(y);
        if (b.shortcut) {
            int hs = 0, ws = 0;
            x = convolve(b.projection, x, h, width, hs, ws);
        }
        int h2 = 0, w2 = 0;
        convolveInto(b.second, y, oh, ow, h2, w2, x, true);
        relu(x);
        h = oh;
        width = ow;
    }
    // Mean and standard deviation (of the unbiased variance) over time of every channel and band.
    const int rows = int(x.size() / size_t(width)); // 256 channels x 10 bands
    std::vector<float> stats(size_t(2 * rows));
    for (int r = 0; r < rows; ++r) {
        const float* v = x.data() + size_t(r) * size_t(width);
        double mean = 0, square = 0;
        for (int t = 0; t < width; ++t)
            mean += v[t];
        mean /= width;
        for (int t = 0; t < width; ++t)
            square += (v[t] - mean) * (v[t] - mean);
        stats[size_t(r)] = float(mean);
        stats[size_t(rows + r)] = float(std::sqrt(square / std::max(width - 1, 1) + 1e-7));
    }
    std::vector<float> embedding(w.projectionBias);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, kDimension, 2 * rows, 1.0f, w.projection.data(), 2 * rows,
        stats.data(), 1, 1.0f, embedding.data(), 1);
    return embedding;
}

} // namespace velquin::inference
