#pragma once

// What the inference benchmarks share: writing a model of random MLX affine weights in the real
// checkpoint format, the streaming read bandwidth and the integer multiply-add peak of this
// machine, where a prompt's time goes (the weight products against the rest), and process CPU time
// and peak resident memory.

#include "Inference/Decoder.h"
#include "Inference/Quantized.h"
#include "Inference/Safetensors.h"
#include "Inference/Tensor.h"
#include "Inference/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <immintrin.h>
#include <cmath>
#include <map>
#include <random>
#include <memory>
#include <span>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velquin::bench {

using namespace velquin::inference;

inline std::map<int, double> g_bandwidth; // GB/s by thread count, measured in this run
inline std::map<int, double> g_decodeSeconds; // per token after a short prompt, by thread count

struct Entry
{
    QString name;
    const char* dtype;
    std::vector<int64_t> shape;
    size_t bytes;
    int kind; // 0 codes, 1 scales, 2 biases, 3 norm, 4 small F16 weights
};

inline void addLinear(std::vector<Entry>& entries, const QString& name, int64_t rows, int64_t cols, int bits, int group)
{
    entries.push_back({ name + ".weight", "U32", { rows, cols * bits / 32 }, size_t(rows * cols * bits / 8), 0 });
    entries.push_back({ name + ".scales", "F16", { rows, cols / group }, size_t(rows * cols / group * 2), 1 });
    entries.push_back({ name + ".biases", "F16", { rows, cols / group }, size_t(rows * cols / group * 2), 2 });
}

// A small F16 tensor of `kind` (3 norm, 4 small weights).
inline void addFloats(std::vector<Entry>& entries, const QString& name, std::vector<int64_t> shape, int kind)
{
    int64_t n = 1;
    for (int64_t d : shape)
        n *= d;
    entries.push_back({ name, "F16", std::move(shape), size_t(n) * 2, kind });
}

// A weight matrix every prompt token is multiplied by.
struct ProductShape
{
    QString module;
    int rows = 0;
    int cols = 0;
};
inline std::vector<ProductShape> g_products; // the model's, in the order written

// addLinear for a matrix every prompt token is multiplied by (listed in g_products once).
inline void addProduct(std::vector<Entry>& entries, const QString& name, int64_t rows, int64_t cols, int bits, int group)
{
    addLinear(entries, name, rows, cols, bits, group);
    if (std::none_of(g_products.begin(), g_products.end(), [&](const ProductShape& p) { return p.module == name; }))
        g_products.push_back({ name, int(rows), int(cols) });
}

inline // Fills with random codes and small scales so activations stay finite through 36 layers.
void fill(const Entry& e, unsigned char* out, uint64_t seed)
{
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    if (e.kind == 0) {
        for (size_t i = 0; i + 8 <= e.bytes; i += 8) {
            const uint64_t v = next();
            std::memcpy(out + i, &v, 8);
        }
        return;
    }
    auto* h = reinterpret_cast<uint16_t*>(out);
    for (size_t i = 0; i < e.bytes / 2; ++i) {
        const float r = float(next() % 1000) / 1000.0f;
        const float v = e.kind == 1 ? 0.002f + 0.004f * r
            : e.kind == 2           ? -0.015f - 0.01f * r
            : e.kind == 4           ? 0.04f * (r - 0.5f)
                                    : 0.8f + 0.4f * r;
        h[i] = floatToF16(v);
    }
}

inline void writeShard(const QString& path, const std::vector<Entry>& entries)
{
    QJsonObject header;
    size_t offset = 0;
    for (const Entry& e : entries) {
        QJsonArray shape;
        for (int64_t d : e.shape)
            shape.append(qint64(d));
        header[e.name] = QJsonObject { { "dtype", e.dtype }, { "shape", shape },
            { "data_offsets", QJsonArray { qint64(offset), qint64(offset + e.bytes) } } };
        offset += e.bytes;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (text.size() % 8)
        text.append(' ');
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const uint64_t n = uint64_t(text.size());
    if (fd < 0 || ::pwrite(fd, &n, 8, 0) != 8 || ::pwrite(fd, text.constData(), size_t(n), 8) != qint64(n))
        qFatal("cannot write %s", qPrintable(path));
    const size_t dataStart = 8 + size_t(n);
    std::vector<std::thread> threads;
    std::atomic<size_t> next { 0 };
    std::vector<size_t> offsets;
    offset = 0;
    for (const Entry& e : entries) {
        offsets.push_back(offset);
        offset += e.bytes;
    }
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            std::vector<unsigned char> buffer;
            for (size_t i; (i = next.fetch_add(1)) < entries.size();) {
                buffer.resize(entries[i].bytes);
                fill(entries[i], buffer.data(), i + 1);
                if (::pwrite(fd, buffer.data(), buffer.size(), off_t(dataStart + offsets[i])) != qint64(buffer.size()))
                    qFatal("cannot write %s", qPrintable(path));
            }
        });
    }
    for (auto& t : threads)
        t.join();
    ::close(fd);
}

// CPU seconds of the whole process (every pool worker): with other work on the machine, the
// wall-clock figures depend on how much of it this process got; this one much less.
inline double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Starts the peak resident size afresh, so the bandwidth buffer of an earlier benchmark does not count.
inline void resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

inline double peakRssGB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / (1024.0 * 1024.0);
    }
    return 0;
}

// The figures of a speech recogniser's run over `audioSeconds` of audio.
inline void reportSpeechRun(benchmark::State& state, double audioSeconds, double totalSeconds, double encodeSeconds,
    double cpuSeconds, size_t tokens)
{
    state.counters["totalSeconds"] = totalSeconds;
    state.counters["encodeSeconds"] = encodeSeconds;
    state.counters["cpuSeconds"] = cpuSeconds;
    state.counters["tokens"] = double(tokens);
    state.counters["timesRealTime"] = audioSeconds / totalSeconds;
    state.counters["peakRSS_GB"] = peakRssGB();
}

// A speech recogniser over `pieces` of `audio` (sample ranges), once per iteration: `encode(samples)`
// gives a piece's encoder output, timed on its own; `decode(encoded, samples)` the tokens decoded from
// it. Reports the run's figures.
template <typename Encode, typename Decode>
void runSpeechPieces(benchmark::State& state, const std::vector<float>& audio,
    const std::vector<std::pair<size_t, size_t>>& pieces, Encode&& encode, Decode&& decode)
{
    double total = 0, encoding = 0, cpu = 0;
    size_t tokens = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        for (const auto& [start, end] : pieces) {
            const std::span<const float> speech(audio.data() + start, end - start);
            const auto encodeStart = std::chrono::steady_clock::now();
            const std::vector<float> encoded = encode(speech);
            encoding += std::chrono::duration<double>(std::chrono::steady_clock::now() - encodeStart).count();
            tokens += decode(encoded, speech).size();
        }
        total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        cpu = processCpuSeconds() - cpuStart;
    }
    reportSpeechRun(state, double(pieces.empty() ? 0 : pieces.back().second) / 16000.0, total, encoding, cpu, tokens);
}

// Several threads summing their own slice of a buffer far larger than the caches.
inline void BM_StreamBandwidth(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const size_t bytes = size_t(1) << 30; // far beyond the caches (a few MB)
    std::unique_ptr<uint64_t[]> buffer(new uint64_t[bytes / 8]);
    {
        ThreadPool fillPool(threads);
        fillPool.parallelFor(64, [&](int t, int) {
            std::memset(reinterpret_cast<char*>(buffer.get()) + bytes / 64 * size_t(t), t + 1, bytes / 64);
        });
    }
    ThreadPool pool(threads);
    double best = 0;
    std::atomic<uint64_t> sink { 0 };
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pool.parallelFor(threads, [&](int t, int) {
            const size_t n = bytes / 8 / size_t(threads);
            const uint64_t* p = buffer.get() + n * size_t(t);
            uint64_t a = 0, b = 0, c = 0, d = 0;
            for (size_t i = 0; i + 4 <= n; i += 4) {
                a += p[i];
                b += p[i + 1];
                c += p[i + 2];
                d += p[i + 3];
            }
            sink += a + b + c + d;
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, double(bytes) / seconds / 1e9);
    }
    g_bandwidth[threads] = best;
    state.counters["GB/s"] = best;
}


inline std::map<int, double> g_integerPeak; // multiply-adds per second by thread count, this run

// Independent chains of the integer dot product the prompt kernels use (VPDPBUSD: 64 byte
// multiply-adds per instruction), enough of them to hide its latency.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline double vnniMultiplyAdds(int rounds)
{
    __m512i acc[12];
    for (__m512i& a : acc)
        a = _mm512_setzero_si512();
    const __m512i u = _mm512_set1_epi8(3), v = _mm512_set1_epi8(-2);
    for (int r = 0; r < rounds; ++r) {
        for (__m512i& a : acc)
            a = _mm512_dpbusd_epi32(a, u, v);
        asm volatile("" : : : "memory");
    }
    alignas(64) int lanes[16];
    int sink = 0;
    for (const __m512i& a : acc) {
        _mm512_store_si512(lanes, a);
        sink += lanes[0];
    }
    benchmark::DoNotOptimize(sink);
    return double(rounds) * 12 * 64;
}

// The AVX2 form: byte pairs to 16 bits, then pairs of those to 32 bits (32 multiply-adds).
__attribute__((target("avx2"))) inline double avx2MultiplyAdds(int rounds)
{
    __m256i acc[12];
    for (__m256i& a : acc)
        a = _mm256_setzero_si256();
    const __m256i u = _mm256_set1_epi8(3), v = _mm256_set1_epi8(-2), ones = _mm256_set1_epi16(1);
    for (int r = 0; r < rounds; ++r) {
        for (__m256i& a : acc)
            a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_maddubs_epi16(u, v), ones));
        asm volatile("" : : : "memory");
    }
    int sink = 0;
    for (const __m256i& a : acc)
        sink += _mm256_extract_epi32(a, 0);
    benchmark::DoNotOptimize(sink);
    return double(rounds) * 12 * 32;
}

// The best rate over the benchmark's iterations of `work` (answering how many operations it did)
// run once on each of `threads` cores at the same time.
template <typename Work> double bestRate(benchmark::State& state, int threads, Work&& work)
{
    ThreadPool pool(threads);
    double best = 0;
    for (auto _ : state) {
        std::atomic<double> total { 0 };
        const auto start = std::chrono::steady_clock::now();
        pool.parallelFor(threads, [&](int, int) { total.fetch_add(work()); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, total.load() / seconds);
    }
    return best;
}

// The integer multiply-add peak of `threads` cores with the kernels this CPU runs: the limit of a
// prompt's products, which are compute bound.
inline void BM_IntegerPeak(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const bool vnni = __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
    if (!vnni && !__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2 on this CPU");
        return;
    }
    const double best
        = bestRate(state, threads, [&] { return vnni ? vnniMultiplyAdds(2000000) : avx2MultiplyAdds(2000000); });
    g_integerPeak[threads] = best;
    state.counters["GMAC/s"] = best / 1e9;
}

// The 4-bit prompt product on one core: a matrix of `rows` x `cols` random codes in groups of 64
// against 64 inputs, in the kernels the decoders use, as a share of one core's integer peak
// (measured in the same run). Another program's load on the machine moves it less than a figure
// over every core.
inline void BM_PromptProductOneCore(benchmark::State& state)
{
    const int rows = int(state.range(0)), cols = int(state.range(1)), tokens = 64;
    const KernelSet& kernels = bestKernels();
    std::mt19937 rng(3);
    std::vector<uint32_t> codes(size_t(rows) * size_t(cols) / 8);
    for (uint32_t& c : codes)
        c = uint32_t(rng());
    std::vector<uint16_t> scales(size_t(rows) * size_t(cols) / 64, 0x2000), biases(scales.size(), 0xa000);
    MatrixView m;
    m.rows = rows;
    m.cols = cols;
    m.bits = 4;
    m.groupSize = 64;
    m.codes = codes.data();
    m.wordsPerRow = size_t(cols) / 8;
    m.scales = scales.data();
    m.biases = biases.data();
    const size_t stride = KernelSet::preparedSize(cols);
    std::vector<float> x(static_cast<size_t>(cols)), prepared(stride * size_t(tokens) + 16), y(size_t(rows) * size_t(tokens));
    std::normal_distribution<float> normal;
    float* at = alignedInput(prepared.data());
    for (int t = 0; t < tokens; ++t) {
        for (float& v : x)
            v = normal(rng);
        kernels.prepareInput(m, x.data(), at + size_t(t) * stride);
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int t0 = 0; t0 < tokens; t0 += 32)
            kernels.matmul(m, at + size_t(t0) * stride, stride, 32, y.data() + size_t(t0) * size_t(rows), size_t(rows), 0, rows);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double rate = double(rows) * double(cols) * tokens * double(state.iterations()) / seconds;
    state.counters["GMAC/s"] = rate / 1e9;
    if (g_integerPeak.count(1))
        state.counters["peak_share"] = rate / g_integerPeak[1];
}

// Where a prompt's time goes: every matrix of g_products multiplied by `tokens` random inputs
// through the kernels and the pool the decoders use, one after another as a prompt goes. What a
// prompt takes beyond this is attention, norms, positions and the pool's joins.
struct ProductProfile
{
    double seconds = 0;
    double multiplyAdds = 0;
};
inline ProductProfile profileProducts(const QString& folder, int tokens, int threads)
{
    static std::map<std::pair<int, int>, ProductProfile> measured;
    if (auto it = measured.find({ tokens, threads }); it != measured.end())
        return it->second;
    SafetensorsSet weights(folder);
    QFile configFile(folder + QStringLiteral("/config.json"));
    if (!configFile.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(configFile.fileName()));
    const QJsonObject config = QJsonDocument::fromJson(configFile.readAll()).object();
    const QuantizationConfig quantization = QuantizationConfig::fromConfig(config, configFile.fileName());
    ThreadPool pool(threads);
    const KernelSet& kernels = bestKernels();
    int widest = 0, tallest = 0;
    for (const ProductShape& p : g_products) {
        widest = std::max(widest, p.cols);
        tallest = std::max(tallest, p.rows);
    }
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<float> x(size_t(tokens) * size_t(widest)), y(size_t(tokens) * size_t(tallest));
    for (float& v : x)
        v = normal(rng);
    std::vector<float> panel(Linear::panelFloats(widest, tokens, pool.size()) + 64);
    ProductProfile profile;
    for (int pass = 0; pass < 2; ++pass) { // the first pass brings the weights into memory
        profile = {};
        for (const ProductShape& p : g_products) {
            const Linear w = Linear::load(weights, quantization, p.module, p.rows, p.cols);
            const auto start = std::chrono::steady_clock::now();
            w.matmul(kernels, pool, x.data(), tokens, y.data(), panel.data());
            profile.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            profile.multiplyAdds += double(p.rows) * double(p.cols) * tokens;
        }
    }
    measured[{ tokens, threads }] = profile;
    return profile;
}

// Decode speed after a short prompt, with its share of the bandwidth measured for `threads`.
inline void measureDecode(benchmark::State& state, Decoder& decoder, int threads, double bytesPerToken,
    const std::vector<int>& prompt)
{
    decoder.reset();
    decoder.prefill(prompt);
    for (int i = 0; i < 3; ++i) // warm the mapping and the caches before timing
        decoder.decode(100 + i);
    int tokens = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder.decode(1000 + tokens % 5000).data());
        ++tokens;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double perSecond = tokens / seconds;
    state.counters["cpu_s/tok"] = (processCpuSeconds() - cpuStart) / tokens;
    state.counters["tok/s"] = perSecond;
    g_decodeSeconds[threads] = 1.0 / perSecond;
    state.counters["GB/s"] = perSecond * bytesPerToken / 1e9;
    if (g_bandwidth.count(threads))
        state.counters["share"] = perSecond * bytesPerToken / 1e9 / g_bandwidth[threads];
    state.counters["peakRSS_GB"] = peakRssGB();
}

// Prompt speed on `length` tokens spread over the vocabulary. With the model's `folder`, where the
// time goes as well: the weight products of up to 512 tokens timed alone and scaled to the prompt
// ("products_s", their share "products_share" of the prompt's time), the rest of the prompt
// ("rest_s": attention, norms, positions), and the multiply-adds of the products as a share of the
// integer peak of the cores used, over the whole prompt ("peak_share") and over the products alone
// ("products_peak_share", what the kernels reach).
inline void measurePrefill(benchmark::State& state, Decoder& decoder, int length, int vocabulary,
    const QString& folder = {}, int threads = 8)
{
    std::vector<int> prompt(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        prompt[size_t(i)] = (i * 7919) % vocabulary;
    // A prompt first brings the weights into memory, the embedding rows of its tokens among them
    // (each token reads rows of its own, scattered over tables of a gigabyte and more): the figure
    // is of the work, not the disk. Up to 512 tokens, so a long prompt's warm-up stays short.
    decoder.reset();
    decoder.prefill(std::span<const int>(prompt).first(std::min(length, 512)));
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        decoder.reset();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processCpuSeconds();
        benchmark::DoNotOptimize(decoder.prefill(prompt).data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += processCpuSeconds() - cpuStart;
    }
    state.counters["cpu_s/tok"] = cpu / (double(length) * double(state.iterations()));
    state.counters["tok/s"] = double(length) * double(state.iterations()) / seconds;
    state.counters["peakRSS_GB"] = peakRssGB();
    if (folder.isEmpty() || g_products.empty())
        return;
    const int sample = std::min(length, 512);
    const ProductProfile p = profileProducts(folder, sample, threads);
    const double perPrompt = seconds / double(state.iterations());
    const double products = p.seconds * double(length) / sample;
    const double multiplyAdds = p.multiplyAdds * double(length) / sample;
    state.counters["products_s"] = products;
    state.counters["products_share"] = products / perPrompt;
    state.counters["rest_s"] = std::max(0.0, perPrompt - products);
    if (g_integerPeak.count(threads)) {
        state.counters["peak_share"] = multiplyAdds / perPrompt / g_integerPeak[threads];
        state.counters["products_peak_share"] = multiplyAdds / products / g_integerPeak[threads];
    }
}

// A one-hour meeting summarised: about 15,000 prompt tokens read, then 400 tokens of minutes
// written. Time to the first token and in total.
inline void measureMeeting(benchmark::State& state, Decoder& decoder, int vocabulary)
{
    std::vector<int> prompt(15000);
    for (size_t i = 0; i < prompt.size(); ++i)
        prompt[i] = int((i * 7919) % size_t(vocabulary));
    for (auto _ : state) {
        decoder.reset();
        const auto start = std::chrono::steady_clock::now();
        decoder.prefill(prompt);
        decoder.decode(1000);
        state.counters["first_token_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int i = 1; i < 400; ++i)
            benchmark::DoNotOptimize(decoder.decode(1000 + i).data());
        state.counters["total_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["peakRSS_GB"] = peakRssGB();
}

} // namespace velquin::bench
