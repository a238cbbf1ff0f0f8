#include "FloatFixture.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/SpeakerEmbedding.h"

#include <QtTest>

#include <QDir>
#include <QFile>

#include <cmath>
#include <cstring>
#include <thread>

using namespace velquin::inference;

namespace {

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(VELQUIN_EMBEDDING_FIXTURES)).filePath(name);
}

using velquin::test::readFloats;

// Largest difference as a share of the reference's largest magnitude.
float relativeDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size() || b.empty())
        return INFINITY;
    float worst = 0, scale = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
        scale = std::max(scale, std::abs(b[i]));
    }
    return worst / std::max(scale, 1e-6f);
}

} // namespace

class TestSpeakerEmbedding : public QObject
{
    Q_OBJECT

private slots:
    // The front end against the float64 numpy filter bank: log energies agree to 1e-3 (float32
    // sums of 256 bins; the logarithm keeps the error absolute).
    void featuresMatchTheReference()
    {
        const std::vector<float> audio = readFloats(fixture(QStringLiteral("voice.f32")));
        const std::vector<float> expected = readFloats(fixture(QStringLiteral("features.f32")));
        const std::vector<float> features = SpeakerEmbedding::features(audio);
        QCOMPARE(features.size(), expected.size());
        float worst = 0;
        for (size_t i = 0; i < features.size(); ++i)
            worst = std::max(worst, std::abs(features[i] - expected[i]));
        QVERIFY2(worst < 1e-3f, qPrintable(QString::number(worst)));
        QVERIFY(SpeakerEmbedding::features(std::vector<float>(399, 0.1f)).empty());
    }

    // The whole network against the float64 torch forward pass of the same random weights: 33
    // convolutions of float32 sums (up to 2,304 terms) keep the embedding within 1e-4 of its
    // largest number.
    // The same weights also come as torch's ONNX export, with the batch norms folded into the
    // convolutions by the exporter or left as nodes of their own.
    void embeddingsMatchTheReference_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("audio");
        QTest::addColumn<QString>("expected");
        QTest::newRow("2 s") << "model"
                             << "voice.f32"
                             << "expected.f32";
        QTest::newRow("0.31 s") << "model"
                                << "short.f32"
                                << "short-expected.f32";
        QTest::newRow("ONNX, 2 s") << "onnx-model"
                                   << "voice.f32"
                                   << "expected.f32";
        QTest::newRow("ONNX, 0.31 s") << "onnx-model"
                                      << "short.f32"
                                      << "short-expected.f32";
        QTest::newRow("ONNX with batch norms, 2 s") << "onnx-unfolded"
                                                    << "voice.f32"
                                                    << "expected.f32";
    }

    void embeddingsMatchTheReference()
    {
        QFETCH(QString, folder);
        QFETCH(QString, audio);
        QFETCH(QString, expected);
        const SpeakerEmbedding model(fixture(folder));
        const std::vector<float> embedding = model.embed(readFloats(fixture(audio)));
        QCOMPARE(embedding.size(), size_t(SpeakerEmbedding::kDimension));
        const float worst = relativeDifference(embedding, readFloats(fixture(expected)));
        QVERIFY2(worst < 1e-4f, qPrintable(QString::number(worst)));
    }

    void tooShortAndSideBySide()
    {
        const SpeakerEmbedding model(fixture(QStringLiteral("model")));
        QVERIFY(model.embed(std::vector<float>(1600, 0.1f)).empty()); // 8 frames
        QCOMPARE(model.embed(std::vector<float>(1680, 0.1f)).size(), size_t(SpeakerEmbedding::kDimension));
        const std::vector<float> audio = readFloats(fixture(QStringLiteral("short.f32")));
        const std::vector<float> alone = model.embed(audio);
        std::vector<std::vector<float>> results(3);
        std::vector<std::thread> threads;
        for (auto& r : results)
            threads.emplace_back([&] { r = model.embed(audio); });
        for (auto& t : threads)
            t.join();
        for (const auto& r : results)
            QCOMPARE(r, alone);
    }

    void damagedFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("missing statistic")
            << fixture("damaged/missing-statistic") << "resnet.layer3.2.bn1.running_var";
        QTest::newRow("wrong projection") << fixture("damaged/wrong-projection") << "resnet.seg_1.weight";
        QTest::newRow("no weights") << fixture("damaged/absent") << "model.safetensors";
        QTest::newRow("ONNX file cut short") << fixture("onnx-damaged/cut") << "voxceleb_resnet34_LM.onnx";
        QTest::newRow("ONNX of another network")
            << fixture("onnx-damaged/other-network") << "has 1 convolutions";
        // Same weights, another structure: refused by what differs, never computed as this network.
        QTest::newRow("another activation") << fixture(
            "onnx-damaged/activation") << "computes Elu after convolution 20, where this model computes Relu";
        QTest::newRow("another stride")
            << fixture("onnx-damaged/stride")
            << "gives convolution 8 (Conv) strides [3, 3]; this model computes with [2, 2]";
        QTest::newRow("a mean subtracted after the projection")
            << fixture("onnx-damaged/mean") << "computes Sub after the projection";
    }

    void damagedFoldersAreRefused()
    {
        QFETCH(QString, folder);
        QFETCH(QString, mentions);
        try {
            SpeakerEmbedding model(folder);
            QFAIL("a damaged folder was loaded");
        } catch (const InferenceError& error) {
            QVERIFY2(error.errorDescription().contains(mentions), qPrintable(error.errorDescription()));
        }
    }
};

QTEST_GUILESS_MAIN(TestSpeakerEmbedding)
#include "TestSpeakerEmbedding.moc"
