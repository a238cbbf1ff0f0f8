#include "Audio/EchoCanceller.h"

#include "AudioTestSupport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace velquin;

class TestEchoCanceller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bridgeToleratesNullHandleAndSamples();
    void createsTenMillisecondBlocks_data();
    void createsTenMillisecondBlocks();
    void shortBufferIsNeverOverrun();
    void cancelsEchoAfterConvergence();
    void nearEndSpeechPassesWithFarEndSilent();

private:
    // Runs far and mic through a fresh canceller, 10 ms at a time, and returns the cleaned mic.
    static std::vector<float> cancel(const std::vector<float>& far, std::vector<float> mic);

    QTemporaryDir m_dir;
    std::vector<float> m_farSpeech;
    std::vector<float> m_nearSpeech;
};

void TestEchoCanceller::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_farSpeech = test::speech(m_dir.path(), QStringLiteral("far"), QStringLiteral("en-us"),
        QStringLiteral("The quarterly numbers look better than expected, and the team "
                       "wants to move the release forward by two weeks."));
    m_nearSpeech = test::speech(m_dir.path(), QStringLiteral("near"), QStringLiteral("en-gb+f3"),
        QStringLiteral("I agree, but we should check the test results first."));
    QVERIFY(m_farSpeech.size() > 16000 * 3);
    QVERIFY(m_nearSpeech.size() > 16000);
}

std::vector<float> TestEchoCanceller::cancel(const std::vector<float>& far, std::vector<float> mic)
{
    const auto canceller = EchoCanceller::create(16000);
    if (!canceller)
        return {};
    for (size_t i = 0; i + 160 <= mic.size(); i += 160) {
        aec_process_render(canceller->handle(), far.data() + i, 160);
        aec_process_capture(canceller->handle(), mic.data() + i, 160);
    }
    return mic;
}

void TestEchoCanceller::bridgeToleratesNullHandleAndSamples()
{
    float samples[160] = {};
    QCOMPARE(aec_process_render(nullptr, samples, 160), 0);
    QCOMPARE(aec_process_capture(nullptr, samples, 160), 0);
    QCOMPARE(aec_block_frames(nullptr), 0);
    aec_destroy(nullptr);

    AecHandle* handle = aec_create(16000);
    QVERIFY(handle);
    QCOMPARE(aec_process_render(handle, nullptr, 160), 0);
    QCOMPARE(aec_process_capture(handle, nullptr, 160), 0);
    aec_destroy(handle);
}

void TestEchoCanceller::createsTenMillisecondBlocks_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("blockFrames");
    QTest::newRow("16 kHz") << 16000 << 160;
    QTest::newRow("48 kHz") << 48000 << 480;
    QTest::newRow("zero") << 0 << 0;
    QTest::newRow("negative") << -16000 << 0;
}

void TestEchoCanceller::createsTenMillisecondBlocks()
{
    QFETCH(int, rate);
    QFETCH(int, blockFrames);
    AecHandle* handle = aec_create(rate);
    QCOMPARE(handle != nullptr, blockFrames > 0);
    QCOMPARE(aec_block_frames(handle), blockFrames);
    aec_destroy(handle);
}

void TestEchoCanceller::shortBufferIsNeverOverrun()
{
    const auto canceller = EchoCanceller::create(16000);
    QVERIFY(canceller);
    // Exactly sized heap buffers: the address sanitizer catches any access past their end.
    const std::vector<float> tone = test::sine(440, 1.0);
    auto shortBuffer = std::make_unique<float[]>(100);
    std::copy_n(tone.data(), 100, shortBuffer.get());
    QCOMPARE(aec_process_render(canceller->handle(), shortBuffer.get(), 100), 0);
    QCOMPARE(aec_process_capture(canceller->handle(), shortBuffer.get(), 100), 0);
    QVERIFY(std::equal(tone.begin(), tone.begin() + 100, shortBuffer.get()));

    // One and a half blocks: the whole block is processed, the tail left as it was.
    auto longer = std::make_unique<float[]>(250);
    std::copy_n(tone.data(), 250, longer.get());
    QCOMPARE(aec_process_render(canceller->handle(), longer.get(), 250), 160);
    QCOMPARE(aec_process_capture(canceller->handle(), longer.get(), 250), 160);
    QVERIFY(std::equal(tone.begin() + 160, tone.begin() + 250, longer.get() + 160));
}

void TestEchoCanceller::cancelsEchoAfterConvergence()
{
    const size_t length = 16000 * 10;
    const std::vector<float> far = test::loopTo(m_farSpeech, length);
    const std::vector<float> echo = test::convolve(far, test::roomImpulseResponse(60));
    const std::vector<float> out = cancel(far, echo);
    QCOMPARE(out.size(), length);

    // The last three seconds, long after convergence.
    const size_t from = length - 16000 * 3;
    const double erle = 10
        * std::log10(test::energy(echo.data() + from, length - from)
            / std::max(1e-12, test::energy(out.data() + from, length - from)));
    qInfo("ERLE after 7 s: %.1f dB", erle);
    QVERIFY2(erle > 20, qPrintable(QStringLiteral("ERLE %1 dB").arg(erle)));
}

void TestEchoCanceller::nearEndSpeechPassesWithFarEndSilent()
{
    const size_t length = 16000 * 4;
    const std::vector<float> far(length, 0.0f);
    const std::vector<float> mic = test::loopTo(m_nearSpeech, length);
    const std::vector<float> out = cancel(far, mic);

    const size_t from = 16000; // after the first second
    const double ratio = 10
        * std::log10(
            test::energy(out.data() + from, length - from) / test::energy(mic.data() + from, length - from));
    qInfo("Near-end level change: %.2f dB", ratio);
    QVERIFY2(std::abs(ratio) < 3, qPrintable(QStringLiteral("%1 dB").arg(ratio)));

    // The same speech, delayed by the canceller's 128-sample lag, not something else of equal level.
    double dot = 0;
    for (size_t i = from; i < length; ++i)
        dot += static_cast<double>(out[i]) * mic[i - 128];
    const double correlation = dot
        / std::sqrt(test::energy(out.data() + from, length - from)
            * test::energy(mic.data() + from - 128, length - from));
    QVERIFY2(correlation > 0.9, qPrintable(QString::number(correlation)));
}

QTEST_GUILESS_MAIN(TestEchoCanceller)
#include "TestEchoCanceller.moc"
