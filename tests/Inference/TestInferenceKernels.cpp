// Every instruction set's kernels against the portable ones on awkward shapes, the portable ones
// against a direct reading of the packed format, the half-precision conversions, the speech
// model's attention over a half-precision cache, and the pool.

#include "Inference/Kernels/Kernels.h"
#include "Inference/Models/WhisperKernels.h"
#include "Inference/ThreadPool.h"

#include <QtTest>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

using namespace velquin::inference;

namespace {

// A random quantised matrix in the MLX layout, with the codes kept for checking.
struct QuantFixture
{
    std::vector<uint32_t> words;
    std::vector<uint16_t> scales, biases;
    std::vector<int> codes;
    MatrixView view;

    QuantFixture(int rows, int cols, int bits, int group, bool bf16, std::mt19937& rng)
    {
        const size_t wordsPerRow = size_t(cols) * size_t(bits) / 32;
        words.assign(size_t(rows) * wordsPerRow, 0);
        codes.resize(size_t(rows) * size_t(cols));
        std::uniform_int_distribution<int> code(0, (1 << bits) - 1);
        std::normal_distribution<float> normal(0.0f, 0.05f);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int q = code(rng);
                codes[size_t(r) * size_t(cols) + size_t(c)] = q;
                for (int b = 0; b < bits; ++b) {
                    const size_t bit = size_t(c) * size_t(bits) + size_t(b);
                    if (q >> b & 1)
                        words[size_t(r) * wordsPerRow + bit / 32] |= 1u << (bit % 32);
                }
            }
        }
        for (int i = 0; i < rows * cols / group; ++i) {
            scales.push_back(half(std::abs(normal(rng)) + 0.001f, bf16));
            biases.push_back(half(normal(rng), bf16));
        }
        view = { .rows = rows, .cols = cols, .bits = bits, .groupSize = group, .codes = words.data(),
            .wordsPerRow = wordsPerRow, .scales = scales.data(), .biases = biases.data(), .bf16Scales = bf16 };
    }

    static uint16_t half(float f, bool bf16)
    {
        if (!bf16)
            return floatToF16(f);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return uint16_t(bits >> 16);
    }
};

std::vector<float> randomVector(int n, std::mt19937& rng)
{
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v)
        x = normal(rng);
    return v;
}

std::vector<float> matvec(const KernelSet& k, const MatrixView& m, const std::vector<float>& x)
{
    std::vector<float> prepared(KernelSet::preparedSize(m.cols)), y(size_t(m.rows), NAN);
    k.prepareInput(m, x.data(), prepared.data());
    // In two slices, as the pool hands them out.
    k.matvec(m, prepared.data(), y.data(), 0, m.rows / 2);
    k.matvec(m, prepared.data(), y.data(), m.rows / 2, m.rows);
    return y;
}

// Within `tolerance` of the sum of magnitudes each result adds up (a dot product's rounding
// error scales with that, not with the result, which may cancel to near zero).
void expectClose(const std::vector<float>& a, const std::vector<float>& b, double tolerance,
    const std::vector<float>& magnitude)
{
    QCOMPARE(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(std::abs(a[i] - b[i]) <= tolerance * (1 + magnitude[i])))
            QFAIL(qPrintable(QStringLiteral("element %1: %2 vs %3").arg(i).arg(a[i]).arg(b[i])));
    }
}

QList<const KernelSet*> fastSets()
{
    QList<const KernelSet*> sets;
    if (const KernelSet* avx2 = avx2Kernels())
        sets << avx2;
    if (const KernelSet* avx512 = avx512Kernels())
        sets << avx512;
    return sets;
}

} // namespace

class TestInferenceKernels : public QObject
{
    Q_OBJECT

private slots:
    void quantised_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("cols");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("group");
        QTest::addColumn<bool>("bf16");
        struct Row {
            int rows, cols, bits, group;
            bool bf16;
        } rows[] = {
            { 1, 64, 4, 64, false }, { 7, 192, 4, 64, true }, { 33, 96, 4, 32, false }, { 5, 256, 4, 128, false },
            { 3, 64, 8, 64, true }, { 17, 160, 8, 32, false }, { 9, 96, 2, 32, false }, { 6, 96, 3, 32, true },
            { 4, 128, 5, 64, false }, { 11, 192, 6, 64, false }, { 2, 40, 4, 8, false }, { 3, 48, 8, 16, false }, { 2, 192, 4, 96, false },
            { 9, 256, 4, 64, true }, { 3, 2304, 4, 64, false },
        };
        for (const Row& r : rows)
            QTest::addRow("%dx%d b%d g%d%s", r.rows, r.cols, r.bits, r.group, r.bf16 ? " bf16" : "")
                << r.rows << r.cols << r.bits << r.group << r.bf16;
    }

    // The portable kernels read the format as written here; the others agree with them.
    void quantised()
    {
        QFETCH(int, rows);
        QFETCH(int, cols);
        QFETCH(int, bits);
        QFETCH(int, group);
        QFETCH(bool, bf16);
        std::mt19937 rng(uint32_t(rows * 1000 + cols + bits));
        QuantFixture f(rows, cols, bits, group, bf16, rng);
        const std::vector<float> x = randomVector(cols, rng);

        // Matrices that multiply bytes may move each product by half a step of its input block
        // (the block's largest magnitude / 127) times the weight: `bound` sums that per row.
        const bool bytes = roundsInputToBytes(f.view);
        QCOMPARE(bytes, bits == 4 && group % 64 == 0);
        std::vector<float> halfStep(static_cast<size_t>(cols), 0.0f);
        for (int c = 0; bytes && c < cols; c += 32) {
            float largest = 0;
            for (int i = c; i < c + 32; ++i)
                largest = std::max(largest, std::abs(x[size_t(i)]));
            std::fill(halfStep.begin() + c, halfStep.begin() + c + 32, largest / 254.0f);
        }

        std::vector<float> dense(size_t(rows) * size_t(cols));
        portableKernels().rowsToFloat(f.view, 0, rows, dense.data());
        std::vector<float> expected(static_cast<size_t>(rows)), magnitude(static_cast<size_t>(rows));
        std::vector<float> bound(static_cast<size_t>(rows), 0.0f);
        for (int r = 0; r < rows; ++r) {
            double sum = 0, size = 0;
            for (int c = 0; c < cols; ++c) {
                const size_t g = size_t(r) * size_t(cols / group) + size_t(c / group);
                const auto toFloat = [&](uint16_t h) { return bf16 ? bf16ToFloat(h) : f16ToFloat(h); };
                const float w = toFloat(f.scales[g]) * float(f.codes[size_t(r) * size_t(cols) + size_t(c)]) + toFloat(f.biases[g]);
                QCOMPARE(dense[size_t(r) * size_t(cols) + size_t(c)], w);
                sum += double(w) * x[size_t(c)];
                size += std::abs(double(w) * x[size_t(c)]);
                bound[size_t(r)] += std::abs(w) * halfStep[size_t(c)];
            }
            expected[size_t(r)] = float(sum);
            magnitude[size_t(r)] = float(size);
        }
        const std::vector<float> portable = matvec(portableKernels(), f.view, x);
        for (int r = 0; r < rows; ++r) {
            const float error = std::abs(portable[size_t(r)] - expected[size_t(r)]);
            QVERIFY2(error <= 1.001f * bound[size_t(r)] + 1e-5f * (1 + magnitude[size_t(r)]),
                qPrintable(QStringLiteral("row %1: %2 vs %3").arg(r).arg(portable[size_t(r)]).arg(expected[size_t(r)])));
        }

        for (const KernelSet* k : fastSets()) {
            // The other sets sum the same integers (bytes) or round differently (16 bits).
            expectClose(matvec(*k, f.view, x), bytes ? portable : expected, bytes ? 1e-5 : 1e-4, magnitude);
            // Several inputs at once give what each gives alone (past a tile of 32 inputs).
            const int inputs = 37;
            const size_t stride = KernelSet::preparedSize(cols);
            std::vector<float> prepared(stride * inputs), many(size_t(inputs) * size_t(rows), NAN);
            std::vector<std::vector<float>> xs;
            for (int t = 0; t < inputs; ++t) {
                xs.push_back(randomVector(cols, rng));
                k->prepareInput(f.view, xs.back().data(), prepared.data() + size_t(t) * stride);
            }
            k->matmul(f.view, prepared.data(), stride, inputs, many.data(), size_t(rows), 0, rows);
            for (int t = 0; t < inputs; ++t) {
                const std::vector<float> one = matvec(*k, f.view, xs[size_t(t)]);
                QCOMPARE(std::vector<float>(many.begin() + t * rows, many.begin() + (t + 1) * rows), one);
            }
            std::vector<float> fastDense(dense.size());
            // Rows from the middle, so a slice's offset is honoured.
            k->rowsToFloat(f.view, rows / 2, rows, fastDense.data());
            for (size_t i = 0; i < size_t(rows - rows / 2) * size_t(cols); ++i)
                QCOMPARE(fastDense[i], dense[size_t(rows / 2) * size_t(cols) + i]);
        }
    }

    // Rounding to bytes takes the nearest code, ties to even: a block whose largest magnitude is
    // 127 has a step of 1, and its halves are ties.
    void byteRoundingTiesToEven()
    {
        float x[64];
        for (int i = 0; i < 31; ++i)
            x[i] = -15.5f + float(i);
        x[31] = 127.0f;
        for (int i = 32; i < 64; ++i)
            x[i] = 0.3f * float(i - 48);
        int8_t codes[64];
        float steps[2];
        const float sum = roundGroupToBytes(x, 64, codes, steps);
        QCOMPARE(steps[0], 1.0f);
        double expected = 0;
        for (int i = 0; i < 64; ++i) {
            const float step = steps[i / 32];
            QCOMPARE(int(codes[i]), int(std::nearbyint(x[i] / step)));
            expected += double(codes[i]) * step;
        }
        QCOMPARE(int(codes[0]), -16);
        QCOMPARE(int(codes[1]), -14);
        QVERIFY(std::abs(sum - expected) <= 1e-4 * std::abs(expected) + 1e-5);
    }

    // The AVX-512 set rounds a 4-bit matrix's input to the very bytes, steps and sums the AVX2 set
    // does (only the order of the bytes differs: the even columns of two groups, then their odd
    // ones), so both sum the same integers.
    void wideInputRoundsAsAvx2()
    {
        const KernelSet* wide = avx512Kernels();
        const KernelSet* narrow = avx2Kernels();
        if (!wide || !narrow)
            QSKIP("this CPU lacks AVX-512 VNNI");
        const int cols = 384;
        std::mt19937 rng(11);
        QuantFixture f(2, cols, 4, 64, false, rng);
        std::vector<float> x = randomVector(cols, rng);
        std::fill(x.begin() + 64, x.begin() + 96, 0.0f); // a silent block
        for (int i = 128; i < 160; ++i) // ties: a largest of 127 makes the step 1
            x[size_t(i)] = i == 128 ? 127.0f : float(i - 144) + 0.5f;
        for (float bad : { 0.0f, NAN, INFINITY }) {
            x[300] = bad;
            std::vector<float> a(KernelSet::preparedSize(cols)), b(a.size());
            wide->prepareInput(f.view, x.data(), a.data());
            narrow->prepareInput(f.view, x.data(), b.data());
            const auto* wa = reinterpret_cast<const int8_t*>(a.data());
            const auto* nb = reinterpret_cast<const int8_t*>(b.data());
            for (int c = 0; c < cols; c += 128)
                for (int i = 0; i < 32; ++i) {
                    QCOMPARE(wa[c + i], nb[c + i]); // first group's even columns
                    QCOMPARE(wa[c + 32 + i], nb[c + 64 + i]); // second group's even columns
                    QCOMPARE(wa[c + 64 + i], nb[c + 32 + i]); // first group's odd columns
                    QCOMPARE(wa[c + 96 + i], nb[c + 96 + i]);
                }
            // Group sums and block steps, bit for bit (NaN where the input is broken).
            QCOMPARE(std::memcmp(a.data() + cols, b.data() + cols, size_t(cols / 64) * sizeof(float)), 0);
            const int steps = cols + cols / 8;
            QCOMPARE(std::memcmp(a.data() + steps, b.data() + steps, size_t(cols / 8) * sizeof(float)), 0);
            QCOMPARE(std::isnan(a[size_t(cols + 4)]), !std::isfinite(bad));
        }
    }

    // A silent block of the input gives finite results and a broken input breaks every result,
    // never a plausible number.
    void quantisedInputEdges()
    {
        std::mt19937 rng(7);
        for (auto [bits, group] : { std::pair { 4, 64 }, { 8, 32 }, { 4, 32 }, { 3, 32 } }) {
            QuantFixture f(5, 128, bits, group, false, rng);
            std::vector<float> x = randomVector(128, rng);
            std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
            QList<const KernelSet*> sets = fastSets();
            sets << &portableKernels();
            for (const KernelSet* k : sets) {
                for (float v : matvec(*k, f.view, x))
                    QVERIFY2(std::isfinite(v), k->name);
                for (float bad : { NAN, INFINITY }) {
                    std::vector<float> broken = x;
                    broken[70] = bad;
                    for (float v : matvec(*k, f.view, broken))
                        QVERIFY2(!std::isfinite(v), k->name);
                }
            }
        }
    }

    void floats_data()
    {
        QTest::addColumn<int>("dtype");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("cols");
        for (DType t : { DType::F32, DType::F16, DType::BF16 }) {
            for (auto [r, c] :
                { std::pair { 1, 1 }, { 5, 13 }, { 3, 16 }, { 9, 37 }, { 2, 130 }, { 3, 1000 } })
                QTest::addRow("%s %dx%d", dtypeName(t), r, c) << int(t) << r << c;
        }
    }

    void floats()
    {
        QFETCH(int, dtype);
        QFETCH(int, rows);
        QFETCH(int, cols);
        std::mt19937 rng(uint32_t(rows * 100 + cols));
        const std::vector<float> values = randomVector(rows * cols, rng);
        const std::vector<float> x = randomVector(cols, rng);
        std::vector<uint16_t> halves(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            halves[i] = DType(dtype) == DType::F16 ? floatToF16(values[i]) : QuantFixture::half(values[i], true);
        MatrixView m { .rows = rows, .cols = cols, .dtype = DType(dtype) };
        m.data = DType(dtype) == DType::F32 ? static_cast<const void*>(values.data()) : halves.data();
        const std::vector<float> expected = matvec(portableKernels(), m, x);
        std::vector<float> magnitude(static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c)
                magnitude[size_t(r)] += std::abs(values[size_t(r * cols + c)] * x[size_t(c)]);
        }
        for (const KernelSet* k : fastSets())
            expectClose(matvec(*k, m, x), expected, 1e-5, magnitude);

        // Rows as floats (a prompt's products, an embedding row) convert exactly; a slice starts
        // at its own first row.
        const int r0 = rows / 2;
        std::vector<float> exact(size_t(rows - r0) * size_t(cols));
        portableKernels().rowsToFloat(m, r0, rows, exact.data());
        for (const KernelSet* k : fastSets()) {
            std::vector<float> converted(exact.size(), NAN);
            k->rowsToFloat(m, r0, rows, converted.data());
            QVERIFY2(std::memcmp(converted.data(), exact.data(), exact.size() * sizeof(float)) == 0, k->name);
        }
    }

    // The speech encoders' softmax rows and GELU in each vector set against the exact functions
    // in doubles, on lengths around the vector widths: both are within a few float roundings
    // (the exponential to about one unit in the last place, erf's approximation to 1.5e-7), and
    // a row's hidden tail becomes zero.
    void speechElementwise()
    {
        std::vector<const WhisperKernels*> sets { &whisper_detail::portableWhisperKernels() };
        for (const WhisperKernels* set : { whisper_detail::avx2WhisperKernels(), whisper_detail::avx512WhisperKernels() })
            if (set)
                sets.push_back(set);
        std::mt19937 rng(7);
        for (int n : { 1, 7, 8, 15, 16, 17, 33, 1500 }) {
            std::vector<float> row = randomVector(n, rng);
            for (float& v : row)
                v *= 30.0f; // scores far apart: most weights underflow towards zero
            const int visible = std::max(1, n - 3);
            double peak = -INFINITY, sum = 0;
            for (int j = 0; j < visible; ++j)
                peak = std::max(peak, double(row[size_t(j)]));
            for (int j = 0; j < visible; ++j)
                sum += std::exp(double(row[size_t(j)]) - peak);
            for (const WhisperKernels* set : sets) {
                std::vector<float> soft = row;
                set->softmax(soft.data(), visible, n);
                for (int j = 0; j < n; ++j) {
                    const double exact = j < visible ? std::exp(double(row[size_t(j)]) - peak) / sum : 0.0;
                    // The float difference from the peak is rounded to a 2^-24 share of itself.
                    const double bound = j < visible ? exact * (1e-6 + (peak - row[size_t(j)]) * 1.2e-7) : 0.0;
                    QVERIFY2(std::abs(soft[size_t(j)] - exact) <= bound + 1e-37,
                        qPrintable(QStringLiteral("softmax, %1 values, value %2: %3 for %4").arg(n).arg(j).arg(soft[size_t(j)]).arg(exact)));
                }
                std::vector<float> x = randomVector(n, rng), bias = randomVector(n, rng);
                for (float& v : x)
                    v *= 6.0f;
                std::vector<float> gelu = x;
                set->biasGelu(gelu.data(), bias.data(), n);
                for (int j = 0; j < n; ++j) {
                    const double v = double(x[size_t(j)]) + double(bias[size_t(j)]);
                    const double exact = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
                    QVERIFY2(std::abs(gelu[size_t(j)] - exact) <= 1e-6 * std::max(1.0, std::abs(v)),
                        qPrintable(QStringLiteral("GELU of %1: %2 for %3").arg(v).arg(gelu[size_t(j)]).arg(exact)));
                }
            }
        }
    }

    // One query's scores over a cache of interleaved keys and values (in floats and in half
    // precision), and the weighted sum of the values: whole blocks of keys and columns and the
    // remainders of both.
    void attentionRows_data()
    {
        QTest::addColumn<int>("hd");
        QTest::addColumn<int>("keys");
        for (auto [hd, keys] :
            { std::pair { 64, 1500 }, { 64, 13 }, { 16, 9 }, { 72, 8 }, { 13, 5 }, { 8, 1 } })
            QTest::addRow("hd %d, %d keys", hd, keys) << hd << keys;
    }

    void attentionRows()
    {
        QFETCH(int, hd);
        QFETCH(int, keys);
        const WhisperKernels* fast = whisper_detail::avx2WhisperKernels();
        if (!fast)
            QSKIP("this CPU runs only the portable kernels");
        const WhisperKernels& portable = whisper_detail::portableWhisperKernels();
        std::mt19937 rng(uint32_t(hd * 10000 + keys));
        const size_t ld = size_t(2 * hd + 8); // keys and values of a row side by side, then padding
        std::vector<float> cache = randomVector(int(ld) * keys, rng);
        std::vector<uint16_t> halfCache(cache.size());
        for (size_t i = 0; i < cache.size(); ++i) {
            halfCache[i] = floatToF16(cache[i]);
            cache[i] = f16ToFloat(halfCache[i]); // the same values in both
        }
        const std::vector<float> q = randomVector(hd, rng);
        const std::vector<float> weights = randomVector(keys, rng); // of both signs
        const float scale = 0.125f;
        const size_t n = size_t(keys), columns = size_t(hd);

        std::vector<float> expected(n, 0.0f), magnitude(n, 0.0f);
        portable.scores(q.data(), cache.data(), ld, hd, keys, scale, expected.data());
        for (size_t j = 0; j < n; ++j)
            for (size_t i = 0; i < columns; ++i)
                magnitude[j] += std::abs(cache[j * ld + i] * q[i]) * scale;
        std::vector<float> mixExpected(columns, 0.0f), mixMagnitude(columns, 0.0f);
        portable.mix(weights.data(), cache.data() + hd, ld, hd, keys, mixExpected.data());
        for (size_t j = 0; j < n; ++j)
            for (size_t i = 0; i < columns; ++i)
                mixMagnitude[i] += std::abs(weights[j] * cache[j * ld + columns + i]);

        // The output starts as garbage: the sums replace it.
        struct Run
        {
            const WhisperKernels* set;
            bool half;
        };
        for (const Run& run : { Run { &portable, true }, Run { fast, false }, Run { fast, true } }) {
            std::vector<float> scores(n, NAN), mixed(columns, NAN);
            if (run.half) {
                run.set->scoresF16(q.data(), halfCache.data(), ld, hd, keys, scale, scores.data());
                run.set->mixF16(weights.data(), halfCache.data() + hd, ld, hd, keys, mixed.data());
            } else {
                run.set->scores(q.data(), cache.data(), ld, hd, keys, scale, scores.data());
                run.set->mix(weights.data(), cache.data() + hd, ld, hd, keys, mixed.data());
            }
            expectClose(scores, expected, 1e-5, magnitude);
            expectClose(mixed, mixExpected, 1e-5, mixMagnitude);
        }
    }

    // The portable conversion rounds like the hardware, over every half and a spread of floats.
    void halfPrecision()
    {
        for (uint32_t h = 0; h < 0x10000; ++h) {
            const float f = f16ToFloat(uint16_t(h));
            if (std::isnan(f))
                continue;
            QCOMPARE(floatToF16(f), uint16_t(h));
        }
        std::mt19937 rng(5);
        std::vector<float> samples = { 0.0f, -0.0f, 65504.0f, 65520.0f, 1e9f, -1e9f, INFINITY, 5.96e-8f, 2.98e-8f,
            2.99e-8f, 6.1e-5f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048 };
        std::uniform_int_distribution<uint32_t> any;
        for (int i = 0; i < 20000; ++i) {
            uint32_t bits = any(rng);
            float f;
            std::memcpy(&f, &bits, 4);
            if (!std::isnan(f))
                samples.push_back(f);
        }
        for (const KernelSet* k : fastSets()) {
            std::vector<uint16_t> fast(samples.size());
            k->toF16(samples.data(), fast.data(), int(samples.size()));
            for (size_t i = 0; i < samples.size(); ++i)
                QCOMPARE(floatToF16(samples[i]), fast[i]);
            // Float vectors: tails past whole vectors included.
            const int n = 37;
            const std::vector<float> b = randomVector(n, rng);
            const std::vector<float> c = randomVector(n, rng);
            QVERIFY(std::abs(k->dot(b.data(), c.data(), n) - portableKernels().dot(b.data(), c.data(), n)) < 1e-5f * n);
            std::vector<float> z(static_cast<size_t>(n), 1.0f), zPortable = z;
            k->axpy(0.25f, c.data(), z.data(), n);
            portableKernels().axpy(0.25f, c.data(), zPortable.data(), n);
            for (int i = 0; i < n; ++i)
                QVERIFY(std::abs(z[size_t(i)] - zPortable[size_t(i)]) < 1e-6f);
        }
    }

    // The gated activations of every set against the formulas in doubles, within a few float
    // roundings of the result (the exponential is good to 2 ulp, then a division and two
    // products, besides the exponent's own rounding; far out, where the exponential is clamped,
    // within 1e-30), over values from the flat middle to where the gate saturates or overflows, and
    // each value alike wherever a slice begins (a decoded token's rows are split by the pool).
    void gatedActivations()
    {
        std::vector<float> gate = { 0.0f, -0.0f, 1e-30f, 1.0f, -1.0f, 3.0f, -3.0f, 9.5f, -9.5f, 20.0f, -20.0f, 60.0f, -60.0f,
            100.0f, -100.0f, 1e20f, -1e20f };
        std::mt19937 rng(9);
        for (float x : randomVector(200, rng))
            gate.push_back(x * 4.0f);
        const std::vector<float> up = randomVector(int(gate.size()), rng);
        const int n = int(gate.size());
        QList<const KernelSet*> sets = fastSets();
        sets.prepend(&portableKernels());
        for (const KernelSet* k : sets) {
            for (const bool gelu : { false, true }) {
                // The exponent -z of the sigmoid is itself rounded, by up to an ulp of z, which
                // moves exp(-z) by that much relative to it.
                auto exponent = [&](int i) {
                    const double g = gate[size_t(i)];
                    return gelu ? 2.0 * std::sqrt(2.0 / M_PI) * (g + 0.044715 * g * g * g) : g;
                };
                auto expected = [&](int i) {
                    const double g = gate[size_t(i)], u = up[size_t(i)];
                    if (!gelu)
                        return g / (1.0 + std::exp(-g)) * u;
                    // 0.5 g (1 + tanh(v)) = g / (1 + exp(-2v)), without 1 + tanh(v) cancelling.
                    return g / (1.0 + std::exp(-2.0 * std::sqrt(2.0 / M_PI) * (g + 0.044715 * g * g * g))) * u;
                };
                const auto activate = gelu ? k->geluTanhMul : k->siluMul;
                std::vector<float> whole = gate;
                activate(whole.data(), up.data(), n);
                for (int i = 0; i < n; ++i) {
                    const double e = expected(i);
                    const double bound = (6.0 + 2.0 * std::min(std::abs(exponent(i)), 100.0)) * 6e-8;
                    if (!(std::abs(whole[size_t(i)] - e) <= bound * std::abs(e) + 1e-30))
                        QFAIL(qPrintable(QStringLiteral("%1 %2(%3): %4, expected %5")
                                             .arg(QLatin1String(k->name), QLatin1String(gelu ? "gelu" : "silu"))
                                             .arg(gate[size_t(i)])
                                             .arg(whole[size_t(i)])
                                             .arg(e)));
                }
                for (int cut : { 1, 5, 13 }) {
                    std::vector<float> sliced = gate;
                    activate(sliced.data(), up.data(), cut);
                    activate(sliced.data() + cut, up.data() + cut, n - cut);
                    QVERIFY(sliced == whole);
                }
                std::vector<float> broken = { NAN, 1.0f };
                const std::vector<float> ones = { 1.0f, 1.0f };
                activate(broken.data(), ones.data(), 2);
                QVERIFY(std::isnan(broken[0]));
            }
        }
    }

    // Every task runs exactly once per call, over many calls of varying size and from pools of
    // several sizes; the worker index stays within the pool.
    void threadPool()
    {
        for (int threads : { 1, 2, 5 }) {
            ThreadPool pool(threads);
            QCOMPARE(pool.size(), threads);
            std::vector<std::atomic<int>> runs(97);
            std::atomic<bool> badWorker { false };
            for (int call = 0; call < 2000; ++call) {
                const int tasks = 1 + call % 97;
                pool.parallelFor(tasks, [&](int task, int worker) {
                    runs[size_t(task)].fetch_add(1);
                    if (worker < 0 || worker >= threads)
                        badWorker = true;
                });
            }
            QVERIFY(!badWorker);
            for (int t = 0; t < 97; ++t) {
                int expected = 0;
                for (int call = 0; call < 2000; ++call)
                    expected += t < 1 + call % 97 ? 1 : 0;
                QCOMPARE(runs[size_t(t)].load(), expected);
            }
        }
        QVERIFY(ThreadPool::physicalCores() >= 1);
    }

    // Each thread starts on its own share of the tasks; a thread held up in one task has the rest
    // of its share taken by the others rather than leaving them to wait for it.
    void threadPoolSharesOutASlowThreadsTasks()
    {
        ThreadPool pool(4);
        std::vector<int> ranOn(64, -1);
        pool.parallelFor(64, [&](int task, int worker) {
            ranOn[size_t(task)] = worker;
            if (task == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        const int slow = ranOn[0];
        int takenByOthers = 0;
        for (int task = 1; task < 16; ++task)
            takenByOthers += ranOn[size_t(task)] != slow ? 1 : 0;
        QVERIFY2(takenByOthers > 0, "the held-up thread ran its whole share alone");
        QVERIFY(std::count(ranOn.begin(), ranOn.end(), -1) == 0);
    }

    // A task that throws, on a worker or on the calling thread, reaches the caller only once no
    // task still runs on the caller's frame, and the pool keeps working afterwards.
    void threadPoolPassesOnATasksException()
    {
        ThreadPool pool(4);
        for (int thrower : { 0, 1, 63 }) {
            std::atomic<int> running { 0 };
            std::atomic<bool> ranAfterReturn { false };
            bool thrown = false;
            try {
                pool.parallelFor(64, [&](int task, int) {
                    running.fetch_add(1);
                    if (task == thrower) {
                        running.fetch_sub(1);
                        throw std::runtime_error("task failed");
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    running.fetch_sub(1);
                });
            } catch (const std::runtime_error& error) {
                thrown = QByteArray(error.what()) == "task failed";
                ranAfterReturn = running.load() != 0;
            }
            QVERIFY(thrown);
            QVERIFY(!ranAfterReturn);
            std::atomic<int> count { 0 };
            pool.parallelFor(16, [&](int, int) { count.fetch_add(1); });
            QCOMPARE(count.load(), 16);
        }
    }
};

QTEST_GUILESS_MAIN(TestInferenceKernels)
#include "TestInferenceKernels.moc"
