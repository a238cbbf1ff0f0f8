#include "FloatFixture.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/SpeakerSegmentation.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

using namespace velquin::inference;

namespace {

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(VELQUIN_SEGMENTATION_FIXTURES)).filePath(name);
}

using velquin::test::readFloats;

using velquin::test::maxDifference;

} // namespace

class TestSpeakerSegmentation : public QObject
{
    Q_OBJECT

private slots:
    // Against the float64 torch forward pass of the same random weights: a 3 s chunk and one of an
    // odd length. Differences come from float32 sums (the 251-tap filters, four LSTM layers of
    // 175 steps each way) and stay far below 2e-3 on log-probabilities of a few units.
    // The same weights also come as torch's ONNX export: LSTM gates in the other order, linear
    // layers transposed, the filters computed in the graph from their learned edges, the first
    // convolution in the branch on the input's channel count (declared, or left open and decided
    // by the one channel given), or outside any branch.
    void matchesTheTorchReference_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("audio");
        QTest::addColumn<QString>("expected");
        QTest::newRow("3 s") << "model"
                             << "chunk.f32"
                             << "expected.f32";
        QTest::newRow("odd length") << "model"
                                    << "short.f32"
                                    << "short-expected.f32";
        QTest::newRow("ONNX, 3 s") << "onnx-model"
                                   << "chunk.f32"
                                   << "expected.f32";
        QTest::newRow("ONNX, odd length") << "onnx-model"
                                          << "short.f32"
                                          << "short-expected.f32";
        QTest::newRow("ONNX without the branch, 3 s") << "onnx-plain"
                                                      << "chunk.f32"
                                                      << "expected.f32";
        QTest::newRow("ONNX, channels left open, 3 s") << "onnx-open-channels"
                                                       << "chunk.f32"
                                                       << "expected.f32";
    }

    void matchesTheTorchReference()
    {
        QFETCH(QString, folder);
        QFETCH(QString, audio);
        QFETCH(QString, expected);
        const SpeakerSegmentation model(fixture(folder));
        const std::vector<float> samples = readFloats(fixture(audio));
        const std::vector<float> reference = readFloats(fixture(expected));
        QCOMPARE(size_t(SpeakerSegmentation::frames(int64_t(samples.size()))) * SpeakerSegmentation::kClasses,
            reference.size());
        const std::vector<float> got = model.forward(samples);
        const float worst = maxDifference(got, reference);
        QVERIFY2(worst < 2e-3f, qPrintable(QString::number(worst)));

        // Each frame's class (the decision the pipeline takes) is the reference's wherever its top
        // two classes lie further apart than the tolerance allows either to move. The fixture's
        // frames spread over several classes, so class changes are checked too.
        const int frames = int(reference.size()) / SpeakerSegmentation::kClasses;
        auto best = [](const float* row) {
            return int(std::max_element(row, row + SpeakerSegmentation::kClasses) - row);
        };
        QSet<int> classes;
        int decided = 0, changes = 0;
        for (int f = 0; f < frames; ++f) {
            const float* want = reference.data() + size_t(f) * SpeakerSegmentation::kClasses;
            const int expected = best(want);
            std::vector<float> sorted(want, want + SpeakerSegmentation::kClasses);
            std::sort(sorted.begin(), sorted.end());
            if (sorted[6] - sorted[5] > 4e-3f) {
                QCOMPARE(best(got.data() + size_t(f) * SpeakerSegmentation::kClasses), expected);
                ++decided;
            }
            classes.insert(expected);
            changes += f > 0 && best(want - SpeakerSegmentation::kClasses) != expected;
        }
        QVERIFY2(classes.size() >= 4 && changes >= 5,
            qPrintable(QStringLiteral("%1 classes, %2 changes").arg(classes.size()).arg(changes)));
        QVERIFY(decided >= frames * 9 / 10);
    }

    // Chunks of one recording run side by side on several threads.
    void chunksSideBySide()
    {
        const SpeakerSegmentation model(fixture(QStringLiteral("model")));
        const std::vector<float> samples = readFloats(fixture(QStringLiteral("chunk.f32")));
        const std::vector<float> alone = model.forward(samples);
        std::vector<std::vector<float>> results(3);
        std::vector<std::thread> threads;
        for (auto& r : results)
            threads.emplace_back([&] { r = model.forward(samples); });
        for (auto& t : threads)
            t.join();
        for (const auto& r : results)
            QCOMPARE(r, alone);
    }

    void framesAndClasses()
    {
        // 10 s gives the 589 frames of the real network; less than one filter gives none.
        QCOMPARE(SpeakerSegmentation::frames(160000), 589);
        QCOMPARE(SpeakerSegmentation::frames(250), 0);
        const SpeakerSegmentation model(fixture(QStringLiteral("model")));
        QVERIFY(model.forward(std::vector<float>(100, 0.1f)).empty());
        const int sets[] = { 0, 1, 2, 4, 3, 5, 6 };
        for (int c = 0; c < SpeakerSegmentation::kClasses; ++c)
            QCOMPARE(SpeakerSegmentation::speakersOf(c), sets[c]);
        QCOMPARE(SpeakerSegmentation::speakersOf(7), -1);
    }

    void damagedFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("missing direction")
            << fixture("damaged/missing-direction") << "lstm.weight_hh_l2_reverse";
        QTest::newRow("wrong filter count") << fixture("damaged/wrong-filters") << "filterbank.low_hz_";
        QTest::newRow("no weights") << fixture("damaged/absent") << "model.safetensors";
        QTest::newRow("ONNX file cut short") << fixture("onnx-damaged/cut") << "onnx/model.onnx";
        QTest::newRow("ONNX graph of three LSTM layers")
            << fixture("onnx-damaged/three-layers") << "has 3 LSTM layers";
        // Same weights, another structure: refused by what differs, never computed as this network.
        QTest::newRow("another activation slope") << fixture(
            "onnx-damaged/slope") << "gives the activation after instance norm 2 (LeakyRelu) alpha 0.2";
        QTest::newRow("another norm epsilon") << fixture(
            "onnx-damaged/epsilon") << "gives instance norm 2 (InstanceNormalization) epsilon 0.001";
        QTest::newRow("another pooling kernel") << fixture("onnx-damaged/pool") << "kernel_shape [4]";
        QTest::newRow("another filter stride")
            << fixture("onnx-damaged/stride") << "gives the band-pass filters (Conv) strides [12]";
        QTest::newRow("another LSTM hidden size")
            << fixture("onnx-damaged/hidden-size") << "gives LSTM layer 1 (LSTM) hidden_size 129";
        QTest::newRow("another activation")
            << fixture("onnx-damaged/activation") << "computes Elu after the first linear layer";
        QTest::newRow("exported without constant folding")
            << fixture("onnx-damaged/unfolded") << "in its graph instead of storing it";
    }

    void damagedFoldersAreRefused()
    {
        QFETCH(QString, folder);
        QFETCH(QString, mentions);
        try {
            SpeakerSegmentation model(folder);
            QFAIL("a damaged folder was loaded");
        } catch (const InferenceError& error) {
            QVERIFY2(error.errorDescription().contains(mentions), qPrintable(error.errorDescription()));
        }
    }
};

QTEST_GUILESS_MAIN(TestSpeakerSegmentation)
#include "TestSpeakerSegmentation.moc"
