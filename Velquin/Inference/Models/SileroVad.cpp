#include "Inference/Models/SileroVad.h"

#include "Inference/InferenceError.h"
#include "Inference/Safetensors.h"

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

// One convolution of kernel 3, padding 1: `in` is [channels][frames] and `w` [out][3][in].
struct Conv
{
    int in = 0, out = 0, stride = 1;
    std::vector<float> w, b;

    int outFrames(int frames) const { return (frames + 2 - 3) / stride + 1; }

    void run(const float* x, int frames, float* y) const
    {
        const int outT = outFrames(frames);
        for (int o = 0; o < out; ++o) {
            for (int t = 0; t < outT; ++t) {
                float sum = b[size_t(o)];
                for (int k = 0; k < 3; ++k) {
                    const int at = t * stride + k - 1;
                    if (at < 0 || at >= frames)
                        continue;
                    const float* wk = w.data() + (size_t(o) * 3 + size_t(k)) * size_t(in);
                    for (int i = 0; i < in; ++i)
                        sum += wk[i] * x[size_t(i) * size_t(frames) + size_t(at)];
                }
                y[size_t(o) * size_t(outT) + size_t(t)] = std::max(sum, 0.0f);
            }
        }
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
    const QString path = QDir(folder).filePath(QStringLiteral("model.safetensors"));
    if (!QFileInfo(path).isFile())
        throw InferenceError(
            QStringLiteral("The voice-activity model in %1 has no model.safetensors").arg(folder));
    const SafetensorsFile file(path);
    auto read = [&](const char* name, std::vector<int64_t> shape) {
        const QString full = QStringLiteral("vad_16k.") + QLatin1String(name);
        if (!file.contains(full))
            throw InferenceError(QStringLiteral("%1 has no tensor %2").arg(path, full));
        const TensorView& t = file.tensor(full);
        if (t.shape != shape) {
            QStringList dims;
            for (int64_t d : shape)
                dims << QString::number(d);
            throw InferenceError(QStringLiteral("%1 in %2 has shape %3; this voice-activity model needs [%4]")
                                     .arg(full, path, t.shapeText(), dims.join(QStringLiteral(", "))));
        }
        if (t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16)
            throw InferenceError(QStringLiteral("%1 in %2 is of type %3, not a float type")
                                     .arg(full, path, dtypeName(t.dtype)));
        return toFloatVector(t);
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

float SileroVad::probability(std::span<const float> window, State& state) const
{
    const Weights& w = *m_weights;
    float x[kPadded];
    std::copy(state.context.begin(), state.context.end(), x);
    const size_t n = std::min(window.size(), size_t(kWindowSamples));
    std::copy_n(window.begin(), n, x + kContextSamples);
    std::fill(x + kContextSamples + n, x + kInput, 0.0f);
    // Reflected past the end, the last sample itself not repeated.
    for (int j = 0; j < kPadded - kInput; ++j)
        x[kInput + j] = x[kInput - 2 - j];
    std::copy(x + kInput - kContextSamples, x + kInput, state.context.begin());

    // Magnitudes [bin][frame].
    float spectrum[kBins * kFrames];
    for (int f = 0; f < kBins; ++f) {
        const float* re = w.basis.data() + size_t(f) * kFilterLength;
        const float* im = w.basis.data() + size_t(f + kBins) * kFilterLength;
        for (int t = 0; t < kFrames; ++t) {
            const float* s = x + t * kHop;
            float a = 0, b = 0;
            for (int k = 0; k < kFilterLength; ++k) {
                a += re[k] * s[k];
                b += im[k] * s[k];
            }
            spectrum[f * kFrames + t] = std::sqrt(a * a + b * b);
        }
    }

    float bufferA[128 * kFrames], bufferB[128 * kFrames];
    const float* in = spectrum;
    float* out = bufferA;
    int frames = kFrames;
    for (int l = 0; l < 4; ++l) {
        w.conv[l].run(in, frames, out);
        frames = w.conv[l].outFrames(frames);
        in = out;
        out = out == bufferA ? bufferB : bufferA;
    }
    const float* features = in; // [128][1]

    float gates[4 * kHidden];
    for (int g = 0; g < 4 * kHidden; ++g) {
        const float* wx = w.wx.data() + size_t(g) * kHidden;
        const float* wh = w.wh.data() + size_t(g) * kHidden;
        float sum = w.bias[size_t(g)];
        for (int i = 0; i < kHidden; ++i)
            sum += wx[i] * features[i] + wh[i] * state.h[size_t(i)];
        gates[g] = sum;
    }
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
    const VoiceActivitySettings& settings, std::stop_token stop)
{
    std::vector<SpeechSpan> spans;
    SpeechSegmenter segmenter(settings);
    SileroVad::State state;
    size_t at = 0;
    for (; at < samples.size(); at += SileroVad::kWindowSamples) {
        if (stop.stop_requested())
            return spans;
        const size_t n = std::min(samples.size() - at, size_t(SileroVad::kWindowSamples));
        segmenter.push(model.probability(samples.subspan(at, n), state), spans);
    }
    segmenter.finish(int64_t(samples.size()), spans);
    return spans;
}

} // namespace velquin::inference
