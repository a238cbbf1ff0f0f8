// Qwen3-ASR at full size with random weights (0.6B: an encoder of 18 layers of width 896 and a
// 28-layer decoder of width 1024; 1.7B: 24 encoder layers of width 1024, a decoder of width 2048;
// the decoder in 4-bit MLX codes, the audio tower in F16), written once into the working folder in
// the repositories' layout. Measures one hour of speech-like audio recognised utterance by
// utterance (at most 10 s each, as the voice-activity model cuts them) on 8 threads: total time,
// the time of each stage (spectrogram, encoder, prompt, decoding), CPU time of the whole process
// and peak resident memory.
//
// Random weights never end an utterance by themselves: each is capped at the tokens real speech
// gives (the language tag and about four tokens a second). The voice-activity model's own cost is
// measured by bench_InferenceSileroVad.

#include "InferenceBenchModel.h"
#include "SpeechBench.h"

#include "Inference/Models/Qwen3Asr.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>

using namespace velquin::inference;
using namespace velquin::bench;

namespace {

struct Size
{
    const char* name;
    int width, layers, heads, ffn, hidden, intermediate;
};

const Size kSizes[] = {
    { "0.6B", 896, 18, 14, 3584, 1024, 3072 },
    { "1.7B", 1024, 24, 16, 4096, 2048, 6144 },
};

constexpr int kVocab = 151936;
constexpr int kChannels = 480;

QString folderFor(const Size& s)
{
    return QDir::current().filePath(QStringLiteral("qwen3-asr-%1-bench").arg(QLatin1String(s.name)));
}

void writeJson(const QString& path, const QJsonObject& o)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(QJsonDocument(o).toJson());
}

void ensureModel(const Size& s)
{
    const QString folder = folderFor(s);
    if (QFile::exists(folder + QStringLiteral("/config.json")))
        return;
    QDir().mkpath(folder);
    std::vector<Entry> e;
    auto floats = [&](const QString& name, std::vector<int64_t> shape, int kind) { addFloats(e, name, std::move(shape), kind); };
    const int64_t w = s.width;
    const QString a = QStringLiteral("audio_tower.");
    floats(a + QStringLiteral("conv2d1.weight"), { kChannels, 3, 3, 1 }, 4);
    floats(a + QStringLiteral("conv2d2.weight"), { kChannels, 3, 3, kChannels }, 4);
    floats(a + QStringLiteral("conv2d3.weight"), { kChannels, 3, 3, kChannels }, 4);
    for (const char* c : { "conv2d1", "conv2d2", "conv2d3" })
        floats(a + QLatin1String(c) + QStringLiteral(".bias"), { kChannels }, 4);
    floats(a + QStringLiteral("conv_out.weight"), { w, kChannels * 16 }, 4);
    for (int l = 0; l < s.layers; ++l) {
        const QString p = a + QStringLiteral("layers.%1.").arg(l);
        for (const char* proj : { "q_proj", "k_proj", "v_proj", "out_proj" }) {
            floats(p + QStringLiteral("self_attn.") + QLatin1String(proj) + QStringLiteral(".weight"), { w, w }, 4);
            floats(p + QStringLiteral("self_attn.") + QLatin1String(proj) + QStringLiteral(".bias"), { w }, 4);
        }
        floats(p + QStringLiteral("fc1.weight"), { s.ffn, w }, 4);
        floats(p + QStringLiteral("fc1.bias"), { s.ffn }, 4);
        floats(p + QStringLiteral("fc2.weight"), { w, s.ffn }, 4);
        floats(p + QStringLiteral("fc2.bias"), { w }, 4);
        for (const char* n : { "self_attn_layer_norm", "final_layer_norm" }) {
            floats(p + QLatin1String(n) + QStringLiteral(".weight"), { w }, 3);
            floats(p + QLatin1String(n) + QStringLiteral(".bias"), { w }, 4);
        }
    }
    floats(a + QStringLiteral("ln_post.weight"), { w }, 3);
    floats(a + QStringLiteral("ln_post.bias"), { w }, 4);
    floats(a + QStringLiteral("proj1.weight"), { w, w }, 4);
    floats(a + QStringLiteral("proj1.bias"), { w }, 4);
    floats(a + QStringLiteral("proj2.weight"), { s.hidden, w }, 4);
    floats(a + QStringLiteral("proj2.bias"), { s.hidden }, 4);

    const int heads = 16, kvHeads = 8, headDim = 128;
    addLinear(e, QStringLiteral("model.embed_tokens"), kVocab, s.hidden, 4, 64);
    floats(QStringLiteral("model.norm.weight"), { s.hidden }, 3);
    for (int l = 0; l < 28; ++l) {
        const QString p = QStringLiteral("model.layers.%1.").arg(l);
        addLinear(e, p + QStringLiteral("self_attn.q_proj"), heads * headDim, s.hidden, 4, 64);
        addLinear(e, p + QStringLiteral("self_attn.k_proj"), kvHeads * headDim, s.hidden, 4, 64);
        addLinear(e, p + QStringLiteral("self_attn.v_proj"), kvHeads * headDim, s.hidden, 4, 64);
        addLinear(e, p + QStringLiteral("self_attn.o_proj"), s.hidden, heads * headDim, 4, 64);
        addLinear(e, p + QStringLiteral("mlp.gate_proj"), s.intermediate, s.hidden, 4, 64);
        addLinear(e, p + QStringLiteral("mlp.up_proj"), s.intermediate, s.hidden, 4, 64);
        addLinear(e, p + QStringLiteral("mlp.down_proj"), s.hidden, s.intermediate, 4, 64);
        for (const char* n : { "input_layernorm", "post_attention_layernorm" })
            floats(p + QLatin1String(n) + QStringLiteral(".weight"), { s.hidden }, 3);
        for (const char* n : { "self_attn.q_norm", "self_attn.k_norm" })
            floats(p + QLatin1String(n) + QStringLiteral(".weight"), { headDim }, 3);
    }
    writeShard(folder + QStringLiteral("/model.safetensors"), e);

    // The tokenizer: the 256 bytes and the special tokens at their real ids.
    QJsonObject vocab;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        // The byte-level stand-ins: printable Latin-1 as itself, the rest from U+0100 on.
        const bool keep = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
        vocab[QString(QChar(keep ? b : 256 + extra++))] = b;
    }
    QJsonObject added;
    const std::pair<int, const char*> specials[] = { { 151643, "<|endoftext|>" }, { 151644, "<|im_start|>" },
        { 151645, "<|im_end|>" }, { 151669, "<|audio_start|>" }, { 151670, "<|audio_end|>" },
        { 151676, "<|audio_pad|>" }, { 151704, "<asr_text>" } };
    for (const auto& [id, text] : specials)
        added[QString::number(id)] = QJsonObject { { "content", text }, { "special", true } };
    writeJson(folder + QStringLiteral("/vocab.json"), vocab);
    QFile merges(folder + QStringLiteral("/merges.txt"));
    merges.open(QIODevice::WriteOnly);
    merges.write("#version: 0.2\n");
    merges.close();
    writeJson(folder + QStringLiteral("/tokenizer_config.json"),
        QJsonObject { { "added_tokens_decoder", added }, { "eos_token", "<|im_end|>" } });
    const QJsonObject audio { { "d_model", s.width }, { "encoder_layers", s.layers },
        { "encoder_attention_heads", s.heads }, { "encoder_ffn_dim", s.ffn }, { "output_dim", s.hidden },
        { "downsample_hidden_size", kChannels }, { "num_mel_bins", 128 }, { "max_source_positions", 1500 },
        { "n_window", 50 }, { "n_window_infer", 800 }, { "activation_function", "gelu" } };
    const QJsonObject text { { "model_type", "qwen3" }, { "hidden_size", s.hidden },
        { "intermediate_size", s.intermediate }, { "num_hidden_layers", 28 }, { "num_attention_heads", heads },
        { "num_key_value_heads", kvHeads }, { "head_dim", headDim }, { "vocab_size", kVocab },
        { "max_position_embeddings", 65536 }, { "rms_norm_eps", 1e-6 }, { "rope_theta", 1000000.0 },
        { "tie_word_embeddings", true } };
    writeJson(folder + QStringLiteral("/config.json"),
        QJsonObject { { "model_type", "qwen3_asr" },
            { "thinker_config", QJsonObject { { "audio_config", audio }, { "text_config", text }, { "audio_token_id", 151676 } } },
            { "quantization", QJsonObject { { "group_size", 64 }, { "bits", 4 } } } });
}

// Utterances of at most 10 s, as the voice-activity model's cutting gives them, of the speech that
// starts before `until` (in samples).
std::vector<std::pair<size_t, size_t>> utterancesOf(const std::vector<std::pair<size_t, size_t>>& spoken, size_t until)
{
    std::vector<std::pair<size_t, size_t>> utterances;
    for (auto [start, end] : spoken) {
        if (start >= until)
            break;
        for (; end - start > 160000; start += 160000)
            utterances.emplace_back(start, start + 160000);
        utterances.emplace_back(start, end);
    }
    return utterances;
}

void BM_Qwen3AsrHour(benchmark::State& state)
{
    const Size& size = kSizes[state.range(0)];
    const int threads = int(state.range(1));
    const auto minutes = size_t(state.range(2));
    ensureModel(size);
    std::vector<std::pair<size_t, size_t>> spoken;
    const std::vector<float> audio = speechLikeHour(&spoken);
    const std::vector<std::pair<size_t, size_t>> utterances = utterancesOf(spoken, minutes * 60 * 16000);
    resetPeakRss();
    auto model = Qwen3Asr::load(folderFor(size), { .threads = threads });
    double total = 0, cpu = 0;
    for (auto _ : state) {
        model->resetTimings();
        QElapsedTimer clock;
        clock.start();
        const double cpuStart = processCpuSeconds();
        // The utterances of each block of 120 s go through the encoder together, as the
        // recogniser takes them.
        for (size_t first = 0; first < utterances.size();) {
            const size_t block = utterances[first].first / (120 * 16000);
            size_t last = first;
            std::vector<std::span<const float>> pieces;
            for (; last < utterances.size() && utterances[last].first / (120 * 16000) == block; ++last)
                pieces.emplace_back(audio.data() + utterances[last].first, utterances[last].second - utterances[last].first);
            const std::vector<std::vector<float>> features = model->encodeBatch(pieces);
            for (size_t i = 0; i < pieces.size(); ++i)
                model->generateFrom(features[i], 5 + int(4.0 * double(pieces[i].size()) / 16000.0));
            first = last;
        }
        total = double(clock.nsecsElapsed()) / 1e9;
        cpu = processCpuSeconds() - cpuStart;
    }
    const double audioSeconds = double(utterances.back().second) / 16000.0;
    state.SetLabel(QStringLiteral("%1, %2 threads, %3 min of audio, %4 utterances")
                       .arg(QLatin1String(size.name))
                       .arg(threads)
                       .arg(audioSeconds / 60.0, 0, 'f', 1)
                       .arg(utterances.size())
                       .toStdString());
    state.counters["totalSeconds"] = total;
    const Qwen3Asr::Timings& stages = model->timings();
    state.counters["frontEndSeconds"] = stages.frontEnd;
    state.counters["encoderSeconds"] = stages.encoder;
    state.counters["prefillSeconds"] = stages.prefill;
    state.counters["decodeSeconds"] = stages.decode;
    state.counters["cpuSeconds"] = cpu;
    state.counters["tokens"] = double(stages.tokens);
    state.counters["timesRealTime"] = audioSeconds / total;
    state.counters["peakRSS_GB"] = peakRssGB();
}

// The speech-like hour (with its spoken stretches) and the model of the size and thread count the
// benchmark's first two arguments give.
struct SetUp
{
    std::vector<std::pair<size_t, size_t>> spoken;
    std::vector<float> audio;
    std::unique_ptr<Qwen3Asr> model;
};

SetUp setUp(const benchmark::State& state)
{
    const Size& size = kSizes[state.range(0)];
    ensureModel(size);
    SetUp s;
    s.audio = speechLikeHour(&s.spoken);
    s.model = Qwen3Asr::load(folderFor(size), { .threads = int(state.range(1)) });
    return s;
}

// The first block of 120 s as the recogniser takes it (its utterances through the encoder together,
// then each prompt and up to 16 tokens), many times: figures to compare changes by while other
// work shares the machine (the fastest repetition of each stage counts).
void BM_Qwen3AsrStages(benchmark::State& state)
{
    const auto [spoken, audio, model] = setUp(state);
    std::vector<std::span<const float>> pieces;
    for (auto [start, end] : utterancesOf(spoken, 120 * 16000)) {
        if (end > 120 * 16000)
            break;
        pieces.emplace_back(audio.data() + start, end - start);
    }
    for (auto _ : state) {
        model->resetTimings();
        const std::vector<std::vector<float>> features = model->encodeBatch(pieces);
        for (const std::vector<float>& f : features)
            model->generateFrom(f, 16);
        const Qwen3Asr::Timings& t = model->timings();
        state.counters["encoder_ms"] = t.encoder * 1e3;
        state.counters["prefill_ms"] = t.prefill * 1e3;
        state.counters["decode_ms/token"] = t.decode * 1e3 / std::max(t.tokens - int(pieces.size()), 1);
    }
}

// Decoding alone: one utterance's prompt, then 256 tokens, many times (the fastest repetition
// counts), for profiling a decoded token and comparing changes to it.
void BM_Qwen3AsrDecode(benchmark::State& state)
{
    const auto [spoken, audio, model] = setUp(state);
    const auto [start, end] = utterancesOf(spoken, 120 * 16000).front();
    const std::vector<float> features = model->encode({ audio.data() + start, end - start });
    for (auto _ : state) {
        model->resetTimings();
        model->generateFrom(features, 256);
        const Qwen3Asr::Timings& t = model->timings();
        state.counters["decode_ms/token"] = t.decode * 1e3 / std::max(t.tokens - 1, 1);
    }
}

// Five runs, of which the fastest counts: figures to compare changes by on a busy machine.
void fastestOfFive(benchmark::internal::Benchmark* b)
{
    b->Iterations(1)
        ->Repetitions(5)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly()
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

} // namespace

BENCHMARK(BM_Qwen3AsrStages)->Args({ 0, 8 })->Args({ 0, 6 })->Args({ 0, 4 })->Args({ 1, 8 })->Apply(fastestOfFive);
BENCHMARK(BM_Qwen3AsrDecode)->Args({ 0, 8 })->Args({ 0, 4 })->Args({ 0, 1 })->Args({ 1, 8 })->Apply(fastestOfFive);

// Arguments: size (0: 0.6B, 1: 1.7B), threads, minutes of audio (the hour, or its first three
// minutes for a quick figure).
BENCHMARK(BM_Qwen3AsrHour)
    ->Args({ 0, 8, 60 })
    ->Args({ 1, 8, 60 })
    ->Args({ 0, 8, 3 })
    ->Args({ 1, 8, 3 })
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
