// The 8-bit key-value cache: each instruction set's rounding and products against the portable
// ones on head sizes that are not multiples of the vector width, the rounding rule itself, and
// the cache's slots as a rotating cache fills them.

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
            QCOMPARE(int(cache.keys(1, slot)[0]), 127);
            for (int h = 0; h < kvHeads; ++h) {
                QCOMPARE(cache.keyScales(1, slot)[h], float(position + 1) / 127.0f);
                QCOMPARE(int(cache.values(1, slot)[h * dim + dim - 1]), -127);
                QCOMPARE(cache.valueScales(1, slot)[h], float(position + 1) * float(h * dim + dim) / 127.0f);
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
                QCOMPARE(cache.keyScales(layer, slot)[1], 7.0f / 127.0f);
                QCOMPARE(std::memcmp(cache.values(layer, slot), cache.values(layer, 2), size_t(kvHeads * dim)), 0);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestKeyValueCache)
#include "TestKeyValueCache.moc"
