#include "Inference/Sampler.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <random>

using namespace velquin;
using Logits = std::vector<float>;
using Ids = std::vector<int32_t>;

Q_DECLARE_METATYPE(Logits)
Q_DECLARE_METATYPE(Ids)
Q_DECLARE_METATYPE(SamplingParameters)
Q_DECLARE_METATYPE(StopReason)

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
const float notANumber = std::numeric_limits<float>::quiet_NaN();

// Probabilities 0.5, 0.3 and 0.2 at temperature 1.
Logits threeWay()
{
    return { std::log(0.5f), std::log(0.3f), std::log(0.2f) };
}

Sampler::RandomSource fixed(double value)
{
    return [value] { return value; };
}

SamplingParameters params(
    double temperature, int topK = 0, double topP = 1.0, double penalty = 1.0, int window = 20)
{
    return { temperature, topK, topP, penalty, window };
}

} // namespace

class TestSampler : public QObject
{
    Q_OBJECT

private slots:
    void picks_data();
    void picks();
    void penaltyFollowsTheWindow();
    void drawsFollowTheDistribution();
    void refuses();
    void stop_data();
    void stop();
};

void TestSampler::picks_data()
{
    QTest::addColumn<SamplingParameters>("parameters");
    QTest::addColumn<Logits>("logits");
    QTest::addColumn<double>("random");
    QTest::addColumn<Ids>("remembered");
    QTest::addColumn<int32_t>("expected");

    QTest::newRow("greedy") << params(0) << Logits { 0.1f, 2.0f, 1.0f } << 0.99 << Ids {} << 1;
    QTest::newRow("greedy tie goes to lowest id")
        << params(0) << Logits { 1.0f, 3.0f, 3.0f } << 0.0 << Ids {} << 1;
    QTest::newRow("not a number is impossible")
        << params(0) << Logits { notANumber, 1.0f, -inf } << 0.0 << Ids {} << 1;
    QTest::newRow("impossible never drawn")
        << params(1) << Logits { -inf, 0.0f, -inf } << 0.999 << Ids {} << 1;
    // Without restriction the draw walks the ids in order: [0, 0.5) -> 0, [0.5, 0.8) -> 1, [0.8, 1) -> 2.
    QTest::newRow("draw low") << params(1) << threeWay() << 0.1 << Ids {} << 0;
    QTest::newRow("draw middle") << params(1) << threeWay() << 0.6 << Ids {} << 1;
    QTest::newRow("draw high") << params(1) << threeWay() << 0.85 << Ids {} << 2;
    // Top-p 0.6 keeps 0 and 1 (0.8 together); the draw covers their 0.8: 0.7 * 0.8 = 0.56 -> 1.
    QTest::newRow("top-p keeps the nucleus") << params(1, 0, 0.6) << threeWay() << 0.7 << Ids {} << 1;
    QTest::newRow("top-p never reaches the tail") << params(1, 0, 0.6) << threeWay() << 0.9999 << Ids {} << 1;
    QTest::newRow("top-p small keeps one") << params(1, 0, 0.4) << threeWay() << 0.9999 << Ids {} << 0;
    QTest::newRow("top-k 1 is greedy") << params(1, 1) << threeWay() << 0.9999 << Ids {} << 0;
    QTest::newRow("top-k 2") << params(1, 2) << threeWay() << 0.9999 << Ids {} << 1;
    // A high temperature flattens 0.5/0.3/0.2 to nearly thirds: 0.6 now lands on 1, 0.7 on 2.
    QTest::newRow("hot") << params(100) << threeWay() << 0.7 << Ids {} << 2;
    // A low temperature sharpens it: nearly everything goes to 0.
    QTest::newRow("cold") << params(0.05) << threeWay() << 0.99 << Ids {} << 0;
    // Repetition penalty: positive scores are divided, negative ones multiplied.
    QTest::newRow("penalty on positive")
        << params(0, 0, 1, 1.5) << Logits { 2.0f, 1.9f, -1.0f } << 0.0 << Ids { 0 } << 1;
    QTest::newRow("penalty on negative")
        << params(0, 0, 1, 2.0) << Logits { -1.0f, -1.2f } << 0.0 << Ids { 0 } << 1;
    QTest::newRow("penalty below one lifts")
        << params(0, 0, 1, 0.5) << Logits { 2.0f, 1.5f } << 0.0 << Ids { 1 } << 1;
    QTest::newRow("penalty counts a token once")
        << params(0, 0, 1, 1.5) << Logits { 2.0f, 1.2f } << 0.0 << Ids { 0, 0, 0 } << 0;
    QTest::newRow("penalty outside the window")
        << params(0, 0, 1, 1.5, 2) << Logits { 2.0f, 1.9f } << 0.0 << Ids { 0, 5, 6 } << 0;
    QTest::newRow("penalty ignores strange ids")
        << params(0, 0, 1, 1.5) << Logits { 2.0f, 1.9f } << 0.0 << Ids { -1, 99 } << 0;
}

void TestSampler::picks()
{
    QFETCH(SamplingParameters, parameters);
    QFETCH(Logits, logits);
    QFETCH(double, random);
    QFETCH(Ids, remembered);
    QFETCH(int32_t, expected);
    Sampler sampler(parameters, fixed(random));
    sampler.remember(remembered);
    QCOMPARE(sampler.sample(logits), expected);
}

void TestSampler::penaltyFollowsTheWindow()
{
    // Each sampled token joins the window, so greedy decoding with a penalty alternates instead of
    // repeating one token.
    Sampler sampler(params(0, 0, 1, 2.0, 1));
    const Logits logits { 1.0f, 0.9f };
    QCOMPARE(sampler.sample(logits), 0);
    QCOMPARE(sampler.sample(logits), 1);
    QCOMPARE(sampler.sample(logits), 0);
}

void TestSampler::drawsFollowTheDistribution()
{
    // The real random source, seeded: frequencies close to 0.5 / 0.3 / 0.2.
    auto engine = std::make_shared<std::mt19937_64>(7);
    Sampler sampler(params(1), [engine] { return std::uniform_real_distribution<double>(0, 1)(*engine); });
    int counts[3] {};
    const int draws = 20000;
    for (int i = 0; i < draws; ++i)
        ++counts[sampler.sample(threeWay())];
    QVERIFY(std::abs(counts[0] / double(draws) - 0.5) < 0.02);
    QVERIFY(std::abs(counts[1] / double(draws) - 0.3) < 0.02);
    QVERIFY(std::abs(counts[2] / double(draws) - 0.2) < 0.02);
    // And the default source works on its own.
    Sampler unseeded(params(1));
    const int32_t token = unseeded.sample(threeWay());
    QVERIFY(token >= 0 && token < 3);
}

void TestSampler::refuses()
{
    QVERIFY_THROWS_EXCEPTION(SamplerError, Sampler(params(-0.5)));
    QVERIFY_THROWS_EXCEPTION(SamplerError, Sampler(params(std::nan(""))));
    QVERIFY_THROWS_EXCEPTION(SamplerError, Sampler(params(1, 0, 1, 0.0)));
    QVERIFY_THROWS_EXCEPTION(SamplerError, Sampler(params(1, 0, std::nan(""))));
    for (const double temperature : { 0.0, 1.0 }) {
        Sampler sampler(params(temperature));
        QVERIFY_THROWS_EXCEPTION(SamplerError, sampler.sample(Logits { -inf, notANumber }));
        QVERIFY_THROWS_EXCEPTION(SamplerError, sampler.sample(Logits {}));
    }
}

void TestSampler::stop_data()
{
    QTest::addColumn<int32_t>("token");
    QTest::addColumn<int>("generated");
    QTest::addColumn<bool>("cancelled");
    QTest::addColumn<StopReason>("reason");
    QTest::newRow("go on") << 5 << 1 << false << StopReason::None;
    QTest::newRow("end of turn") << 106 << 1 << false << StopReason::EndOfTurn;
    QTest::newRow("second end token") << 1 << 3 << false << StopReason::EndOfTurn;
    QTest::newRow("limit reached") << 5 << 10 << false << StopReason::MaxTokens;
    QTest::newRow("below limit") << 5 << 9 << false << StopReason::None;
    QTest::newRow("cancel wins") << 106 << 10 << true << StopReason::Cancelled;
}

void TestSampler::stop()
{
    QFETCH(int32_t, token);
    QFETCH(int, generated);
    QFETCH(bool, cancelled);
    QFETCH(StopReason, reason);
    const StopCondition condition { { 106, 1 }, 10 };
    QCOMPARE(condition.check(token, generated, cancelled), reason);
    QCOMPARE((StopCondition { { 106 }, 0 }).check(5, 100000, false), StopReason::None);
}

QTEST_GUILESS_MAIN(TestSampler)
#include "TestSampler.moc"
