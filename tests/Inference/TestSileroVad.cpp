#include "FloatFixture.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/SileroVad.h"
#include "Inference/ThreadPool.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>

using namespace velquin::inference;

Q_DECLARE_METATYPE(std::vector<float>)
Q_DECLARE_METATYPE(std::vector<SpeechSpan>)

namespace {

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(VELQUIN_SILERO_FIXTURES)).filePath(name);
}

using velquin::test::readFloats;

// `count` windows of probability `p`.
std::vector<float> run(std::initializer_list<std::pair<int, float>> parts)
{
    std::vector<float> out;
    for (auto [count, p] : parts)
        out.insert(out.end(), size_t(count), p);
    return out;
}

constexpr int64_t W = SileroVad::kWindowSamples;

} // namespace

class TestSileroVad : public QObject
{
    Q_OBJECT

private slots:
    // Window by window, the state carried along, against the float64 torch reference of the same
    // random weights; the last window is shorter and completed with silence on both sides. Both
    // sides differ only in summation order and precision (float32 here over 256-term sums and a
    // recurrence of 100 steps), far below 1e-4.
    void matchesTheTorchReference()
    {
        const SileroVad model(fixture(QStringLiteral("model")));
        const std::vector<float> audio = readFloats(fixture(QStringLiteral("input.f32")));
        const std::vector<float> expected = readFloats(fixture(QStringLiteral("expected.f32")));
        QVERIFY(audio.size() % W != 0);
        QCOMPARE(expected.size(), (audio.size() + W - 1) / W);

        SileroVad::State state;
        float worst = 0;
        std::vector<float> single;
        for (size_t i = 0; i < expected.size(); ++i) {
            const size_t from = i * W;
            single.push_back(model.probability(
                std::span<const float>(audio).subspan(from, std::min<size_t>(W, audio.size() - from)),
                state));
            worst = std::max(worst, std::abs(single.back() - expected[i]));
        }
        QVERIFY2(worst < 1e-4f, qPrintable(QString::number(worst)));
        // The fixture's windows lie on both sides of the onset (0.5) and offset (0.35) thresholds,
        // none within 4e-3 of them: every window's decision is the reference's.
        int speech = 0, quiet = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            for (float threshold : { 0.5f, 0.35f })
                QCOMPARE(single[i] > threshold, expected[i] > threshold);
            speech += expected[i] > 0.5f;
            quiet += expected[i] < 0.35f;
        }
        QVERIFY(speech >= 10 && quiet >= 10);

        // Many windows at once, on one thread or several, in two calls: the same up to summation order.
        for (int threads : { 1, 3 }) {
            ThreadPool pool(threads);
            SileroVad::State batched;
            std::vector<float> all
                = model.probabilities(std::span<const float>(audio).first(40 * W), batched, &pool);
            const std::vector<float> rest
                = model.probabilities(std::span<const float>(audio).subspan(40 * W), batched, &pool);
            all.insert(all.end(), rest.begin(), rest.end());
            QCOMPARE(all.size(), single.size());
            for (size_t i = 0; i < all.size(); ++i)
                QVERIFY2(std::abs(all[i] - single[i]) < 1e-5f, qPrintable(QString::number(i)));
        }

        // A fresh state starts over: the first window gives the first probability again.
        state.reset();
        QVERIFY(
            std::abs(model.probability(std::span<const float>(audio).first(W), state) - expected[0]) < 1e-4f);
    }

    void damagedFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("missing tensor") << fixture("damaged/missing-tensor") << "vad_16k.lstm.Wh";
        QTest::newRow("wrong shape") << fixture("damaged/wrong-shape") << "vad_16k.conv2.weight";
        QTest::newRow("integer tensor") << fixture("damaged/integer-tensor") << "vad_16k.conv3.bias";
        QTest::newRow("no weights") << fixture("damaged/no-weights") << "model.safetensors";
        QTest::newRow("no folder") << fixture("damaged/absent") << "model.safetensors";
    }

    void damagedFoldersAreRefused()
    {
        QFETCH(QString, folder);
        QFETCH(QString, mentions);
        try {
            SileroVad model(folder);
            QFAIL("a damaged folder was loaded");
        } catch (const InferenceError& error) {
            QVERIFY2(error.errorDescription().contains(mentions), qPrintable(error.errorDescription()));
        }
    }

    void truncatedWeightsAreRefused()
    {
        QTemporaryDir dir;
        QFile source(fixture(QStringLiteral("model/model.safetensors")));
        QVERIFY(source.open(QIODevice::ReadOnly));
        QFile cut(dir.filePath(QStringLiteral("model.safetensors")));
        QVERIFY(cut.open(QIODevice::WriteOnly));
        cut.write(source.read(source.size() / 2));
        cut.close();
        QVERIFY_THROWS_EXCEPTION(InferenceError, SileroVad(dir.path()));
    }

    // Windows of 512 samples (32 ms); onset 0.5, offset 0.35, at least 0.25 s of speech (7.8
    // windows) and 0.1 s of quiet (3.1 windows) to end it.
    void segmentsSpeech_data()
    {
        QTest::addColumn<std::vector<float>>("probabilities");
        QTest::addColumn<int64_t>("total");
        QTest::addColumn<std::vector<SpeechSpan>>("expected");
        using Spans = std::vector<SpeechSpan>;
        QTest::newRow("quiet") << run({ { 40, 0.1f } }) << 40 * W << Spans {};
        QTest::newRow("one stretch") << run({ { 2, 0.1f }, { 10, 0.9f }, { 6, 0.1f } }) << 18 * W
                                     << Spans { { 2 * W, 12 * W } };
        QTest::newRow("too short") << run({ { 2, 0.1f }, { 7, 0.9f }, { 6, 0.1f } }) << 15 * W << Spans {};
        QTest::newRow("just long enough")
            << run({ { 8, 0.9f }, { 6, 0.1f } }) << 14 * W << Spans { { 0, 8 * W } };
        QTest::newRow("short pause kept") << run({ { 10, 0.9f }, { 3, 0.1f }, { 10, 0.9f }, { 5, 0.1f } })
                                          << 28 * W << Spans { { 0, 23 * W } };
        QTest::newRow("long pause splits") << run({ { 10, 0.9f }, { 4, 0.1f }, { 10, 0.9f }, { 5, 0.1f } })
                                           << 29 * W << Spans { { 0, 10 * W }, { 14 * W, 24 * W } };
        QTest::newRow("between thresholds") << run({ { 3, 0.4f }, { 10, 0.6f }, { 10, 0.4f }, { 5, 0.2f } })
                                            << 28 * W << Spans { { 3 * W, 23 * W } };
        // A probability between the thresholds neither ends nor restarts the quiet stretch.
        QTest::newRow("quiet counts on")
            << run({ { 10, 0.9f }, { 1, 0.2f }, { 2, 0.4f }, { 1, 0.2f }, { 10, 0.9f } }) << 24 * W - 100
            << Spans { { 0, 10 * W }, { 14 * W, 24 * W - 100 } };
        QTest::newRow("speech to the end")
            << run({ { 4, 0.1f }, { 10, 0.9f } }) << 14 * W - 100 << Spans { { 4 * W, 14 * W - 100 } };
        QTest::newRow("ends in a short pause")
            << run({ { 10, 0.9f }, { 2, 0.1f } }) << 12 * W - 7 << Spans { { 0, 10 * W } };
    }

    void segmentsSpeech()
    {
        QFETCH(std::vector<float>, probabilities);
        QFETCH(int64_t, total);
        QFETCH(std::vector<SpeechSpan>, expected);
        SpeechSegmenter segmenter;
        std::vector<SpeechSpan> spans;
        for (float p : probabilities)
            segmenter.push(p, spans);
        segmenter.finish(total, spans);
        QCOMPARE(spans.size(), expected.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            QCOMPARE(spans[i].start, expected[i].start);
            QCOMPARE(spans[i].end, expected[i].end);
        }
    }

    void stopsBetweenWindows()
    {
        const SileroVad model(fixture(QStringLiteral("model")));
        const std::vector<float> audio = readFloats(fixture(QStringLiteral("input.f32")));
        std::stop_source stop;
        stop.request_stop();
        QVERIFY(detectSpeech(model, audio, {}, stop.get_token()).empty());
        // The whole recording with the default thresholds: the same stretches as pushing the
        // reference probabilities through the segmenter.
        const VoiceActivitySettings defaults;
        SpeechSegmenter segmenter(defaults);
        std::vector<SpeechSpan> expected;
        for (float p : readFloats(fixture(QStringLiteral("expected.f32"))))
            segmenter.push(p, expected);
        segmenter.finish(int64_t(audio.size()), expected);
        QVERIFY(expected.size() >= 2);
        const std::vector<SpeechSpan> spans = detectSpeech(model, audio, defaults);
        QVERIFY(spans == expected);
    }
};

QTEST_GUILESS_MAIN(TestSileroVad)
#include "TestSileroVad.moc"
