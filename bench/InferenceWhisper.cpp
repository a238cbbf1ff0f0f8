// Whisper-shaped models with random F16 weights at full size ("small": 12 + 12 layers of width 768;
// "large-v3-turbo": 32 encoder and 4 decoder layers of width 1280, 128 mel bins), written once into
// the working folder with a tokenizer of Whisper's vocabulary layout. Measures the encoder's time
// for one 30 s window at 8 and 4 threads, the decoder's time per token with the window's
// cross-attention cached, peak resident memory, and the whole recogniser (pause-based chunking,
// log-mel, encoder, decoding rules) over one hour of speech-like audio.
//
// The encoder's figures come with the float multiply-add peak of the cores used, measured in the
// same run, and the encoder's share of it (its multiply-adds per window from the shape).
//
// Random weights never end a window by themselves: the hour caps each window at the number of
// tokens real speech gives (about 128 per 30 s), decodes without timestamps so that each window is
// decoded once, and turns the temperature fallback off (garbage text would trigger it every time).

#include "InferenceBenchModel.h"

#include "Inference/Models/FloatProducts.h"
#include "Inference/Models/Whisper.h"
#include "Inference/Models/WhisperMel.h"
#include "Inference/Tensor.h"
#include "Transcription/OnDeviceWhisper.h"

#include "SpeechBench.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QElapsedTimer>

#include <chrono>
#include <cmath>
#include <map>
#include <utility>
#include <random>
#include <sys/resource.h>

using namespace velquin::inference;
using velquin::bench::bestRate;
using velquin::bench::peakRssMB;
using velquin::bench::speechLikeHour;

namespace {

struct Shape
{
    const char* name;
    int width, encoderLayers, decoderLayers, heads, ffn, mels, vocab;
};

const Shape kShapes[] = {
    { "small", 768, 12, 12, 12, 3072, 80, 51865 },
    { "large-v3-turbo", 1280, 32, 4, 20, 5120, 128, 51866 },
};

QString folderFor(const Shape& s)
{
    return QDir::current().filePath(QStringLiteral("whisper-%1-bench").arg(QLatin1String(s.name)));
}

// Random F16 weights (norm weights 1, biases 0) in the hub's tensor names.
void ensureModel(const Shape& s)
{
    const QString folder = folderFor(s);
    if (QFile::exists(folder + QStringLiteral("/model.safetensors")))
        return;
    QDir().mkpath(folder);
    std::vector<std::pair<QString, std::vector<int64_t>>> tensors;
    const int64_t d = s.width;
    auto add = [&](const QString& name, std::vector<int64_t> shape) { tensors.emplace_back(name, std::move(shape)); };
    add(QStringLiteral("model.encoder.conv1.weight"), { d, s.mels, 3 });
    add(QStringLiteral("model.encoder.conv1.bias"), { d });
    add(QStringLiteral("model.encoder.conv2.weight"), { d, d, 3 });
    add(QStringLiteral("model.encoder.conv2.bias"), { d });
    add(QStringLiteral("model.encoder.embed_positions.weight"), { 1500, d });
    add(QStringLiteral("model.decoder.embed_tokens.weight"), { s.vocab, d });
    add(QStringLiteral("model.decoder.embed_positions.weight"), { 448, d });
    for (const char* side : { "encoder", "decoder" }) {
        add(QStringLiteral("model.%1.layer_norm.weight").arg(QLatin1String(side)), { d });
        add(QStringLiteral("model.%1.layer_norm.bias").arg(QLatin1String(side)), { d });
        const bool decoder = QLatin1String(side) == QLatin1String("decoder");
        for (int l = 0; l < (decoder ? s.decoderLayers : s.encoderLayers); ++l) {
            const QString p = QStringLiteral("model.%1.layers.%2.").arg(QLatin1String(side)).arg(l);
            QStringList blocks { QStringLiteral("self_attn") };
            if (decoder)
                blocks << QStringLiteral("encoder_attn");
            for (const QString& b : blocks) {
                for (const char* proj : { "q_proj", "k_proj", "v_proj", "out_proj" }) {
                    add(p + b + QLatin1Char('.') + QLatin1String(proj) + QStringLiteral(".weight"), { d, d });
                    if (QLatin1String(proj) != QLatin1String("k_proj"))
                        add(p + b + QLatin1Char('.') + QLatin1String(proj) + QStringLiteral(".bias"), { d });
                }
                add(p + b + QStringLiteral("_layer_norm.weight"), { d });
                add(p + b + QStringLiteral("_layer_norm.bias"), { d });
            }
            add(p + QStringLiteral("fc1.weight"), { s.ffn, d });
            add(p + QStringLiteral("fc1.bias"), { s.ffn });
            add(p + QStringLiteral("fc2.weight"), { d, s.ffn });
            add(p + QStringLiteral("fc2.bias"), { d });
            add(p + QStringLiteral("final_layer_norm.weight"), { d });
            add(p + QStringLiteral("final_layer_norm.bias"), { d });
        }
    }
    QJsonObject header;
    qint64 offset = 0;
    for (const auto& [name, shape] : tensors) {
        QJsonArray dims;
        qint64 n = 1;
        for (int64_t x : shape) {
            dims.append(qint64(x));
            n *= x;
        }
        header[name] = QJsonObject { { "dtype", "F16" }, { "shape", dims },
            { "data_offsets", QJsonArray { offset, offset + n * 2 } } };
        offset += n * 2;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (text.size() % 8)
        text.append(' ');
    QFile out(folder + QStringLiteral("/model.safetensors"));
    if (!out.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(out.fileName()));
    const quint64 length = quint64(text.size());
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.02f);
    for (const auto& [name, shape] : tensors) {
        int64_t n = 1;
        for (int64_t x : shape)
            n *= x;
        const bool norm = name.endsWith(QStringLiteral("norm.weight"));
        const bool bias = name.endsWith(QStringLiteral(".bias"));
        std::vector<uint16_t> values(static_cast<size_t>(n));
        for (auto& v : values)
            v = floatToF16(norm ? 1.0f : bias ? 0.0f : normal(rng));
        out.write(reinterpret_cast<const char*>(values.data()), qint64(values.size() * 2));
    }
    out.close();
    QFile config(folder + QStringLiteral("/config.json"));
    config.open(QIODevice::WriteOnly);
    config.write(QJsonDocument(QJsonObject { { "model_type", "whisper" }, { "num_mel_bins", s.mels },
                                   { "d_model", s.width }, { "encoder_layers", s.encoderLayers },
                                   { "decoder_layers", s.decoderLayers }, { "encoder_attention_heads", s.heads },
                                   { "decoder_attention_heads", s.heads }, { "encoder_ffn_dim", s.ffn },
                                   { "decoder_ffn_dim", s.ffn }, { "vocab_size", s.vocab },
                                   { "max_source_positions", 1500 }, { "max_target_positions", 448 } })
                     .toJson());
}

void writeJson(const QString& path, const QJsonObject& o)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(o).toJson(QJsonDocument::Compact)) < 0)
        qFatal("cannot write %s", qPrintable(path));
}

// Whisper's vocabulary layout: 50,257 text tokens (the 256 byte symbols, then made-up words), the
// special tokens with 99 languages, and 1,501 timestamps: 51,865 in all.
void ensureRecognizerFiles(const Shape& s)
{
    const QString folder = folderFor(s);
    if (QFile::exists(folder + QStringLiteral("/tokenizer.json")))
        return;
    QString symbols[256];
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        symbols[b] = QString(QChar(printable ? b : 256 + extra++));
    }
    QJsonObject vocab;
    for (int b = 0; b < 256; ++b)
        vocab[symbols[b]] = b;
    for (int id = 256; id < 50257; ++id) {
        QString word = symbols[' '];
        for (int v = id; v > 0; v /= 26)
            word += QChar('a' + v % 26);
        vocab[word] = id;
    }
    QJsonArray added;
    auto special = [&](int id, const QString& content) {
        added.append(QJsonObject { { "id", id }, { "content", content }, { "single_word", false }, { "lstrip", false },
            { "rstrip", false }, { "normalized", false }, { "special", true } });
    };
    QJsonObject languages;
    int id = 50257;
    special(id++, QStringLiteral("<|endoftext|>"));
    special(id++, QStringLiteral("<|startoftranscript|>"));
    for (int l = 0; l < 99; ++l) {
        const QString name = l == 0 ? QStringLiteral("<|en|>") : l == 1 ? QStringLiteral("<|de|>") : QStringLiteral("<|x%1|>").arg(l);
        languages[name] = id;
        special(id++, name);
    }
    for (const char* name : { "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
             "<|notimestamps|>" })
        special(id++, QLatin1String(name));
    for (int t = 0; t <= 1500; ++t)
        special(id++, QStringLiteral("<|%1|>").arg(t * 0.02, 0, 'f', 2));
    const QJsonObject byteLevel { { "type", "ByteLevel" }, { "add_prefix_space", false }, { "trim_offsets", true },
        { "use_regex", true } };
    writeJson(folder + QStringLiteral("/tokenizer.json"),
        QJsonObject { { "version", "1.0" }, { "added_tokens", added }, { "pre_tokenizer", byteLevel },
            { "decoder", byteLevel },
            { "model", QJsonObject { { "type", "BPE" }, { "vocab", vocab }, { "merges", QJsonArray {} } } } });
    writeJson(folder + QStringLiteral("/generation_config.json"),
        QJsonObject { { "lang_to_id", languages }, { "is_multilingual", true } });
    writeJson(folder + QStringLiteral("/preprocessor_config.json"),
        QJsonObject { { "feature_size", s.mels }, { "n_fft", 400 }, { "hop_length", 160 }, { "sampling_rate", 16000 } });
}

std::map<std::pair<int, int>, std::unique_ptr<WhisperModel>> g_models;

WhisperModel& modelFor(int shape, int threads)
{
    auto& m = g_models[{ shape, threads }];
    if (!m) {
        g_models.clear(); // one model in memory at a time
        ensureModel(kShapes[shape]);
        auto& fresh = g_models[{ shape, threads }];
        fresh = WhisperModel::load(folderFor(kShapes[shape]), threads);
        return *fresh;
    }
    return *m;
}

std::map<int, double> g_floatPeak; // float multiply-adds per second by thread count, this run

// Independent chains of 16-float fused multiply-adds, enough of them to hide their latency. The
// accumulators stay in registers: each is tied to an empty assembly statement, not to memory.
template <size_t... Chain>
__attribute__((target("avx512f"))) double avx512FloatMultiplyAdds(long rounds, std::index_sequence<Chain...>)
{
    __m512 acc[sizeof...(Chain)];
    ((acc[Chain] = _mm512_set1_ps(0.0f)), ...);
    const __m512 m = _mm512_set1_ps(0.999f), c = _mm512_set1_ps(0.001f);
    for (long r = 0; r < rounds; ++r) {
        ((acc[Chain] = _mm512_fmadd_ps(acc[Chain], m, c)), ...);
        ([&] { asm volatile("" : "+v"(acc[Chain])); }(), ...);
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, (acc[Chain] + ...));
    benchmark::DoNotOptimize(lanes[0]);
    return double(rounds) * sizeof...(Chain) * 16;
}

// The float multiply-add peak of `threads` cores: the limit of the encoder's products.
void BM_FloatPeak(benchmark::State& state)
{
    const int threads = int(state.range(0));
    if (!__builtin_cpu_supports("avx512f")) {
        state.SkipWithError("no AVX-512 on this CPU");
        return;
    }
    const double best = bestRate(state, threads,
        [] { return avx512FloatMultiplyAdds(20000000, std::make_index_sequence<12> {}); });
    g_floatPeak[threads] = best;
    state.counters["GMAC/s"] = best / 1e9;
}

// The encoder's widest product alone ("small": 1,500 frames by the joint q, k and v, 768 terms; F16
// panels), on the pool's threads, as a share of the float peak: what the panel kernel reaches
// without attention, norms or hand-offs between steps.
void BM_WhisperPanelProduct(benchmark::State& state)
{
    const int threads = int(state.range(0));
    if (!__builtin_cpu_supports("avx512f")) {
        state.SkipWithError("no AVX-512 on this CPU");
        return;
    }
    constexpr int frames = 1500, terms = 768, outputs = 3 * 768;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> x(size_t(frames) * terms), y(size_t(frames) * outputs);
    std::vector<uint16_t> w(size_t(outputs) * terms);
    for (auto& v : x)
        v = value(rng);
    for (auto& v : w)
        v = floatToF16(0.05f * value(rng));
    const PanelMatrix panels = PanelMatrix::fromFloat16(w.data(), outputs, terms);
    ThreadPool pool(threads);
    double seconds = 1e30;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        multiply(pool, x.data(), terms, frames, panels, y.data(), outputs, false, [](int, int, int, int) {});
        seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double macs = double(frames) * terms * outputs;
    state.counters["GMAC_per_s"] = macs / seconds / 1e9;
    if (const auto peak = g_floatPeak.find(threads); peak != g_floatPeak.end())
        state.counters["peak_share"] = macs / seconds / peak->second;
}

// The multiply-adds of one window's encoder: both convolutions, every layer's products and
// attention over 1,500 frames, and every decoder layer's keys and values of the audio.
double encoderMultiplyAdds(const Shape& s)
{
    const double d = s.width, frames = 1500;
    const double front = 3000 * d * s.mels * 3 + frames * d * d * 3;
    const double layer = frames * (4 * d * d + 2 * d * s.ffn) + 2 * frames * frames * d;
    return front + s.encoderLayers * layer + s.decoderLayers * frames * 2 * d * d;
}

std::vector<float> windowMel(int bins)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> audio(static_cast<size_t>(WhisperMel::kWindowSamples));
    for (auto& s : audio)
        s = noise(rng);
    return WhisperMel(bins).compute(audio);
}

void BM_WhisperMel(benchmark::State& state)
{
    const WhisperMel mel(80);
    std::vector<float> audio(WhisperMel::kWindowSamples, 0.01f);
    for (auto _ : state)
        benchmark::DoNotOptimize(mel.compute(audio));
}

void BM_WhisperEncode(benchmark::State& state)
{
    g_models.clear(); // loaded afresh, to time the loading (mapping, packing the window's matrices)
    const auto loading = std::chrono::steady_clock::now();
    WhisperModel& model = modelFor(int(state.range(0)), int(state.range(1)));
    state.counters["loadSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - loading).count();
    const auto mel = windowMel(model.config().melBins);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.encode(mel).data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    seconds /= double(state.iterations());
    state.SetLabel(kShapes[state.range(0)].name);
    state.counters["peakRssMB"] = peakRssMB();
    const double macs = encoderMultiplyAdds(kShapes[state.range(0)]);
    state.counters["GMAC"] = macs / 1e9;
    state.counters["GMAC_per_s"] = macs / seconds / 1e9;
    if (const auto peak = g_floatPeak.find(int(state.range(1))); peak != g_floatPeak.end()) {
        // Seconds per window at the peak, and the share of it reached.
        state.counters["floorSeconds"] = macs / peak->second;
        state.counters["peak_share"] = macs / peak->second / seconds;
    }
}

void BM_WhisperDecodeToken(benchmark::State& state)
{
    WhisperModel& model = modelFor(int(state.range(0)), int(state.range(1)));
    model.encode(windowMel(model.config().melBins));
    const std::vector<int> prompt { 50258, 50259, 50360, 50364 };
    model.decode(prompt);
    int token = 400;
    for (auto _ : state) {
        if (model.position() >= 224) {
            state.PauseTiming();
            model.resetSequence();
            model.decode(prompt);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(model.decode(std::span<const int>(&token, 1)).data());
        token = (token * 7 + 13) % 50000;
    }
    state.SetLabel(kShapes[state.range(0)].name);
    state.counters["peakRssMB"] = peakRssMB();
}

void BM_WhisperHour(benchmark::State& state)
{
    g_models.clear();
    const Shape& shape = kShapes[state.range(0)];
    ensureModel(shape);
    ensureRecognizerFiles(shape);
    const int threads = int(state.range(1));
    const auto recognizer = velquin::OnDeviceWhisperRecognizer::load(folderFor(shape), threads);
    const std::vector<float> audio = velquin::bench::speechLikeHour();
    velquin::WhisperDecodingOptions options;
    options.language = QStringLiteral("en");
    options.sampleLength = 128;
    options.withoutTimestamps = true;
    options.temperatureFallbackCount = 0;
    double seconds = 0, encoding = 0, decoding = 0;
    int windows = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const auto records = recognizer->transcribeSamples(audio, options);
        seconds = clock.nsecsElapsed() / 1e9;
        windows = int(records.size());
        if (!records.isEmpty()) {
            encoding = records.front().timings.encoding;
            decoding = records.front().timings.decoding;
        }
    }
    state.SetLabel(QStringLiteral("%1, %2 threads, %3 windows")
                       .arg(QString::fromUtf8(shape.name))
                       .arg(threads)
                       .arg(windows)
                       .toStdString());
    state.counters["audioMinutes"] = 60;
    state.counters["totalSeconds"] = seconds;
    state.counters["encodeSeconds"] = encoding;
    state.counters["decodeSeconds"] = decoding;
    state.counters["timesRealTime"] = 3600.0 / seconds;
    if (const auto peak = g_floatPeak.find(threads); peak != g_floatPeak.end() && encoding > 0)
        state.counters["encode_peak_share"] = windows * encoderMultiplyAdds(shape) / peak->second / encoding;
}

} // namespace

BENCHMARK(BM_FloatPeak)->Arg(8)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperPanelProduct)->Arg(8)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperMel)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WhisperEncode)
    ->Args({ 0, 8 })
    ->Args({ 0, 4 })
    ->Args({ 1, 8 })
    ->Args({ 1, 4 })
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WhisperDecodeToken)
    ->Args({ 0, 8 })
    ->Args({ 0, 4 })
    ->Args({ 1, 8 })
    ->Args({ 1, 4 })
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_WhisperHour)->Args({ 0, 8 })->Args({ 1, 8 })->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
