// The products of inputs by bfloat16 weight panels and float panels: each kernel this CPU runs and the threaded
// product against a direct double-precision sum over the rounded weights, on shapes that fill no
// panel, tile or pass evenly.

#include "Inference/Models/FloatProducts.h"
#include "Inference/Models/PanelMatrix.h"
#include "Inference/Tensor.h"
#include "Inference/ThreadPool.h"

#include <QtTest>

#include <cmath>
#include <random>

using namespace velquin::inference;

namespace {

struct Case
{
    int count, rows, cols;
    std::vector<float> x, w, yStart;

    Case(int count, int rows, int cols)
        : count(count)
        , rows(rows)
        , cols(cols)
    {
        std::mt19937 rng(uint32_t(count * 131 + rows * 7 + cols));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        x.resize(size_t(count) * size_t(cols));
        w.resize(size_t(rows) * size_t(cols));
        yStart.resize(size_t(count) * size_t(rows));
        for (auto* v : { &x, &w, &yStart })
            for (float& f : *v)
                f = normal(rng);
    }

    // y[t][c] over columns [c0, c1) in double, from the weights as the panels hold them.
    template <typename Panels> double expected(const Panels& panels, int t, int c, bool accumulate) const
    {
        std::vector<float> row(static_cast<size_t>(cols));
        panels.toFloats(c, c + 1, row.data());
        double sum = accumulate ? yStart[size_t(t) * rows + size_t(c)] : 0.0;
        for (int i = 0; i < cols; ++i)
            sum += double(x[size_t(t) * cols + size_t(i)]) * double(row[size_t(i)]);
        return sum;
    }
};

// The worst difference from the double sum, relative to the size of the terms.
template <typename Panels>
double worstError(
    const Case& c, const Panels& panels, const std::vector<float>& y, int c0, int c1, bool accumulate)
{
    double worst = 0;
    for (int t = 0; t < c.count; ++t)
        for (int o = 0; o < c.rows; ++o) {
            const bool inside = o >= c0 && o < c1;
            const double want
                = inside ? c.expected(panels, t, o, accumulate) : c.yStart[size_t(t) * c.rows + size_t(o)];
            worst = std::max(worst,
                std::abs(double(y[size_t(t) * c.rows + size_t(o)]) - want) / std::sqrt(double(c.cols)));
        }
    return worst;
}

} // namespace

class TestFloatProducts : public QObject
{
    Q_OBJECT

private slots:
    // The panels hold each weight rounded to the nearest bfloat16 (ties to even), the same from
    // floats as from bfloat16 bits, half-precision bits exactly, and padding rows read nowhere.
    void panelsHoldTheRoundedWeights()
    {
        const float w[] = { 1.0f, 1.00390625f, 1.01171875f, -3.5f, -2.0f, 65504.0f, 0.1f };
        const PanelMatrix m = PanelMatrix::fromFloats(w, 1, 7);
        std::vector<float> back(7);
        m.toFloats(0, 1, back.data());
        const float want[] = { 1.0f, 1.0f, 1.015625f, -3.5f, -2.0f, 65536.0f, 0.10009765625f };
        for (int i = 0; i < 7; ++i)
            QCOMPARE(back[size_t(i)], want[i]);

        const Case c(1, 70, 33);
        std::vector<uint16_t> bits(c.w.size());
        for (size_t i = 0; i < bits.size(); ++i) {
            uint32_t u;
            std::memcpy(&u, &c.w[i], 4);
            bits[i] = uint16_t(u >> 16);
        }
        const PanelMatrix fromBits = PanelMatrix::fromBfloat16(bits.data(), c.rows, c.cols);
        std::vector<float> rows(size_t(c.rows) * c.cols);
        fromBits.toFloats(0, c.rows, rows.data());
        for (size_t i = 0; i < rows.size(); ++i)
            QCOMPARE(rows[i], bf16ToFloat(bits[i]));
        QCOMPARE(fromBits.bytes(), size_t(2 * 64 * 33 * 2)); // two panels of 64 rows

        // Half-precision bits are kept exactly, subnormals and the largest value included.
        std::vector<uint16_t> halves(c.w.size());
        for (size_t i = 0; i < halves.size(); ++i)
            halves[i] = uint16_t((i * 2654435761u) & 0x7bff) | uint16_t(i % 2 ? 0x8000 : 0);
        halves[0] = 0x0001;
        halves[1] = 0x7bff;
        const PanelMatrix fromHalves = PanelMatrix::fromFloat16(halves.data(), c.rows, c.cols);
        QCOMPARE(fromHalves.format(), PanelMatrix::Format::Float16);
        fromHalves.toFloats(0, c.rows, rows.data());
        for (size_t i = 0; i < rows.size(); ++i)
            QCOMPARE(rows[i], f16ToFloat(halves[i]));
    }

    // Each kernel over a column range, writing or adding, on inputs and rows that fill no tile,
    // terms past one pass, and one input, one row and one term.
    void kernelsMatchTheDirectSum_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("cols");
        QTest::addColumn<int>("c0");
        QTest::addColumn<int>("c1");
        QTest::addColumn<bool>("accumulate");
        QTest::newRow("one of each") << 1 << 1 << 1 << 0 << 1 << false;
        QTest::newRow("partial tile and panel") << 7 << 37 << 19 << 0 << 37 << false;
        QTest::newRow("adding") << 13 << 70 << 65 << 0 << 70 << true;
        QTest::newRow("second panel only") << 6 << 150 << 40 << 64 << 150 << false;
        QTest::newRow("terms past one pass") << 11 << 64 << 1100 << 0 << 64 << true;
        QTest::newRow("middle panels") << 25 << 256 << 96 << 64 << 192 << false;
    }
    void kernelsMatchTheDirectSum()
    {
        QFETCH(int, count);
        QFETCH(int, rows);
        QFETCH(int, cols);
        QFETCH(int, c0);
        QFETCH(int, c1);
        QFETCH(bool, accumulate);
        const Case c(count, rows, cols);
        // In bfloat16, and in IEEE half precision from a checkpoint's own bits.
        std::vector<uint16_t> halves(c.w.size());
        for (size_t i = 0; i < halves.size(); ++i)
            halves[i] = floatToF16(c.w[i]);
        const PanelMatrix bf16 = PanelMatrix::fromFloats(c.w.data(), rows, cols);
        const PanelMatrix f16 = PanelMatrix::fromFloat16(halves.data(), rows, cols);
        std::vector<std::pair<const char*, PanelProduct>> kernels { { "portable", portablePanelProduct } };
        if (const PanelProduct avx512 = avx512PanelProduct())
            kernels.emplace_back("avx512", avx512);
        for (const auto& [name, kernel] : kernels)
            for (const PanelMatrix* panels : { &bf16, &f16 }) {
                std::vector<float> y = c.yStart;
                kernel(c.x.data(), size_t(cols), count, *panels, c0, c1, y.data(), size_t(rows), accumulate);
                const double worst = worstError(c, *panels, y, c0, c1, accumulate);
                // Float sums of unit terms: a few float ulps of the running sum's size.
                QVERIFY2(worst < 1e-5,
                    qPrintable(QStringLiteral("%1 %2: %3")
                                   .arg(QLatin1String(name), panels == &f16 ? QStringLiteral("f16") : QStringLiteral("bf16"))
                                   .arg(worst)));
            }

        // Float panels, packed from rows of outputs and from rows of terms (the transpose).
        std::vector<float> transposed(c.w.size());
        for (int o = 0; o < rows; ++o)
            for (int i = 0; i < cols; ++i)
                transposed[size_t(i) * rows + size_t(o)] = c.w[size_t(o) * cols + size_t(i)];
        FloatPanels byOutput, byTerm;
        byOutput.packOutputRows(c.w.data(), size_t(cols), rows, cols);
        byTerm.packTermRows(transposed.data(), size_t(rows), cols, rows);
        std::vector<std::pair<const char*, FloatPanelProduct>> floatKernels { { "portable", portableFloatPanelProduct } };
        if (const FloatPanelProduct avx512 = avx512FloatPanelProduct())
            floatKernels.emplace_back("avx512", avx512);
        for (const auto& [name, kernel] : floatKernels)
            for (const FloatPanels* panels : { &byOutput, &byTerm }) {
                std::vector<float> y = c.yStart;
                kernel(c.x.data(), size_t(cols), count, *panels, c0, c1, y.data(), size_t(rows), accumulate);
                std::vector<float> weights(c.w.size());
                panels->toFloats(0, rows, weights.data());
                QVERIFY(weights == c.w);
                const double worst = worstError(c, *panels, y, c0, c1, accumulate);
                QVERIFY2(worst < 1e-5, qPrintable(QStringLiteral("float %1: %2").arg(QLatin1String(name)).arg(worst)));
            }
    }

    // The product on the pool covers every input and output once, whatever the tiling, and
    // calls `finish` on each tile it wrote.
    void threadedProductCoversEveryOutput()
    {
        ThreadPool pool(3);
        const Case c(101, 200, 72);
        const PanelMatrix panels = PanelMatrix::fromFloats(c.w.data(), c.rows, c.cols);
        std::vector<float> y(size_t(c.count) * c.rows, NAN);
        std::vector<int> finished(y.size(), 0);
        multiply(pool, c.x.data(), c.cols, c.count, panels, y.data(), c.rows, false,
            [&](int t0, int t1, int c0, int c1) {
                for (int t = t0; t < t1; ++t)
                    for (int o = c0; o < c1; ++o)
                        ++finished[size_t(t) * c.rows + size_t(o)];
            });
        QVERIFY(std::all_of(finished.begin(), finished.end(), [](int n) { return n == 1; }));
        QVERIFY(worstError(c, panels, y, 0, c.rows, false) < 1e-5);
    }
};

QTEST_GUILESS_MAIN(TestFloatProducts)
#include "TestFloatProducts.moc"
