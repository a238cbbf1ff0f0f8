// A Qwen3-8B-shaped model (36 layers, hidden 4096, MLP 12288, 32/8 heads of 128, vocabulary 151936,
// untied output), MLX affine 4-bit with group size 64 and F16 scales: random weights written once
// into the working folder (about 4.6 GB; VELQUIN_BENCH_MODEL names another folder). Measures the
// streaming read bandwidth of this machine, decode speed at 8 and 4 threads with its share of that
// bandwidth, prefill speed on 512- and 4,096-token prompts on 8 and 4 threads, the 4-bit prompt
// product on one core against one core's integer peak, load time from a warm page cache, peak
// resident memory with a 24k-token cache, decode speed with 15,000 positions cached, and a one-hour
// meeting (15,000 prompt tokens, 400 of minutes): time to the first token and in total. Prefill is
// reported against the integer multiply-add peak measured in the same run, with the share of its
// time the weight products take; decoding with a long cache against the bandwidth, with the time
// its cache takes.

#include "InferenceBenchModel.h"

#include "Inference/Decoder.h"
#include "Inference/Kernels/Kernels.h"
#include "Inference/Models/ChunkedDecoder.h"
#include "Inference/Ops.h"
#include "Inference/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <thread>
#include <unistd.h>

using namespace velquin::inference;
using namespace velquin::bench;

namespace {

constexpr int kHidden = 4096, kIntermediate = 12288, kLayers = 36, kHeads = 32, kKvHeads = 8, kHeadDim = 128;
constexpr int kVocab = 151936, kGroup = 64, kBits = 4;

QString modelFolder()
{
    const QByteArray env = qgetenv("VELQUIN_BENCH_MODEL");
    return env.isEmpty() ? QDir::current().filePath(QStringLiteral("qwen3-8b-q4-bench")) : QString::fromLocal8Bit(env);
}

void ensureModel()
{
    const QDir dir(modelFolder());
    std::vector<Entry> shards[2];
    const int split = kLayers / 2;
    addLinear(shards[0], QStringLiteral("model.embed_tokens"), kVocab, kHidden, kBits, kGroup);
    for (int l = 0; l < kLayers; ++l) {
        std::vector<Entry>& s = shards[l < split ? 0 : 1];
        const QString p = QStringLiteral("model.layers.%1.").arg(l);
        addProduct(s, p + "self_attn.q_proj", kHeads * kHeadDim, kHidden, kBits, kGroup);
        addProduct(s, p + "self_attn.k_proj", kKvHeads * kHeadDim, kHidden, kBits, kGroup);
        addProduct(s, p + "self_attn.v_proj", kKvHeads * kHeadDim, kHidden, kBits, kGroup);
        addProduct(s, p + "self_attn.o_proj", kHidden, kHeads * kHeadDim, kBits, kGroup);
        addProduct(s, p + "mlp.gate_proj", kIntermediate, kHidden, kBits, kGroup);
        addProduct(s, p + "mlp.up_proj", kIntermediate, kHidden, kBits, kGroup);
        addProduct(s, p + "mlp.down_proj", kHidden, kIntermediate, kBits, kGroup);
        for (const char* n : { "input_layernorm", "post_attention_layernorm" })
            s.push_back({ p + n + ".weight", "F16", { kHidden }, size_t(kHidden * 2), 3 });
        for (const char* n : { "self_attn.q_norm", "self_attn.k_norm" })
            s.push_back({ p + n + ".weight", "F16", { kHeadDim }, size_t(kHeadDim * 2), 3 });
    }
    addLinear(shards[1], QStringLiteral("lm_head"), kVocab, kHidden, kBits, kGroup);
    shards[1].push_back({ "model.norm.weight", "F16", { kHidden }, size_t(kHidden * 2), 3 });
    if (QFile::exists(dir.filePath(QStringLiteral("model.safetensors.index.json"))))
        return;
    QDir().mkpath(dir.path());
    QJsonObject weightMap;
    for (int s = 0; s < 2; ++s) {
        const QString name = QStringLiteral("model-0000%1-of-00002.safetensors").arg(s + 1);
        writeShard(dir.filePath(name), shards[s]);
        for (const Entry& e : shards[s])
            weightMap[e.name] = name;
    }
    auto writeJson = [&](const QString& name, const QJsonObject& o) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(f.fileName()));
        f.write(QJsonDocument(o).toJson());
    };
    writeJson(QStringLiteral("model.safetensors.index.json"), QJsonObject { { "metadata", QJsonObject() }, { "weight_map", weightMap } });
    const QJsonObject quantization { { "group_size", kGroup }, { "bits", kBits } };
    writeJson(QStringLiteral("config.json"),
        QJsonObject { { "model_type", "qwen3" }, { "hidden_size", kHidden }, { "intermediate_size", kIntermediate },
            { "num_hidden_layers", kLayers }, { "num_attention_heads", kHeads }, { "num_key_value_heads", kKvHeads },
            { "head_dim", kHeadDim }, { "vocab_size", kVocab }, { "max_position_embeddings", 40960 },
            { "rms_norm_eps", 1e-6 }, { "rope_theta", 1000000.0 }, { "tie_word_embeddings", false },
            { "quantization", quantization }, { "quantization_config", quantization } });
}

// Bytes the decoder streams per token: every quantised matrix once (the embedding only a row).
double bytesPerToken()
{
    const double perLayer = double(kHidden) * (2.0 * kHeads * kHeadDim + 2.0 * kKvHeads * kHeadDim + 3.0 * kIntermediate);
    const double params = perLayer * kLayers + double(kVocab) * kHidden;
    return params * (kBits / 8.0 + 4.0 / kGroup);
}

std::unique_ptr<Decoder>& decoderFor(int threads)
{
    static std::unique_ptr<Decoder> decoder;
    static int loadedThreads = 0;
    if (!decoder || loadedThreads != threads) {
        decoder.reset();
        ensureModel();
        decoder = loadDecoder(modelFolder(), { .threads = threads, .cacheCapacity = 24576 });
        loadedThreads = threads;
    }
    return decoder;
}

void BM_Qwen3Load(benchmark::State& state)
{
    ensureModel();
    { auto warm = loadDecoder(modelFolder(), { .threads = 8, .cacheCapacity = 24576 }); }
    for (auto _ : state) {
        auto decoder = loadDecoder(modelFolder(), { .threads = 8, .cacheCapacity = 24576 });
        benchmark::DoNotOptimize(decoder.get());
    }
}

void BM_Qwen3Decode(benchmark::State& state)
{
    const int threads = int(state.range(0));
    resetPeakRss();
    measureDecode(state, *decoderFor(threads), threads, bytesPerToken(), { 151644, 872, 198, 9707, 11, 1246, 525, 498, 30 });
}

// Decode speed with the cache already holding a long meeting (`range(0)` positions), and where the
// time goes: the cache read per token ("cache_GB": 8-bit keys and values with a float scale per
// vector), the weights and the cache as a share of the streaming bandwidth ("share"), and the time
// beyond a short prompt's decoding ("attention_s/tok", spent on the cache) with the rate at which
// that reads the cache ("cache_GB/s").
void BM_Qwen3DecodeLong(benchmark::State& state)
{
    const int positions = int(state.range(0));
    auto& decoder = *decoderFor(8);
    decoder.reset();
    decoder.prefill(std::vector<int> { 151644, 872, 198, 9707 });
    static_cast<ChunkedDecoder&>(decoder).repeatLastTo(positions);
    int tokens = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(decoder.decode(1000 + tokens++).data());
    const double perToken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / tokens;
    const double cacheBytes = double(positions) * kLayers * kKvHeads * 2.0 * (kHeadDim + 4.0);
    state.counters["tok/s"] = 1.0 / perToken;
    state.counters["cache_GB"] = cacheBytes / 1e9;
    state.counters["GB/s"] = (bytesPerToken() + cacheBytes) / perToken / 1e9;
    if (g_bandwidth.count(8))
        state.counters["share"] = (bytesPerToken() + cacheBytes) / perToken / 1e9 / g_bandwidth[8];
    if (g_decodeSeconds.count(8)) {
        const double attention = perToken - g_decodeSeconds[8];
        state.counters["attention_s/tok"] = attention;
        if (attention > 0)
            state.counters["cache_GB/s"] = cacheBytes / attention / 1e9;
    }
}

// The attention of one decoded token over `range(0)` cached positions alone, in all 36 layers
// (8-bit keys and values of random rows, the model's head shape, `range(1)` threads): the time
// per token and the rate at which it reads the cache, on 8 threads as a share of the streaming
// bandwidth. One thread shows the kernel's own speed, which others' work on the machine moves
// less.
void BM_Qwen3LongAttention(benchmark::State& state)
{
    const int positions = int(state.range(0));
    const KernelSet& kernels = bestKernels();
    ThreadPool pool(int(state.range(1)));
    KVCache cache(kLayers, kKvHeads, kHeadDim, positions + 1);
    {
        constexpr int kRows = 256;
        std::mt19937 rng(3);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> keys(size_t(kRows) * kKvHeads * kHeadDim), values(keys.size());
        KVRows rows(kRows, kKvHeads, kHeadDim);
        for (int done = 0; done < positions; done += kRows) {
            const int count = std::min(kRows, positions - done);
            for (float& x : keys)
                x = normal(rng);
            for (float& x : values)
                x = normal(rng);
            rows.assign(kernels, keys.data(), values.data(), count);
            for (int layer = 0; layer < kLayers; ++layer)
                cache.store(layer, rows, count);
            cache.commit(count);
        }
    }
    std::mt19937 rng(4);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> q(size_t(kHeads) * kHeadDim), out(q.size()), own(size_t(kKvHeads) * kHeadDim);
    for (float& x : q)
        x = normal(rng);
    for (float& x : own)
        x = normal(rng);
    KVRows chunk(1, kKvHeads, kHeadDim);
    chunk.assign(kernels, own.data(), own.data(), 1);
    AttentionScratch scratch(pool.size(), positions + 1, 1, kHeads / kKvHeads, kHeadDim);
    const float scale = 1.0f / std::sqrt(float(kHeadDim));
    int tokens = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int layer = 0; layer < kLayers; ++layer)
            attention(kernels, pool, cache, layer, q.data(), chunk, 1, kHeads, scale, out.data(), scratch);
        ++tokens;
    }
    const double perToken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / tokens;
    const double cacheBytes = double(positions) * kLayers * kKvHeads * 2.0 * (kHeadDim + 4.0);
    state.SetLabel(kernels.name);
    state.counters["attention_s/tok"] = perToken;
    state.counters["cache_GB"] = cacheBytes / 1e9;
    state.counters["cache_GB/s"] = cacheBytes / perToken / 1e9;
    if (g_bandwidth.count(8) && pool.size() == 8)
        state.counters["share"] = cacheBytes / perToken / 1e9 / g_bandwidth[8];
}

void BM_Qwen3Prefill(benchmark::State& state)
{
    resetPeakRss();
    const int threads = int(state.range(1));
    measurePrefill(state, *decoderFor(threads), int(state.range(0)), kVocab, modelFolder(), threads);
}

// A one-hour meeting summarised: its prompt read, then the minutes written.
void BM_Qwen3Meeting(benchmark::State& state)
{
    resetPeakRss();
    measureMeeting(state, *decoderFor(8), kVocab);
}

} // namespace

BENCHMARK(BM_StreamBandwidth)->Arg(8)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntegerPeak)->Arg(8)->Arg(4)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PromptProductOneCore)->Args({ 4096, 4096 })->Args({ 6144, 1536 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qwen3Load)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qwen3Decode)->Arg(8)->Arg(4)->Iterations(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qwen3DecodeLong)->Arg(15000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qwen3LongAttention)->Args({15000, 8})->Args({15000, 1})->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Qwen3Prefill)->Args({ 512, 8 })->Args({ 4096, 8 })->Args({ 512, 4 })->Args({ 4096, 4 })->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Qwen3Meeting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
