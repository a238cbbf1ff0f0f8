// The Silero voice-activity model at its real size (random F32 weights in the hub's layout, written
// once into the working folder) over one hour of speech-like audio: seconds per hour and times
// real time on 8, 4 and 1 threads. The part before the recurrence runs across windows on the
// pool; the recurrence runs window after window.

#include "Inference/Models/SileroVad.h"
#include "Inference/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <random>

using namespace velquin::inference;

namespace {

QString modelFolder()
{
    const QString folder = QDir::current().filePath(QStringLiteral("silero-vad-bench"));
    if (QFile::exists(folder + QStringLiteral("/model.safetensors")))
        return folder;
    QDir().mkpath(folder);
    const std::vector<std::pair<const char*, std::vector<int64_t>>> shapes {
        { "stft_conv.weight", { 258, 256, 1 } }, { "conv1.weight", { 128, 3, 129 } },
        { "conv1.bias", { 128 } }, { "conv2.weight", { 64, 3, 128 } }, { "conv2.bias", { 64 } },
        { "conv3.weight", { 64, 3, 64 } }, { "conv3.bias", { 64 } }, { "conv4.weight", { 128, 3, 64 } },
        { "conv4.bias", { 128 } }, { "lstm.Wx", { 512, 128 } }, { "lstm.Wh", { 512, 128 } },
        { "lstm.bias", { 512 } }, { "final_conv.weight", { 1, 1, 128 } }, { "final_conv.bias", { 1 } }
    };
    QJsonObject header;
    QByteArray data;
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.05f);
    for (const auto& [name, shape] : shapes) {
        int64_t count = 1;
        QJsonArray dims;
        for (int64_t d : shape) {
            count *= d;
            dims.append(qint64(d));
        }
        const qint64 from = data.size();
        for (int64_t i = 0; i < count; ++i) {
            const float v = g(rng);
            data.append(reinterpret_cast<const char*>(&v), 4);
        }
        header.insert(QStringLiteral("vad_16k.") + QLatin1String(name),
            QJsonObject { { "dtype", "F32" }, { "shape", dims },
                { "data_offsets", QJsonArray { from, data.size() } } });
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    text.append(QByteArray((8 - text.size() % 8) % 8, ' '));
    QFile file(folder + QStringLiteral("/model.safetensors"));
    file.open(QIODevice::WriteOnly);
    const quint64 length = quint64(text.size());
    file.write(reinterpret_cast<const char*>(&length), 8);
    file.write(text);
    file.write(data);
    return folder;
}

// Noise shaped into syllables with pauses: the model's cost does not depend on what it hears.
const std::vector<float>& hour()
{
    static const std::vector<float> audio = [] {
        std::vector<float> a(size_t(3600) * 16000);
        std::mt19937 rng(2);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (size_t i = 0; i < a.size(); ++i) {
            const double t = double(i) / 16000;
            const bool pause = std::fmod(t, 13.0) > 11.5;
            a[i] = pause ? 3e-4f * n(rng) : float(0.1 * std::pow(std::sin(M_PI * 4.0 * t), 2.0)) * n(rng);
        }
        return a;
    }();
    return audio;
}

void BM_VoiceActivityHour(benchmark::State& state)
{
    const SileroVad model(modelFolder());
    const std::vector<float>& audio = hour();
    ThreadPool pool(int(state.range(0)));
    double seconds = 0;
    size_t spans = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        spans = detectSpeech(model, audio, {}, {}, &pool).size();
        seconds = clock.nsecsElapsed() / 1e9;
        benchmark::DoNotOptimize(spans);
    }
    state.counters["s_per_hour"] = seconds;
    state.counters["x_realtime"] = 3600.0 / seconds;
}

} // namespace

BENCHMARK(BM_VoiceActivityHour)
    ->Arg(8)
    ->Arg(4)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_MAIN();
