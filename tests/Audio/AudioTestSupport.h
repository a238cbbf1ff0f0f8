#pragma once

// What the audio tests and benchmarks share: test audio made at test time (tones, espeak-ng speech
// resampled by sox, a synthetic room echo; nothing here is stored in the repository), a named
// source with its own ring, partial recordings and plain file helpers.

#include "Audio/AudioSource.h"
#include "Audio/PCMRecordingWriter.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace velquin::test {

// A capture source reduced to what the mixer sees: a name and a ring that the test writes into.
class FakeSource : public AudioSource
{
public:
    explicit FakeSource(QString name)
        : m_name(std::move(name))
    {
    }
    QString name() const override { return m_name; }
    AudioRingBuffer& ringBuffer() override { return m_ring; }

private:
    QString m_name;
    AudioRingBuffer m_ring;
};

// The whole file, or nothing when it cannot be read.
inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the file with `bytes`, creating its folder; throws when that fails.
inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
        || !file.flush())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// A closed partial recording of `samples`, handed over in 20 ms blocks as the mixer does.
inline void writePartial(const QString& path, const std::vector<float>& samples)
{
    PCMRecordingWriter writer(path);
    for (size_t i = 0; i < samples.size(); i += 320) {
        const int n = static_cast<int>(std::min<size_t>(320, samples.size() - i));
        writer.consume(samples.data() + i, n);
    }
    writer.close();
}

inline std::vector<float> sine(double frequency, double seconds, float amplitude = 0.5f, int rate = 16000)
{
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude
            * static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate));
    return out;
}

// Runs a tool with a bounded wait; throws with its error output when it fails.
inline void runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        throw std::runtime_error((program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '))
            + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError()))
                                     .toStdString());
}

inline std::vector<float> readRawFloat(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    const QByteArray bytes = file.readAll();
    std::vector<float> out(static_cast<size_t>(bytes.size()) / sizeof(float));
    std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(float));
    return out;
}

// espeak-ng speech at 16 kHz mono float, normalised to a peak of `peak`.
inline std::vector<float> speech(
    const QString& folder, const QString& name, const QString& voice, const QString& text, float peak = 0.5f)
{
    const QString wav = folder + QLatin1Char('/') + name + QStringLiteral(".wav");
    const QString raw = folder + QLatin1Char('/') + name + QStringLiteral(".f32");
    runTool(QStringLiteral("espeak-ng"),
        { QStringLiteral("-v"), voice, QStringLiteral("-s"), QStringLiteral("160"), QStringLiteral("-w"), wav,
            text });
    runTool(QStringLiteral("sox"),
        { wav, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
            QStringLiteral("-e"), QStringLiteral("floating-point"), QStringLiteral("-b"),
            QStringLiteral("32"), QStringLiteral("-t"), QStringLiteral("raw"), raw, QStringLiteral("norm"),
            QString::number(20 * std::log10(peak), 'f', 2) });
    return readRawFloat(raw);
}

// Repeats `signal` until it is `length` samples long.
// A partial recording of `seconds` of the same spoken sentence over and over (with `pauseSeconds`
// of silence after each) and a little background noise, as a crash would leave it.
inline void writeSpeechPartial(
    const QString& folder, const QString& path, double seconds, double pauseSeconds = 0)
{
    std::vector<float> sentence = speech(folder, QStringLiteral("s"), QStringLiteral("en-us"),
        QStringLiteral("So the plan is to ship the first version in March, "
                       "then collect feedback from the pilot customers."));
    sentence.resize(sentence.size() + static_cast<size_t>(pauseSeconds * 16000), 0.0f);
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    PCMRecordingWriter writer(path);
    std::vector<float> block(320);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(seconds * 16000); i += 320) {
        for (size_t j = 0; j < 320; ++j)
            block[j] = sentence[static_cast<size_t>(i + static_cast<std::int64_t>(j)) % sentence.size()]
                + noise(random);
        writer.consume(block.data(), 320);
    }
    writer.close();
}

inline std::vector<float> loopTo(const std::vector<float>& signal, size_t length)
{
    std::vector<float> out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = signal[i % signal.size()];
    return out;
}

// A room between loudspeaker and microphone: a direct path after `delayMs`, then decaying sparse
// reflections (fixed seed), about -6 dB overall. Sparse keeps the convolution quick in a debug build.
inline std::vector<float> roomImpulseResponse(double delayMs = 60, double rt60Ms = 150, int rate = 16000)
{
    const size_t delay = static_cast<size_t>(delayMs * rate / 1000);
    const size_t tail = static_cast<size_t>(rt60Ms * rate / 1000);
    std::vector<float> h(delay + tail, 0.0f);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    h[delay] = 0.4f;
    const double decay = std::log(1000.0) / static_cast<double>(tail); // -60 dB at the end
    std::uniform_int_distribution<int> pick(0, 11);
    for (size_t i = 1; i < tail; ++i) {
        if (pick(random) == 0)
            h[delay + i]
                = 0.15f * noise(random) * static_cast<float>(std::exp(-decay * static_cast<double>(i)));
    }
    return h;
}

inline std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h)
{
    std::vector<float> y(x.size(), 0.0f);
    for (size_t k = 0; k < h.size(); ++k) {
        if (h[k] == 0.0f)
            continue;
        for (size_t n = k; n < x.size(); ++n)
            y[n] += h[k] * x[n - k];
    }
    return y;
}

inline double energy(const float* samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
}

} // namespace velquin::test
