// The key-value cache: each instruction set's 8-bit rounding and products against the portable
// ones on head sizes that are not multiples of the vector width, the rounding rule itself, the
// half-precision form, and the cache's slots as a rotating cache fills them.

#include "Inference/InferenceError.h"
#include "Inference/Kernels/Kernels.h"
#include "Inference/Ops.h"

#include <QtTest>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace velquin::inference;

namespace {

std::vector<const KernelSet*> fastSets()
{
    std::vector<const KernelSet*> sets;
    if (const KernelSet* avx2 = avx2Kernels())
        sets.push_back(avx2);
    if (const KernelSet* avx512 = avx512Kernels())
        sets.push_back(avx512);
    return sets;
}

std::vector<float> randomVector(int n, std::mt19937& rng, float spread)
{
    std::normal_distribution<float> normal(0.0f, spread);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v)
        x = normal(rng);
    return v;
}

const int kSizes[] = { 1, 7, 8, 9, 31, 33, 64, 100, 129, 256, 517 };

// Which of n slots a decode run hides: none (hiding 0), every third (1) or all (2).
std::vector<uint8_t> hiddenSlots(int n, int hiding)
{
    std::vector<uint8_t> hidden(static_cast<size_t>(n), hiding == 2 ? 1 : 0);
    if (hiding == 1)
        for (int j = 1; j < n; j += 3)
            hidden[size_t(j)] = 1;
    return hidden;
}

// One query head's entry of a decode run (largest score, sum of weights, the weighted mean of the
// values from e + 2) against exact attention in doubles over the slots not hidden: `exact[j]`
// their exact scores, value(j, i) their values. `moved` bounds how far the kernel's scores may lie
// from the exact ones, `largestValue` the values' magnitude and `weightRounding` the weights' own
// rounding as a share of it (see the tests). A run with every slot hidden gives -infinity, 0 and
// zeros.
template <typename ValueAt>
void checkRunEntry(const float* e, int dim, const std::vector<uint8_t>& hidden, const std::vector<double>& exact,
    double moved, double largestValue, double weightRounding, ValueAt&& value, const QString& what)
{
    const int n = int(hidden.size());
    QCOMPARE(e[dim + 2], 7.0f); // nothing written past the entry
    if (std::all_of(hidden.begin(), hidden.end(), [](uint8_t h) { return h != 0; })) {
        QVERIFY2(e[0] == -std::numeric_limits<float>::infinity() && e[1] == 0.0f, qPrintable(what));
        for (int i = 0; i < dim; ++i)
            QCOMPARE(e[2 + i], 0.0f);
        return;
    }
    double top = -INFINITY;
    for (int j = 0; j < n; ++j)
        if (!hidden[size_t(j)])
            top = std::max(top, exact[size_t(j)]);
    double sum = 0;
    std::vector<double> out(static_cast<size_t>(dim), 0.0);
    for (int j = 0; j < n; ++j) {
        if (hidden[size_t(j)])
            continue;
        const double w = std::exp(exact[size_t(j)] - top);
        sum += w;
        for (int i = 0; i < dim; ++i)
            out[size_t(i)] += w * value(j, i);
    }
    QVERIFY2(std::abs(e[0] - top) <= moved + 1e-5 * std::abs(top) + 1e-6, qPrintable(what));
    QVERIFY2(std::abs(e[1] - sum) <= (std::exp(2 * moved) - 1 + 1e-5) * sum, qPrintable(what));
    const double bound = (std::exp(4 * moved) - 1 + weightRounding + 1e-5) * largestValue;
    for (int i = 0; i < dim; ++i)
        QVERIFY2(std::abs(e[2 + i] - out[size_t(i)] / sum) <= bound,
            qPrintable(QStringLiteral("%1, output %2: %3 vs %4").arg(what).arg(i).arg(e[2 + i]).arg(out[size_t(i)] / sum)));
}

} // namespace

class TestKeyValueCache : public QObject
{
    Q_OBJECT

private slots:
    // Scale = largest magnitude / 127, codes rounded to nearest with ties to even, zeros stay zero.
    void roundingRule_data()
    {
        QTest::addColumn<std::vector<float>>("x");
        QTest::addColumn<float>("scale");
        QTest::addColumn<std::vector<int>>("codes");
        QTest::newRow("ties to even") << std::vector<float> { 127, 0.5f, 1.5f, -2.5f, -127 } << 1.0f
                                      << std::vector<int> { 127, 0, 2, -2, -127 };
        QTest::newRow("negative largest") << std::vector<float> { -254, 3.9f, 100 } << 2.0f << std::vector<int> { -127, 2, 50 };
        QTest::newRow("all zero") << std::vector<float>(9, 0.0f) << 0.0f << std::vector<int>(9, 0);
    }

    void roundingRule()
    {
        QFETCH(std::vector<float>, x);
        QFETCH(float, scale);
        QFETCH(std::vector<int>, codes);
        std::vector<const KernelSet*> sets = fastSets();
        sets.push_back(&portableKernels());
        for (const KernelSet* k : sets) {
            std::vector<int8_t> out(x.size());
            QCOMPARE(k->roundToI8(x.data(), int(x.size()), out.data()), scale);
            QCOMPARE(std::vector<int>(out.begin(), out.end()), codes);
        }
    }

    // Codes and scales bit for bit like the portable set, and every element within half a step
    // of its value; dot products and weighted sums within float summation error.
    void kernelsMatchPortable()
    {
        std::mt19937 rng(17);
        const KernelSet& portable = portableKernels();
        for (const KernelSet* k : fastSets()) {
            for (int n : kSizes) {
                for (float spread : { 1e-3f, 1.0f, 300.0f }) {
                    const std::vector<float> x = randomVector(n, rng, spread);
                    std::vector<int8_t> fast(static_cast<size_t>(n)), reference(static_cast<size_t>(n));
                    const float scale = k->roundToI8(x.data(), n, fast.data());
                    QCOMPARE(scale, portable.roundToI8(x.data(), n, reference.data()));
                    QCOMPARE(fast, reference);
                    for (int i = 0; i < n; ++i)
                        QVERIFY(std::abs(float(fast[size_t(i)]) * scale - x[size_t(i)]) <= scale * 0.5f * (1 + 1e-5f));

                    const std::vector<float> b = randomVector(n, rng, 1.0f);
                    const float dot = k->dotI8(fast.data(), b.data(), n);
                    const float dotPortable = portable.dotI8(fast.data(), b.data(), n);
                    float magnitude = 0;
                    for (int i = 0; i < n; ++i)
                        magnitude += std::abs(float(fast[size_t(i)]) * b[size_t(i)]);
                    QVERIFY2(std::abs(dot - dotPortable) <= 1e-5f * magnitude + 1e-6f,
                        qPrintable(QStringLiteral("n %1: %2 vs %3").arg(n).arg(dot).arg(dotPortable)));

                    std::vector<float> y = b, yPortable = b;
                    k->axpyI8(0.37f, fast.data(), y.data(), n);
                    portable.axpyI8(0.37f, fast.data(), yPortable.data(), n);
                    for (int i = 0; i < n; ++i)
                        QVERIFY(std::abs(y[size_t(i)] - yPortable[size_t(i)]) <= 1e-5f * (std::abs(yPortable[size_t(i)]) + 127 * 0.37f));
                }
            }
        }
    }

    // Scores and weighted sums of several query vectors over a run of int8 vectors, against the
    // portable set and against the same sums in double precision, for every row count a task may
    // have; a vector no row weighs is never read (its scale may be anything).
    void batchedAttentionKernels()
    {
        std::mt19937 rng(5);
        std::vector<const KernelSet*> sets = fastSets();
        sets.push_back(&portableKernels());
        for (const KernelSet* k : sets) {
            for (int dim : { 1, 9, 64, 100, 128 }) {
                for (int rows = 1; rows <= KernelSet::kAttentionRows; ++rows) {
                    const int n = 70; // more than one block of values
                    std::vector<int8_t> codes(size_t(n) * size_t(dim));
                    std::vector<float> scales(static_cast<size_t>(n), 0.0f);
                    for (int j = 0; j < n; ++j)
                        scales[size_t(j)] = k->roundToI8(randomVector(dim, rng, 1.0f).data(), dim, codes.data() + size_t(j) * size_t(dim));
                    const std::vector<float> q = randomVector(rows * dim, rng, 1.0f);
                    const size_t stride = size_t(n) + 3;
                    std::vector<float> s(size_t(rows) * stride, -1.0f);
                    k->scoresI8(q.data(), rows, dim, codes.data(), scales.data(), n, 0.5f, s.data(), stride);
                    std::vector<float> w(size_t(rows) * stride, 0.0f);
                    for (int r = 0; r < rows; ++r)
                        for (int j = 0; j < n; ++j) {
                            double exact = 0, magnitude = 0;
                            for (int i = 0; i < dim; ++i) {
                                const double term = double(codes[size_t(j) * dim + i]) * q[size_t(r) * dim + i];
                                exact += term;
                                magnitude += std::abs(term);
                            }
                            const double expected = 0.5 * scales[size_t(j)] * exact;
                            QVERIFY2(std::abs(s[size_t(r) * stride + j] - expected) <= 1e-5 * 0.5 * scales[size_t(j)] * magnitude + 1e-7,
                                qPrintable(QStringLiteral("%1: dim %2, rows %3, key %4").arg(QLatin1String(k->name)).arg(dim).arg(rows).arg(j)));
                            if (j % 3 != 1)
                                w[size_t(r) * stride + j] = float(j + r) / float(n);
                        }
                    // Vectors 1, 4, 7, ... have no weight: a scale that is not a number there
                    // must not reach the sums.
                    for (int j = 1; j < n; j += 3)
                        scales[size_t(j)] = std::numeric_limits<float>::quiet_NaN();
                    std::vector<float> out(size_t(rows) * size_t(dim), 1.0f);
                    k->mixI8(w.data(), stride, rows, dim, codes.data(), scales.data(), n, out.data());
                    for (int r = 0; r < rows; ++r)
                        for (int i = 0; i < dim; ++i) {
                            double exact = 1, magnitude = 1;
                            for (int j = 0; j < n; ++j) {
                                if (j % 3 == 1)
                                    continue;
                                const double term = double(w[size_t(r) * stride + j]) * scales[size_t(j)] * codes[size_t(j) * dim + i];
                                exact += term;
                                magnitude += std::abs(term);
                            }
                            QVERIFY2(std::abs(out[size_t(r) * dim + i] - exact) <= 1e-5 * magnitude,
                                qPrintable(QStringLiteral("%1: dim %2, rows %3, output %4").arg(QLatin1String(k->name)).arg(dim).arg(rows).arg(i)));
                        }
                }
            }
        }
    }

    // One decoded token over a run of 8-bit keys and values: every set gives the portable kernel's
    // results bit for bit, and those lie within the rounding's own bounds of an exact softmax
    // attention in double precision with the query as it came (keys and values as the cache holds
    // them). The query's 16-bit rounding moves a score by at most d = scale * key scale * (half a
    // query step) * sum |key codes|, so the largest score by at most max d, each weight
    // exp(score - largest) and their sum by a factor within exp(+-2 max d), and the normalised
    // output by at most (exp(4 max d) - 1) x the largest value; rounding the weights to 16 bits
    // moves each by at most half a step (1/65534 of the largest weight, itself at most the largest
    // value scale with a sum of at least 1): n / 65534 x the largest value in all. Float steps
    // add 1e-5 of it. Runs of every length a call may take, with hidden slots, all hidden, and
    // sharp queries (scores spread over tens of units) as well as flat ones.
    void decodeRunAgainstExact()
    {
        std::mt19937 rng(31);
        const KernelSet& portable = portableKernels();
        std::vector<const KernelSet*> sets = { &portable };
        for (const KernelSet* k : fastSets())
            if (k->attendRunI8)
                sets.push_back(k);
        for (int dim : { 1, 9, 64, 100, 128, 160 }) {
            for (int rows : { 1, 3, 4, 5, 8 }) {
                for (int n : { 1, 2, 17, 70, KernelSet::kRunSlots }) {
                    for (float sharpness : { 0.2f, 6.0f }) {
                        std::vector<int8_t> keys(size_t(n) * size_t(dim)), values(keys.size());
                        std::vector<float> keyScales(static_cast<size_t>(n)), valueScales(static_cast<size_t>(n));
                        for (int j = 0; j < n; ++j) {
                            const size_t at = size_t(j) * size_t(dim);
                            keyScales[size_t(j)] = portable.roundToI8(randomVector(dim, rng, 1.0f).data(), dim, keys.data() + at);
                            valueScales[size_t(j)] = portable.roundToI8(randomVector(dim, rng, 0.5f + float(j % 5)).data(), dim, values.data() + at);
                        }
                        const std::vector<float> query = randomVector(rows * dim, rng, sharpness);
                        const float scale = 1.0f / std::sqrt(float(dim));
                        // The query heads as attention rounds them: 16-bit codes against each
                        // head's largest.
                        std::vector<int16_t> codes(query.size());
                        std::vector<float> factors(static_cast<size_t>(rows));
                        for (int r = 0; r < rows; ++r) {
                            const float* x = query.data() + size_t(r) * dim;
                            float largest = 0;
                            for (int i = 0; i < dim; ++i)
                                largest = std::max(largest, std::abs(x[i]));
                            const float step = largest / 32767.0f;
                            for (int i = 0; i < dim; ++i)
                                codes[size_t(r) * dim + i] = int16_t(std::nearbyint(x[i] / step));
                            factors[size_t(r)] = step * scale;
                        }
                        // Every third slot hidden (its scales not numbers: they must not be used),
                        // or none, or all.
                        for (int hiding : { 0, 1, 2 }) {
                            const std::vector<uint8_t> hidden = hiddenSlots(n, hiding);
                            std::vector<float> kScales = keyScales, vScales = valueScales;
                            for (int j = 0; j < n; ++j)
                                if (hidden[size_t(j)])
                                    kScales[size_t(j)] = vScales[size_t(j)] = std::numeric_limits<float>::quiet_NaN();
                            const size_t entry = size_t(dim) + 5;
                            std::vector<float> first;
                            for (const KernelSet* k : sets) {
                                std::vector<float> partial(size_t(rows) * entry, 7.0f);
                                k->attendRunI8(codes.data(), factors.data(), rows, dim, keys.data(), kScales.data(), values.data(),
                                    vScales.data(), n, hiding ? hidden.data() : nullptr, partial.data(), entry);
                                const QString what = QStringLiteral("%1: dim %2, rows %3, n %4, sharpness %5, hiding %6")
                                                         .arg(QLatin1String(k->name)).arg(dim).arg(rows).arg(n).arg(sharpness).arg(hiding);
                                if (first.empty()) {
                                    first = partial;
                                } else {
                                    QVERIFY2(std::memcmp(first.data(), partial.data(), partial.size() * sizeof(float)) == 0, qPrintable(what));
                                    continue;
                                }
                                for (int r = 0; r < rows; ++r) {
                                    const float qStep = factors[size_t(r)] / scale;
                                    std::vector<double> exact(static_cast<size_t>(n));
                                    double moved = 0, largestValue = 0;
                                    for (int j = 0; j < n; ++j) {
                                        if (hidden[size_t(j)])
                                            continue;
                                        double dot = 0, codeSum = 0;
                                        for (int i = 0; i < dim; ++i) {
                                            const int8_t c = keys[size_t(j) * dim + i];
                                            dot += double(query[size_t(r) * dim + i]) * c;
                                            codeSum += std::abs(c);
                                        }
                                        exact[size_t(j)] = dot * keyScales[size_t(j)] * scale;
                                        moved = std::max(moved, double(scale) * keyScales[size_t(j)] * 0.5 * qStep * codeSum);
                                        largestValue = std::max(largestValue, 127.0 * valueScales[size_t(j)]);
                                    }
                                    checkRunEntry(partial.data() + size_t(r) * entry, dim, hidden, exact, moved, largestValue,
                                        double(n) / 65534.0,
                                        [&](int j, int i) { return double(valueScales[size_t(j)]) * values[size_t(j) * dim + i]; }, what);
                                    if (QTest::currentTestFailed())
                                        return;
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // One decoded token over a run of half-precision keys and values, against an exact softmax
    // attention in double precision (the keys and values are exact in it). A score is a float sum
    // of dim products, each within an ulp of its exact value: it moves by at most
    // d = scale * dim * 2^-24 * sum |q_i k_i| (with room for the vector lanes' partial sums). As
    // above, the largest score moves by at most max d, the sum of weights by a factor within
    // exp(+-2 max d) (the exponential adds 2 ulp), the normalised output by (exp(4 max d) - 1) x the
    // largest value, and the float steps of the weighted sums 1e-5 of it. Hidden slots hold NaN.
    void halfDecodeRunAgainstExact()
    {
        std::mt19937 rng(37);
        std::vector<const KernelSet*> sets;
        for (const KernelSet* k : fastSets())
            if (k->attendRunF16)
                sets.push_back(k);
        if (sets.empty())
            QSKIP("No kernel set of this processor has a half-precision run kernel");
        const uint16_t notANumber = 0x7E00;
        for (int dim : { 16, 48, 256, 512 }) {
            for (int rows : { 1, 3, 8 }) {
                for (int n : { 1, 2, 33, 128 }) {
                    for (float sharpness : { 0.2f, 3.0f }) {
                        std::vector<uint16_t> keys(size_t(n) * size_t(dim)), values(keys.size());
                        for (size_t i = 0; i < keys.size(); ++i) {
                            keys[i] = floatToF16(randomVector(1, rng, 1.0f)[0]);
                            values[i] = floatToF16(randomVector(1, rng, 0.5f + float(i % 5))[0]);
                        }
                        const std::vector<float> query = randomVector(rows * dim, rng, sharpness);
                        const float scale = sharpness > 1 ? 1.0f : 1.0f / std::sqrt(float(dim));
                        for (int hiding : { 0, 1, 2 }) {
                            const std::vector<uint8_t> hidden = hiddenSlots(n, hiding);
                            std::vector<uint16_t> k16 = keys, v16 = values;
                            for (int j = 0; j < n; ++j)
                                if (hidden[size_t(j)])
                                    std::fill_n(v16.begin() + ptrdiff_t(j) * dim, dim, notANumber);
                            const size_t entry = size_t(dim) + 5;
                            for (const KernelSet* k : sets) {
                                std::vector<float> partial(size_t(rows) * entry, 7.0f);
                                k->attendRunF16(query.data(), rows, dim, scale, k16.data(), v16.data(), n,
                                    hiding ? hidden.data() : nullptr, partial.data(), entry);
                                const QString what = QStringLiteral("%1: dim %2, rows %3, n %4, sharpness %5, hiding %6")
                                                         .arg(QLatin1String(k->name)).arg(dim).arg(rows).arg(n).arg(sharpness).arg(hiding);
                                for (int r = 0; r < rows; ++r) {
                                    std::vector<double> exact(static_cast<size_t>(n));
                                    double moved = 0, largestValue = 0;
                                    for (int j = 0; j < n; ++j) {
                                        if (hidden[size_t(j)])
                                            continue;
                                        double dot = 0, magnitude = 0;
                                        for (int i = 0; i < dim; ++i) {
                                            const double term = double(query[size_t(r) * dim + i]) * f16ToFloat(keys[size_t(j) * dim + i]);
                                            dot += term;
                                            magnitude += std::abs(term);
                                            largestValue = std::max(largestValue, double(std::abs(f16ToFloat(values[size_t(j) * dim + i]))));
                                        }
                                        exact[size_t(j)] = dot * scale;
                                        moved = std::max(moved, double(scale) * (dim + 16) * std::ldexp(1.0, -24) * magnitude);
                                    }
                                    checkRunEntry(partial.data() + size_t(r) * entry, dim, hidden, exact, moved, largestValue, 0.0,
                                        [&](int j, int i) { return double(f16ToFloat(values[size_t(j) * dim + i])); }, what);
                                    if (QTest::currentTestFailed())
                                        return;
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // A prompt's tile products over half-precision keys and values read where they lie, against
    // the same sums in double precision: a float sum of m products is within
    // (m + 16) * 2^-24 of the sum of their magnitudes (the lanes' partial sums included). Odd
    // row, key and column counts, and weighted sums added to what the outputs held.
    void halfTileProducts()
    {
        std::vector<const KernelSet*> sets;
        for (const KernelSet* k : fastSets())
            if (k->scoreTile)
                sets.push_back(k);
        if (sets.empty())
            QSKIP("No kernel set of this processor has half-precision tile products");
        std::mt19937 rng(41);
        for (const KernelSet* k : sets) {
            for (int dim : { 16, 48, 512 }) {
                for (int rows : { 1, 7, 33 }) {
                    for (int n : { 1, 6, 128 }) {
                        // Keys and values scattered through a larger buffer, every other vector.
                        std::vector<uint16_t> store(size_t(2 * n) * size_t(dim) * 2);
                        for (uint16_t& h : store)
                            h = floatToF16(randomVector(1, rng, 1.0f)[0]);
                        std::vector<const uint16_t*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
                        for (int j = 0; j < n; ++j) {
                            keys[size_t(j)] = store.data() + size_t(2 * j) * size_t(dim);
                            values[size_t(j)] = store.data() + size_t(2 * n + 2 * j + 1) * size_t(dim);
                        }
                        const std::vector<float> q = randomVector(rows * dim, rng, 1.0f);
                        const size_t stride = size_t(n) + 3;
                        std::vector<float> s(size_t(rows) * stride, 5.0f);
                        const float scale = 0.375f;
                        k->scoreTile(q.data(), rows, dim, keys.data(), n, scale, s.data(), stride);
                        std::vector<float> p = randomVector(int(s.size()), rng, 1.0f);
                        const std::vector<float> before = randomVector(rows * dim, rng, 1.0f);
                        std::vector<float> o = before;
                        k->mixTile(p.data(), stride, rows, dim, values.data(), n, o.data());
                        const QString what = QStringLiteral("%1: dim %2, rows %3, n %4").arg(QLatin1String(k->name)).arg(dim).arg(rows).arg(n);
                        for (int r = 0; r < rows; ++r) {
                            for (int j = 0; j < n; ++j) {
                                double exact = 0, magnitude = 0;
                                for (int i = 0; i < dim; ++i) {
                                    const double term = double(q[size_t(r) * dim + i]) * f16ToFloat(keys[size_t(j)][i]);
                                    exact += term;
                                    magnitude += std::abs(term);
                                }
                                QVERIFY2(std::abs(s[size_t(r) * stride + j] - scale * exact)
                                        <= scale * (dim + 16) * std::ldexp(1.0, -24) * magnitude + 1e-30, qPrintable(what));
                            }
                            QCOMPARE(s[size_t(r) * stride + size_t(n)], 5.0f); // nothing written past the keys
                            for (int i = 0; i < dim; ++i) {
                                double exact = before[size_t(r) * dim + i], magnitude = std::abs(exact);
                                for (int j = 0; j < n; ++j) {
                                    const double term = double(p[size_t(r) * stride + j]) * f16ToFloat(values[size_t(j)][i]);
                                    exact += term;
                                    magnitude += std::abs(term);
                                }
                                QVERIFY2(std::abs(o[size_t(r) * dim + i] - exact) <= (n + 16) * std::ldexp(1.0, -24) * magnitude,
                                    qPrintable(what));
                            }
                        }
                    }
                }
            }
        }
    }

    // A query that is no number (its step NaN, or a NaN in a half-precision run's float query)
    // shows in every output of every set, never as zeros.
    void decodeRunShowsBrokenQueries()
    {
        const int dim = 64, n = 40, rows = 4;
        std::mt19937 rng(8);
        std::vector<int8_t> keys(size_t(n) * dim), values(keys.size());
        std::vector<float> keyScales(static_cast<size_t>(n)), valueScales(static_cast<size_t>(n));
        for (int j = 0; j < n; ++j) {
            keyScales[size_t(j)] = portableKernels().roundToI8(randomVector(dim, rng, 1.0f).data(), dim, keys.data() + size_t(j) * dim);
            valueScales[size_t(j)] = portableKernels().roundToI8(randomVector(dim, rng, 1.0f).data(), dim, values.data() + size_t(j) * dim);
        }
        const std::vector<int16_t> codes(size_t(rows) * dim, 0);
        const std::vector<float> factors(static_cast<size_t>(rows), std::numeric_limits<float>::quiet_NaN());
        std::vector<const KernelSet*> sets = { &portableKernels() };
        for (const KernelSet* k : fastSets())
            if (k->attendRunI8)
                sets.push_back(k);
        for (const KernelSet* k : sets) {
            std::vector<float> partial(size_t(rows) * (dim + 2), 0.0f);
            k->attendRunI8(codes.data(), factors.data(), rows, dim, keys.data(), keyScales.data(), values.data(),
                valueScales.data(), n, nullptr, partial.data(), size_t(dim + 2));
            for (int r = 0; r < rows; ++r)
                for (int i = 0; i < dim; ++i)
                    QVERIFY2(std::isnan(partial[size_t(r) * (dim + 2) + 2 + size_t(i)]), k->name);
            if (!k->attendRunF16)
                continue;
            // Half-precision keys and values, one query head no number in one element.
            std::vector<uint16_t> halves(size_t(n) * dim);
            for (uint16_t& h : halves)
                h = floatToF16(randomVector(1, rng, 1.0f)[0]);
            std::vector<float> query = randomVector(rows * dim, rng, 1.0f);
            query[size_t(dim) + 5] = std::numeric_limits<float>::quiet_NaN();
            std::fill(partial.begin(), partial.end(), 0.0f);
            k->attendRunF16(query.data(), rows, dim, 1.0f, halves.data(), halves.data(), n, nullptr, partial.data(),
                size_t(dim + 2));
            for (int i = 0; i < dim; ++i) {
                QVERIFY2(std::isnan(partial[size_t(dim + 2) + 2 + size_t(i)]), k->name);
                QVERIFY2(std::isfinite(partial[2 + size_t(i)]), k->name);
            }
        }
    }

    // Half-precision rows: every element as the nearest half-precision value, scale 1.
    void halfPrecisionRows()
    {
        std::mt19937 rng(9);
        const int kvHeads = 2, dim = 33;
        const std::vector<float> keys = randomVector(3 * kvHeads * dim, rng, 2.0f);
        const std::vector<float> values = randomVector(3 * kvHeads * dim, rng, 0.1f);
        std::vector<const KernelSet*> sets = fastSets();
        sets.push_back(&portableKernels());
        for (const KernelSet* k : sets) {
            KVRows rows(3, kvHeads, dim, KVPrecision::f16);
            QCOMPARE(rows.bytes(), KVRows::bytesFor(3, kvHeads, dim, KVPrecision::f16));
            rows.assign(*k, keys.data(), values.data(), 3);
            KVCache cache(1, kvHeads, dim, 4, 0, 0, KVPrecision::f16);
            cache.store(0, rows, 3);
            cache.commit(3);
            for (int position = 0; position < 3; ++position)
                for (int h = 0; h < kvHeads; ++h) {
                    QCOMPARE(*cache.keyScales(0, h, position), 1.0f);
                    const auto* half = reinterpret_cast<const uint16_t*>(cache.keys(0, h, position));
                    for (int i = 0; i < dim; ++i) {
                        const float x = keys[(size_t(position) * kvHeads + size_t(h)) * dim + size_t(i)];
                        const qfloat16 nearest(x);
                        uint16_t bits;
                        std::memcpy(&bits, &nearest, sizeof bits);
                        QCOMPARE(half[i], bits);
                    }
                }
            // Rows of the other precision do not fit this cache.
            KVRows bytes(1, kvHeads, dim);
            QVERIFY_THROWS_EXCEPTION(InferenceError, cache.store(0, bytes, 1));
        }
    }

    // A position stored past the capacity lands in the slot of the oldest position after the kept
    // ones, with its own codes and scales; the others stay as stored.
    void rotatingSlotsHoldTheirPositions()
    {
        const int kvHeads = 2, dim = 5, capacity = 6, layers = 2;
        KVCache cache(layers, kvHeads, dim, capacity, 2);
        QCOMPARE(cache.allocatedBytes(), KVCache::bytesFor(layers, kvHeads, dim, capacity));
        const KernelSet& k = portableKernels();
        KVRows rows(1, kvHeads, dim);
        for (int position = 0; position < 9; ++position) {
            std::vector<float> keys(kvHeads * dim), values(kvHeads * dim);
            for (int i = 0; i < kvHeads * dim; ++i) {
                keys[size_t(i)] = float(position + 1) * (i % 3 == 0 ? 1.0f : 0.5f);
                values[size_t(i)] = -float(position + 1) * float(i + 1);
            }
            rows.assign(k, keys.data(), values.data(), 1);
            for (int layer = 0; layer < layers; ++layer)
                cache.store(layer, rows, 1);
            cache.commit(1);
        }
        // Positions 0 and 1 kept, 2..5 gave way to 6..8 (slots 2, 3, 4), position 5 in slot 5.
        const std::vector<int> expected = { 0, 1, 6, 7, 8, 5 };
        QCOMPARE(cache.slotPositions(), expected);
        for (int slot = 0; slot < capacity; ++slot) {
            const int position = expected[size_t(slot)];
            QCOMPARE(int(cache.keys(1, 0, slot)[0]), 127);
            for (int h = 0; h < kvHeads; ++h) {
                QCOMPARE(*cache.keyScales(1, h, slot), float(position + 1) / 127.0f);
                QCOMPARE(int(cache.values(1, h, slot)[dim - 1]), -127);
                QCOMPARE(*cache.valueScales(1, h, slot), float(position + 1) * float(h * dim + dim) / 127.0f);
            }
        }
        QCOMPARE(cache.usedBytes(), cache.allocatedBytes());
        cache.trim(7);
        QCOMPARE(cache.length(), 7);
        QCOMPARE(cache.slotPositions()[3], -1);

        // Repeating the last position (6, in slot 2) fills the sequence on, kept positions aside.
        cache.repeatLastTo(12);
        QCOMPARE(cache.length(), 12);
        QCOMPARE(cache.slotPositions(), (std::vector<int> { 0, 1, 10, 11, 8, 9 }));
        for (int slot = 2; slot < capacity; ++slot) {
            for (int layer = 0; layer < layers; ++layer) {
                for (int h = 0; h < kvHeads; ++h)
                    QCOMPARE(std::memcmp(cache.values(layer, h, slot), cache.values(layer, h, 2), size_t(dim)), 0);
                QCOMPARE(*cache.keyScales(layer, 1, slot), 7.0f / 127.0f);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestKeyValueCache)
#include "TestKeyValueCache.moc"
