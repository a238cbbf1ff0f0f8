// A Gemma-4-E2B-shaped text model (35 layers, hidden 1536, 8 query heads and 1 key-value head,
// sliding layers of head size 256 with a 512-token window and every fifth layer full attention of
// head size 512, the last 20 layers reading earlier layers' keys and values with MLPs of 12288
// instead of 6144, per-layer inputs of 256 from a 262144 x 8960 table, tied 262144-token
// vocabulary), in the mixed precision of a 4-bit "OptiQ" repository: MLX affine 4-bit with group
// size 64 and F16 scales, the value and down projections of the first and last layers at 8 bits,
// and the per-layer model projection left in BF16. Random weights are written once into the
// working folder (about 2.4 GB; VELQUIN_BENCH_MODEL names another folder). Measures the streaming
// read bandwidth, decode speed at 8 and 4 threads with its share of that bandwidth, prefill speed
// on 512- and 4,096-token prompts on 8 and 4 threads (against the integer multiply-add peak measured in the same run,
// with the share of their time the weight products take), peak resident memory with a 24k-token
// cache, and a one-hour meeting (15,000 prompt tokens, 400 tokens of minutes): time to the first
// token and in total.

#include "InferenceBenchModel.h"

#include "Inference/Decoder.h"
#include "Inference/Models/ChunkedDecoder.h"
#include "Inference/Ops.h"
#include "Inference/ThreadPool.h"

#include <random>

#include <QDir>

using namespace velquin::inference;
using namespace velquin::bench;

namespace {

constexpr int kHidden = 1536, kIntermediate = 6144, kLayers = 35, kHeads = 8, kHeadDim = 256, kGlobalHeadDim = 512;
constexpr int kVocab = 262144, kPle = 256, kShared = 20, kWindow = 512, kGroup = 64;
const QString kPrefix = QStringLiteral("language_model.model.");

QString modelFolder()
{
    const QByteArray env = qgetenv("VELQUIN_BENCH_MODEL");
    return env.isEmpty() ? QDir::current().filePath(QStringLiteral("gemma4-e2b-optiq-bench")) : QString::fromLocal8Bit(env);
}

bool isFull(int layer)
{
    return layer % 5 == 4;
}

// 8-bit modules of the mixed precision: the sensitive projections of the first and last layers.
bool eightBit(int layer, const QString& module)
{
    return (layer < 2 || layer >= kLayers - 2) && (module == "self_attn.v_proj" || module == "mlp.down_proj");
}

double g_bytesPerToken = 0; // what the decoder streams per token, from the written layout

void ensureModel()
{
    const QDir dir(modelFolder());
    std::vector<Entry> entries;
    QJsonObject quantization { { "group_size", kGroup }, { "bits", 4 } };
    addLinear(entries, kPrefix + "embed_tokens", kVocab, kHidden, 4, kGroup);
    addLinear(entries, kPrefix + "embed_tokens_per_layer", kVocab, kLayers * kPle, 4, kGroup);
    const size_t tableBytes = entries[3].bytes + entries[4].bytes + entries[5].bytes;
    entries.push_back({ kPrefix + "per_layer_model_projection.weight", "BF16", { kLayers * kPle, kHidden },
        size_t(kLayers) * kPle * kHidden * 2, 3 });
    quantization[kPrefix + "per_layer_model_projection"] = false;
    if (g_products.empty())
        g_products.push_back({ kPrefix + "per_layer_model_projection", kLayers * kPle, kHidden });
    entries.push_back({ kPrefix + "per_layer_projection_norm.weight", "F16", { kPle }, size_t(kPle) * 2, 3 });
    entries.push_back({ kPrefix + "norm.weight", "F16", { kHidden }, size_t(kHidden) * 2, 3 });
    QJsonArray types;
    for (int l = 0; l < kLayers; ++l) {
        const QString p = kPrefix + QStringLiteral("layers.%1.").arg(l);
        const int hd = isFull(l) ? kGlobalHeadDim : kHeadDim;
        const int width = kIntermediate * (l >= kLayers - kShared ? 2 : 1);
        types.append(isFull(l) ? "full_attention" : "sliding_attention");
        std::vector<std::tuple<QString, int, int>> modules = { { "self_attn.q_proj", kHeads * hd, kHidden },
            { "self_attn.o_proj", kHidden, kHeads * hd }, { "mlp.gate_proj", width, kHidden }, { "mlp.up_proj", width, kHidden },
            { "mlp.down_proj", kHidden, width }, { "per_layer_input_gate", kPle, kHidden }, { "per_layer_projection", kHidden, kPle } };
        if (l < kLayers - kShared) {
            modules.emplace_back("self_attn.k_proj", hd, kHidden);
            modules.emplace_back("self_attn.v_proj", hd, kHidden);
            entries.push_back({ p + "self_attn.k_norm.weight", "F16", { hd }, size_t(hd) * 2, 3 });
        }
        for (const auto& [module, rows, cols] : modules) {
            const int bits = eightBit(l, module) ? 8 : 4;
            addProduct(entries, p + module, rows, cols, bits, kGroup);
            if (bits != 4)
                quantization[p + module] = QJsonObject { { "group_size", kGroup }, { "bits", bits } };
        }
        entries.push_back({ p + "self_attn.q_norm.weight", "F16", { hd }, size_t(hd) * 2, 3 });
        for (const char* n : { "input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                 "post_feedforward_layernorm", "post_per_layer_input_norm" })
            entries.push_back({ p + n + ".weight", "F16", { kHidden }, size_t(kHidden) * 2, 3 });
    }
    size_t total = 0;
    for (const Entry& e : entries)
        total += e.bytes;
    // Every matrix once per token (the tied embedding as the output projection), the table a row.
    g_bytesPerToken = double(total - tableBytes);
    if (QFile::exists(dir.filePath(QStringLiteral("config.json"))))
        return;
    QDir().mkpath(dir.path());
    writeShard(dir.filePath(QStringLiteral("model.safetensors")), entries);
    const QJsonObject text { { "model_type", "gemma4_text" }, { "hidden_size", kHidden }, { "intermediate_size", kIntermediate },
        { "num_hidden_layers", kLayers }, { "num_attention_heads", kHeads }, { "num_key_value_heads", 1 },
        { "head_dim", kHeadDim }, { "global_head_dim", kGlobalHeadDim }, { "layer_types", types },
        { "sliding_window", kWindow }, { "num_kv_shared_layers", kShared }, { "use_double_wide_mlp", true },
        { "hidden_size_per_layer_input", kPle }, { "vocab_size", kVocab }, { "vocab_size_per_layer_input", kVocab },
        { "max_position_embeddings", 131072 }, { "rms_norm_eps", 1e-6 }, { "final_logit_softcapping", 30.0 },
        { "hidden_activation", "gelu_pytorch_tanh" }, { "tie_word_embeddings", true },
        { "rope_parameters",
            QJsonObject { { "sliding_attention", QJsonObject { { "rope_type", "default" }, { "rope_theta", 10000.0 } } },
                { "full_attention",
                    QJsonObject { { "rope_type", "proportional" }, { "partial_rotary_factor", 0.25 }, { "rope_theta", 1e6 } } } } } };
    QFile f(dir.filePath(QStringLiteral("config.json")));
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(f.fileName()));
    f.write(QJsonDocument(QJsonObject { { "model_type", "gemma4" }, { "text_config", text }, { "quantization", quantization },
                                          { "quantization_config", quantization } })
                .toJson());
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

std::vector<int> promptOf(int length)
{
    std::vector<int> prompt(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        prompt[size_t(i)] = (i * 7919) % kVocab;
    return prompt;
}

void BM_Gemma4Decode(benchmark::State& state)
{
    const int threads = int(state.range(0));
    resetPeakRss();
    auto& decoder = decoderFor(threads);
    measureDecode(state, *decoder, threads, g_bytesPerToken, promptOf(9));
}

void BM_Gemma4Prefill(benchmark::State& state)
{
    resetPeakRss();
    const int threads = int(state.range(1));
    measurePrefill(state, *decoderFor(threads), int(state.range(0)), kVocab, modelFolder(), threads);
}

// The end of a long prompt: `range(0)` positions already cached (the last one's keys and values
// repeated), then the prompt's last 512 tokens read. The global layers' attention grows with the
// prompt, so these chunks are the slowest of a meeting's prompt.
void BM_Gemma4PrefillLate(benchmark::State& state)
{
    const int positions = int(state.range(0));
    constexpr int kTail = 512;
    auto& decoder = *decoderFor(8);
    std::vector<int> tail(kTail);
    for (int i = 0; i < kTail; ++i)
        tail[size_t(i)] = int((size_t(positions + i) * 7919) % kVocab);
    decoder.reset();
    decoder.prefill(tail); // the tail's embedding rows read once
    double seconds = 0;
    for (auto _ : state) {
        decoder.reset();
        decoder.prefill(std::vector<int> { 2, 105, 2364 });
        static_cast<ChunkedDecoder&>(decoder).repeatLastTo(positions);
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(decoder.prefill(tail).data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["tok/s"] = double(kTail) * double(state.iterations()) / seconds;
}

// One global layer's attention for a prompt chunk of 256 tokens late in a long prompt
// (`range(0)` positions cached, half-precision keys and values of random rows, 8 query heads of
// 512 over one key-value head) on `range(1)` threads: the multiply-adds per second of its two
// products (scores and weighted values), against the float peak of the cores used (about 100 G
// per core on the 8-core AVX-512 machine). One thread shows the kernels' own speed, which others'
// work on the machine moves less.
void BM_Gemma4PromptAttention(benchmark::State& state)
{
    const int positions = int(state.range(0));
    constexpr int kCount = 256;
    const KernelSet& kernels = bestKernels();
    ThreadPool pool(int(state.range(1)));
    KVCache cache(1, 1, kGlobalHeadDim, positions + kCount, KVCache::kKeep, 0, KVPrecision::f16);
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    auto random = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v)
            x = normal(rng);
        return v;
    };
    {
        const std::vector<float> keys = random(size_t(kCount) * kGlobalHeadDim), values = random(keys.size());
        KVRows rows(kCount, 1, kGlobalHeadDim, KVPrecision::f16);
        rows.assign(kernels, keys.data(), values.data(), kCount);
        for (int done = 0; done < positions; done += kCount) {
            const int count = std::min(kCount, positions - done);
            cache.store(0, rows, count);
            cache.commit(count);
        }
    }
    // Normalised queries and keys, as the model's are, so the scores spread as they would.
    std::vector<float> q = random(size_t(kCount) * kHeads * kGlobalHeadDim), out(q.size());
    for (float& x : q)
        x *= 0.05f;
    const std::vector<float> own = random(size_t(kCount) * kGlobalHeadDim);
    KVRows chunk(kCount, 1, kGlobalHeadDim, KVPrecision::f16);
    chunk.assign(kernels, own.data(), own.data(), kCount);
    AttentionScratch scratch(pool.size(), positions + kCount, kCount, kHeads, kGlobalHeadDim);
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        attention(kernels, pool, cache, 0, q.data(), chunk, kCount, kHeads, 1.0f, out.data(), scratch);
        ++calls;
    }
    const double perCall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
    // Each query sees the cached positions and the chunk's up to itself: two products of that many keys.
    const double seen = double(kCount) * positions + double(kCount) * (kCount + 1) / 2;
    const double multiplyAdds = 2.0 * seen * kHeads * kGlobalHeadDim;
    state.SetLabel(kernels.name);
    state.counters["ms"] = perCall * 1e3;
    state.counters["GMAC/s"] = multiplyAdds / perCall / 1e9;
    state.counters["GMAC/s/core"] = multiplyAdds / perCall / 1e9 / pool.size();
}

// Decoding with a long meeting cached (`range(0)` positions, the last one's keys and values
// repeated): the global layers read every position's 16-bit keys and values.
void BM_Gemma4DecodeLong(benchmark::State& state)
{
    const int positions = int(state.range(0));
    auto& decoder = *decoderFor(8);
    decoder.reset();
    decoder.prefill(std::vector<int> { 2, 105, 2364 });
    static_cast<ChunkedDecoder&>(decoder).repeatLastTo(positions);
    for (int i = 0; i < 3; ++i)
        decoder.decode(100 + i);
    int tokens = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(decoder.decode(1000 + tokens++).data());
    const double perToken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / tokens;
    state.counters["tok/s"] = 1.0 / perToken;
    state.counters["ms/tok"] = perToken * 1e3;
}

// A one-hour meeting summarised: its prompt read, then the minutes written.
void BM_Gemma4Meeting(benchmark::State& state)
{
    resetPeakRss();
    measureMeeting(state, *decoderFor(8), kVocab);
}

} // namespace

BENCHMARK(BM_StreamBandwidth)->Arg(8)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntegerPeak)->Arg(8)->Arg(4)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gemma4Decode)->Arg(8)->Arg(4)->Iterations(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gemma4Prefill)->Args({ 512, 8 })->Args({ 4096, 8 })->Args({ 512, 4 })->Args({ 4096, 4 })->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Gemma4PromptAttention)->Args({ 14744, 8 })->Args({ 14744, 1 })->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gemma4PrefillLate)->Arg(14488)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Gemma4DecodeLong)->Arg(1024)->Arg(15000)->Iterations(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gemma4Meeting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
