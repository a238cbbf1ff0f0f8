#include "Inference/Models/SileroVad.h"

#include "Inference/Blas.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/FloatWeights.h"
#include "Inference/ThreadPool.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace velquin::inference {

namespace {

constexpr int kFilters = 258; // real and imaginary parts of 129 frequencies
constexpr int kBins = kFilters / 2;
constexpr int kFilterLength = 256;
constexpr int kHop = 128;
constexpr int kInput = SileroVad::kContextSamples + SileroVad::kWindowSamples; // 576
constexpr int kPadded = kInput + 64; // reflected past the end
constexpr int kFrames = (kPadded - kFilterLength) / kHop + 1; // 4

float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}

// y[rows][n] = x[rows][k] w^T (w [n][k]) + bias, then ReLU when asked; one thread's BLAS call.
void product(const float* x, int rows, int k, const std::vector<float>& w, int n, const float* bias,
    bool relu, float* y)
{
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, n, k, 1.0f, x, k, w.data(), k, 0.0f, y, n);
    for (int r = 0; r < rows; ++r) {
        float* row = y + size_t(r) * size_t(n);
        if (bias)
            for (int c = 0; c < n; ++c)
                row[c] += bias[c];
        if (relu)
            for (int c = 0; c < n; ++c)
                row[c] = std::max(row[c], 0.0f);
    }
}

// One convolution of kernel 3, padding 1, over the windows of a block at once: activations are
// [window][frame][channel] and the weights [out][3][in], so each output frame is one row of a
// matrix product with the three input frames around it side by side.
struct Conv
{
    int in = 0, out = 0, stride = 1;
    std::vector<float> w, b;

    int outFrames(int frames) const { return (frames + 2 - 3) / stride + 1; }

    void run(const float* x, int windows, int frames, std::vector<float>& columns, float* y) const
    {
        const int outT = outFrames(frames);
        columns.assign(size_t(windows) * size_t(outT) * 3 * size_t(in), 0.0f);
        for (int wi = 0; wi < windows; ++wi)
            for (int t = 0; t < outT; ++t) {
                float* col = columns.data() + (size_t(wi) * size_t(outT) + size_t(t)) * 3 * size_t(in);
                for (int k = 0; k < 3; ++k) {
                    const int at = t * stride + k - 1;
                    if (at >= 0 && at < frames)
                        std::copy_n(
                            x + (size_t(wi) * size_t(frames) + size_t(at)) * size_t(in), in, col + k * in);
                }
            }
        product(columns.data(), windows * outT, 3 * in, w, out, b.data(), true, y);
    }
};

} // namespace

struct SileroVad::Weights
{
    std::vector<float> basis; // [258][256]
    Conv conv[4];
    std::vector<float> wx, wh, bias; // [512][128], [512][128], [512]
    std::vector<float> head; // [128]
    float headBias = 0;
};

SileroVad::SileroVad(const QString& folder)
    : m_weights(std::make_unique<Weights>())
{
    const FloatWeights weights(folder, QStringLiteral("voice-activity model"));
    auto read = [&](const char* name, const std::vector<int64_t>& shape) {
        return weights.read(QStringLiteral("vad_16k.") + QLatin1String(name), shape);
    };
    Weights& w = *m_weights;
    w.basis = read("stft_conv.weight", { kFilters, kFilterLength, 1 });
    const int channels[5] = { kBins, 128, 64, 64, 128 };
    const int strides[4] = { 1, 2, 2, 1 };
    for (int l = 0; l < 4; ++l) {
        const QByteArray name = "conv" + QByteArray::number(l + 1);
        Conv& c = w.conv[l];
        c.in = channels[l];
        c.out = channels[l + 1];
        c.stride = strides[l];
        c.w = read((name + ".weight").constData(), { c.out, 3, c.in });
        c.b = read((name + ".bias").constData(), { c.out });
    }
    w.wx = read("lstm.Wx", { 4 * kHidden, kHidden });
    w.wh = read("lstm.Wh", { 4 * kHidden, kHidden });
    w.bias = read("lstm.bias", { 4 * kHidden });
    w.head = read("final_conv.weight", { 1, 1, kHidden });
    w.headBias = read("final_conv.bias", { 1 })[0];
}

SileroVad::~SileroVad() = default;

// Everything before the recurrence: the transform, the convolutions and the LSTM's input part
// (Wx x + bias), for `windows` windows of 576 samples each (the window with its context). Needs no
// state, so blocks of windows can be encoded side by side.
void SileroVad::encode(const float* inputs, int windows, float* gates) const
{
    const Weights& w = *m_weights;
    singleThreadedBlas();
    // Every frame of every window a row: the window reflected past its end, the last sample itself
    // not repeated.
    std::vector<float> frames(size_t(windows) * kFrames * kFilterLength);
    for (int wi = 0; wi < windows; ++wi) {
        float x[kPadded];
        std::copy_n(inputs + size_t(wi) * kInput, kInput, x);
        for (int j = 0; j < kPadded - kInput; ++j)
            x[kInput + j] = x[kInput - 2 - j];
        for (int t = 0; t < kFrames; ++t)
            std::copy_n(x + t * kHop, kFilterLength,
                frames.data() + (size_t(wi) * kFrames + size_t(t)) * kFilterLength);
    }
    std::vector<float> spectrum(size_t(windows) * kFrames * kFilters);
    product(
        frames.data(), windows * kFrames, kFilterLength, w.basis, kFilters, nullptr, false, spectrum.data());
    // Room for the widest activations: 129 bins per frame.
    std::vector<float> a(size_t(windows) * kFrames * kBins), b(size_t(windows) * kFrames * kBins), columns;
    for (size_t r = 0; r < size_t(windows) * kFrames; ++r) {
        const float* s = spectrum.data() + r * kFilters;
        for (int f = 0; f < kBins; ++f)
            a[r * kBins + size_t(f)] = std::sqrt(s[f] * s[f] + s[f + kBins] * s[f + kBins]);
    }
    int count = kFrames;
    float* in = a.data();
    float* out = b.data();
    for (int l = 0; l < 4; ++l) {
        w.conv[l].run(in, windows, count, columns, out);
        count = w.conv[l].outFrames(count);
        std::swap(in, out);
    }
    // One frame is left: the features, [window][128].
    product(in, windows, kHidden, w.wx, 4 * kHidden, w.bias.data(), false, gates);
}

// The recurrence and the output, from a window's input part of the gates.
float SileroVad::step(const float* inputGates, State& state) const
{
    const Weights& w = *m_weights;
    float gates[4 * kHidden];
    std::copy_n(inputGates, 4 * kHidden, gates);
    singleThreadedBlas();
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * kHidden, kHidden, 1.0f, w.wh.data(), kHidden, state.h.data(),
        1, 1.0f, gates, 1);
    float result = w.headBias;
    for (int i = 0; i < kHidden; ++i) {
        const float input = sigmoid(gates[i]);
        const float forget = sigmoid(gates[kHidden + i]);
        const float cell = std::tanh(gates[2 * kHidden + i]);
        const float output = sigmoid(gates[3 * kHidden + i]);
        const float c = forget * state.c[size_t(i)] + input * cell;
        const float h = output * std::tanh(c);
        state.c[size_t(i)] = c;
        state.h[size_t(i)] = h;
        result += w.head[size_t(i)] * std::max(h, 0.0f);
    }
    return sigmoid(result);
}

float SileroVad::probability(std::span<const float> window, State& state) const
{
    float x[kInput];
    std::copy(state.context.begin(), state.context.end(), x);
    const size_t n = std::min(window.size(), size_t(kWindowSamples));
    std::copy_n(window.begin(), n, x + kContextSamples);
    std::fill(x + kContextSamples + n, x + kInput, 0.0f);
    std::copy(x + kInput - kContextSamples, x + kInput, state.context.begin());
    float gates[4 * kHidden];
    encode(x, 1, gates);
    return step(gates, state);
}

std::vector<float> SileroVad::probabilities(
    std::span<const float> samples, State& state, ThreadPool* pool) const
{
    const size_t windows = (samples.size() + kWindowSamples - 1) / kWindowSamples;
    if (windows == 0)
        return {};
    // Each window's input: the 64 samples before it (the state's context for the first) and its own.
    std::vector<float> inputs(windows * kInput, 0.0f);
    for (size_t i = 0; i < windows; ++i) {
        float* x = inputs.data() + i * kInput;
        const size_t from = i * kWindowSamples;
        if (i == 0)
            std::copy(state.context.begin(), state.context.end(), x);
        else
            std::copy_n(samples.begin() + long(from - kContextSamples), kContextSamples, x);
        std::copy_n(samples.begin() + long(from), std::min(samples.size() - from, size_t(kWindowSamples)),
            x + kContextSamples);
    }
    std::copy_n(inputs.data() + windows * kInput - kContextSamples, kContextSamples, state.context.begin());

    // Blocks of 32 windows (128 rows of frames in the products) across the workers.
    constexpr size_t kBlock = 32;
    std::vector<float> gates(windows * 4 * kHidden);
    const int blocks = int((windows + kBlock - 1) / kBlock);
    auto encodeBlock = [&](int block, int) {
        const size_t from = size_t(block) * kBlock;
        const int count = int(std::min(kBlock, windows - from));
        encode(inputs.data() + from * kInput, count, gates.data() + from * 4 * kHidden);
    };
    if (pool)
        pool->parallelFor(blocks, [&](int block, int worker) { encodeBlock(block, worker); });
    else
        for (int block = 0; block < blocks; ++block)
            encodeBlock(block, 0);
    std::vector<float> out(windows);
    for (size_t i = 0; i < windows; ++i)
        out[i] = step(gates.data() + i * 4 * kHidden, state);
    return out;
}

SpeechSegmenter::SpeechSegmenter(VoiceActivitySettings settings)
    : m_settings(settings)
{
}

void SpeechSegmenter::close(int64_t end, std::vector<SpeechSpan>& closed)
{
    const auto minSpeech = int64_t(std::llround(m_settings.minSpeechSeconds * SileroVad::kSampleRate));
    if (end - m_start >= minSpeech)
        closed.push_back({ m_start, end });
    m_inSpeech = false;
    m_quietSince = -1;
}

void SpeechSegmenter::push(float probability, std::vector<SpeechSpan>& closed)
{
    const int64_t at = m_window * SileroVad::kWindowSamples;
    ++m_window;
    if (probability >= m_settings.onset) {
        m_quietSince = -1;
        if (!m_inSpeech) {
            m_inSpeech = true;
            m_start = at;
        }
        return;
    }
    if (!m_inSpeech || probability >= m_settings.offset)
        return;
    if (m_quietSince < 0)
        m_quietSince = at;
    const auto minSilence = int64_t(std::llround(m_settings.minSilenceSeconds * SileroVad::kSampleRate));
    // The quiet stretch counts whole windows, this one included.
    if (at + SileroVad::kWindowSamples - m_quietSince >= minSilence)
        close(m_quietSince, closed);
}

void SpeechSegmenter::finish(int64_t totalSamples, std::vector<SpeechSpan>& closed)
{
    if (m_inSpeech)
        close(std::min(totalSamples, m_quietSince >= 0 ? m_quietSince : totalSamples), closed);
}

std::vector<SpeechSpan> detectSpeech(const SileroVad& model, std::span<const float> samples,
    const VoiceActivitySettings& settings, std::stop_token stop, ThreadPool* pool)
{
    std::vector<SpeechSpan> spans;
    SpeechSegmenter segmenter(settings);
    SileroVad::State state;
    // About 33 s at a time: the stop request is heard between blocks.
    constexpr size_t kBlock = 1024 * SileroVad::kWindowSamples;
    for (size_t at = 0; at < samples.size(); at += kBlock) {
        if (stop.stop_requested())
            return spans;
        const size_t n = std::min(samples.size() - at, kBlock);
        for (float p : model.probabilities(samples.subspan(at, n), state, pool))
            segmenter.push(p, spans);
    }
    segmenter.finish(int64_t(samples.size()), spans);
    return spans;
}

} // namespace velquin::inference
