// The 4-bit products at the 8B model's real width (two layers, a small vocabulary) against an
// exact torch pass over the same quantised weights (make_wide_qwen3_fixture.py). Tiny random
// models cannot judge a rounding of the products' inputs: their logits lie too close together and
// their sums are too short. Here the yardstick is the weights' own 4-bit rounding, measured by the
// same pass over the float weights before quantisation: our rounding (inputs to bytes, keys and
// values to 8 bits) must move the logits by a small part of what the 4-bit weights themselves do,
// and keep the reference's top token far more often than they do.
//
// The prompt's first 64 positions go through the prompt products, the other 256 through decoding;
// both sum the same integers in the same order (TestInferenceKernels), and every instruction set
// sums the same integers, so the best set stands for all of them.

#include "Inference/Decoder.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace velquin::inference;

namespace {

const QString kFolder = QStringLiteral(VELQUIN_INFERENCE_FIXTURES "/qwen3-wide");

std::vector<float> readFloats(const QString& name, size_t count)
{
    QFile f(QDir(kFolder).filePath(name));
    if (!f.open(QIODevice::ReadOnly) || size_t(f.size()) != count * sizeof(float))
        qFatal("missing or short fixture %s: run the GenerateWideQwen3Fixture test first", qPrintable(f.fileName()));
    std::vector<float> values(count);
    f.read(reinterpret_cast<char*>(values.data()), qint64(count * sizeof(float)));
    return values;
}

int argmax(const float* v, int n)
{
    return int(std::max_element(v, v + n) - v);
}

double largestDifference(const float* a, const float* b, int n)
{
    double d = 0;
    for (int i = 0; i < n; ++i)
        d = std::max(d, double(std::abs(a[i] - b[i])));
    return d;
}

} // namespace

class TestWideProducts : public QObject
{
    Q_OBJECT

private slots:
    void roundingStaysFarBelowTheWeights()
    {
        QFile promptFile(QDir(kFolder).filePath(QStringLiteral("prompt.json")));
        QVERIFY2(promptFile.open(QIODevice::ReadOnly), "run the GenerateWideQwen3Fixture test first");
        std::vector<int> prompt;
        for (const QJsonValue& v : QJsonDocument::fromJson(promptFile.readAll()).object().value("prompt").toArray())
            prompt.push_back(v.toInt());
        auto decoder = loadDecoder(kFolder, { .cacheCapacity = 512 });
        const int vocab = decoder->vocabularySize();
        const size_t positions = prompt.size();
        const std::vector<float> exact = readFloats(QStringLiteral("logits-quantised.f32"), positions * size_t(vocab));
        const std::vector<float> unquantised = readFloats(QStringLiteral("logits-float.f32"), positions * size_t(vocab));

        constexpr int kPrompt = 64;
        double ours = 0, weights = 0;
        int oursAgree = 0, weightsAgree = 0, compared = 0;
        std::span<const float> out = decoder->prefill(std::span(prompt).first(kPrompt));
        for (size_t p = kPrompt - 1; p < positions; ++p) {
            if (p >= kPrompt)
                out = decoder->decode(prompt[p]);
            const float* ref = exact.data() + p * size_t(vocab);
            const float* before = unquantised.data() + p * size_t(vocab);
            ours = std::max(ours, largestDifference(out.data(), ref, vocab));
            weights = std::max(weights, largestDifference(before, ref, vocab));
            oursAgree += argmax(out.data(), vocab) == argmax(ref, vocab);
            weightsAgree += argmax(before, vocab) == argmax(ref, vocab);
            ++compared;
        }
        qInfo("%d positions: largest logit error %.4f (ours) against %.4f (the weights' 4-bit rounding); "
              "top token kept at %d (ours) and %d (4-bit weights)",
            compared, ours, weights, oursAgree, weightsAgree);
        // Measured here: the logits moved by up to 0.29 and the top token kept at 245 of 257
        // positions; with float inputs (the same 8-bit cache) 0.094 and 254; the 4-bit weights
        // themselves 4.43 and 125. Inputs rounded to bytes stay under a tenth of the weights' own
        // rounding and keep the top token twice as often where the logits lie this close. Decoding
        // past 256 cached positions (the last 64 positions here) takes integer products of the
        // query rounded to 16 bits: 240 kept where float products kept 241 (an 8-bit query kept
        // 239), the largest error unchanged.
        QVERIFY2(ours <= 0.1 * weights, qPrintable(QStringLiteral("%1 against %2").arg(ours).arg(weights)));
        QVERIFY2(oursAgree >= compared * 92 / 100 && oursAgree > weightsAgree,
            qPrintable(QStringLiteral("top token kept at %1 of %2").arg(oursAgree).arg(compared)));
    }
};

QTEST_GUILESS_MAIN(TestWideProducts)
#include "TestWideProducts.moc"
