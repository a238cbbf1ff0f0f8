#include "FloatFixture.h"
#include "JsonFixture.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/Whisper.h"
#include "Inference/Models/WhisperMel.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>

using namespace velquin::inference;

namespace {

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(VELQUIN_WHISPER_FIXTURES)).filePath(name);
}

using velquin::test::editJson;
using velquin::test::readFloats;

QJsonObject reference()
{
    QFile f(fixture(QStringLiteral("reference.json")));
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
}

using velquin::test::maxDifference;

// A copy of the fixture model that a test may damage.
QString copyModel(const QTemporaryDir& dir)
{
    const QString to = dir.filePath(QStringLiteral("model"));
    QDir().mkpath(to);
    for (const QString& name : QDir(fixture(QStringLiteral("whisper-tiny"))).entryList(QDir::Files))
        QFile::copy(fixture(QStringLiteral("whisper-tiny/") + name), to + QLatin1Char('/') + name);
    return to;
}

} // namespace

class TestWhisperModel : public QObject
{
    Q_OBJECT

private slots:
    void logMelMatchesTheReference_data();
    void logMelMatchesTheReference();
    void silenceIsFlat();
    void encoderMatchesTheReference();
    void decoderMatchesTheReference();
    void decodingWithoutAlignmentIsTheSameOnEveryThreadCount();
    void publishedConfigurationMatchesTheReference();
    void badModelFolders_data();
    void badModelFolders();
    void misuseIsRefused();
};

void TestWhisperModel::logMelMatchesTheReference_data()
{
    QTest::addColumn<int>("bins");
    QTest::newRow("80 bins") << 80;
    QTest::newRow("128 bins") << 128;
}

void TestWhisperModel::logMelMatchesTheReference()
{
    // The reference computes in double precision; float FFT and sums differ by rounding only,
    // which the log and the (x + 4) / 4 scaling keep near 1e-4.
    QFETCH(int, bins);
    const auto clip = readFloats(fixture(QStringLiteral("clip.f32")));
    const auto expected = readFloats(fixture(QStringLiteral("mel%1.f32").arg(bins)));
    const WhisperMel mel(bins);
    const auto actual = mel.compute(clip);
    QCOMPARE(actual.size(), size_t(bins) * 3000);
    const float diff = maxDifference(actual, expected);
    QVERIFY2(diff < 2e-3f, qPrintable(QString::number(diff)));
}

void TestWhisperModel::silenceIsFlat()
{
    // Silence is 1e-10 power everywhere: log10 = -10, scaled (-10 + 4) / 4.
    const WhisperMel mel(80);
    for (float v : mel.compute(std::vector<float>(1600, 0.0f)))
        QCOMPARE(v, -1.5f);
    QVERIFY_THROWS_EXCEPTION(InferenceError, WhisperMel(0));
}

void TestWhisperModel::encoderMatchesTheReference()
{
    // Both sides compute in F32 from the same F16/BF16 weights; differences come from summation
    // order over a 64-wide model, so 2e-3 on LayerNorm-scaled outputs.
    auto model = WhisperModel::load(fixture(QStringLiteral("whisper-tiny")), 2);
    QCOMPARE(model->config().melBins, 80);
    QCOMPARE(model->config().alignmentHeads.size(), size_t(3));
    const auto mel = readFloats(fixture(QStringLiteral("mel80.f32")));
    const auto expected = readFloats(fixture(QStringLiteral("encoder.f32")));
    const auto encoded = model->encode(mel);
    const float diff = maxDifference(encoded, expected);
    QVERIFY2(diff < 2e-3f, qPrintable(QString::number(diff)));
}

void TestWhisperModel::decoderMatchesTheReference()
{
    const QJsonObject ref = reference();
    std::vector<int> prefix;
    for (const auto& v : ref.value(QStringLiteral("prefix")).toArray())
        prefix.push_back(v.toInt());
    const int vocab = ref.value(QStringLiteral("vocab")).toInt();
    const int frames = ref.value(QStringLiteral("alignmentFrames")).toInt();
    const auto expected = readFloats(fixture(QStringLiteral("logits.f32")));
    const auto expectedAlignment = readFloats(fixture(QStringLiteral("alignment.f32")));

    auto model = WhisperModel::load(fixture(QStringLiteral("whisper-tiny")), 2);
    model->encode(readFloats(fixture(QStringLiteral("mel80.f32"))));

    // All at once, with the alignment heads' attention.
    std::vector<float> alignment;
    const std::span<const float> batchedLogits = model->decode(prefix, &alignment, frames);
    const std::vector<float> batched(batchedLogits.begin(), batchedLogits.end());
    QCOMPARE(model->position(), int(prefix.size()));
    float diff = maxDifference(batched, expected);
    QVERIFY2(diff < 2e-3f, qPrintable(QString::number(diff)));
    // Attention over 1,500 frames is small everywhere: compare relative to its largest weight.
    const float peak = *std::max_element(expectedAlignment.begin(), expectedAlignment.end());
    diff = maxDifference(alignment, expectedAlignment);
    QVERIFY2(diff < 1e-3f * peak, qPrintable(QStringLiteral("%1 of %2").arg(diff).arg(peak)));

    // In two short pieces (the few-token path of a window's prompt), the second after the first
    // in the cache: the same logits and alignment weights.
    {
        model->resetSequence();
        const size_t first = 4;
        std::vector<float> pieceAlignment;
        for (auto [from, to] : { std::pair { size_t(0), first }, std::pair { first, prefix.size() } }) {
            const std::span<const float> logits
                = model->decode(std::span<const int>(prefix).subspan(from, to - from), &pieceAlignment, frames);
            diff = maxDifference(logits,
                std::span<const float>(expected).subspan(from * size_t(vocab), (to - from) * size_t(vocab)));
            QVERIFY2(diff < 2e-3f, qPrintable(QStringLiteral("tokens %1-%2: %3").arg(from).arg(to).arg(diff)));
            const size_t alignmentHeads = pieceAlignment.size() / ((to - from) * size_t(frames));
            for (size_t h = 0; h < alignmentHeads; ++h)
                for (size_t i = from; i < to; ++i) {
                    diff = maxDifference(
                        std::span<const float>(pieceAlignment).subspan((h * (to - from) + i - from) * size_t(frames), size_t(frames)),
                        std::span<const float>(expectedAlignment).subspan((h * prefix.size() + i) * size_t(frames), size_t(frames)));
                    QVERIFY2(diff < 1e-3f * peak, qPrintable(QStringLiteral("token %1, head %2: %3").arg(i).arg(h).arg(diff)));
                }
        }
    }

    // Token by token through the cache: the same logits and alignment weights, also after
    // starting over.
    const size_t heads = alignment.size() / (prefix.size() * size_t(frames));
    for (int round = 0; round < 2; ++round) {
        model->resetSequence();
        for (size_t i = 0; i < prefix.size(); ++i) {
            std::vector<float> one;
            const auto logits = model->decode(std::span<const int>(&prefix[i], 1), &one, frames);
            diff = maxDifference(
                logits, std::span<const float>(expected).subspan(i * size_t(vocab), size_t(vocab)));
            QVERIFY2(diff < 2e-3f, qPrintable(QStringLiteral("token %1: %2").arg(i).arg(diff)));
            QCOMPARE(one.size(), heads * size_t(frames));
            for (size_t h = 0; h < heads; ++h) {
                const auto row = std::span<const float>(expectedAlignment)
                                     .subspan((h * prefix.size() + i) * size_t(frames), size_t(frames));
                diff = maxDifference(
                    std::span<const float>(one).subspan(h * size_t(frames), size_t(frames)), row);
                QVERIFY2(diff < 1e-3f * peak,
                    qPrintable(QStringLiteral("token %1, head %2: %3").arg(i).arg(h).arg(diff)));
            }
        }
    }
}

void TestWhisperModel::decodingWithoutAlignmentIsTheSameOnEveryThreadCount()
{
    // A token without alignment weights takes the decoder's one-pass path, its steps shared among
    // the threads: the reference's logits, and the very same floats on any number of threads.
    const QJsonObject ref = reference();
    std::vector<int> prefix;
    for (const auto& v : ref.value(QStringLiteral("prefix")).toArray())
        prefix.push_back(v.toInt());
    const size_t vocab = size_t(ref.value(QStringLiteral("vocab")).toInt());
    const auto expected = readFloats(fixture(QStringLiteral("logits.f32")));
    const auto mel = readFloats(fixture(QStringLiteral("mel80.f32")));
    std::vector<float> first;
    for (int threads : { 1, 3, 8 }) {
        auto model = WhisperModel::load(fixture(QStringLiteral("whisper-tiny")), threads);
        model->encode(mel);
        std::vector<float> all;
        // Token by token; then a window's prompt of four at once and the rest one by one.
        for (size_t piece : { size_t(1), size_t(4) }) {
            model->resetSequence();
            for (size_t i = 0; i < prefix.size();) {
                const size_t count = i == 0 ? std::min(piece, prefix.size()) : 1;
                const auto logits = model->decode(std::span<const int>(&prefix[i], count));
                QCOMPARE(logits.size(), count * vocab);
                const float diff
                    = maxDifference(logits, std::span<const float>(expected).subspan(i * vocab, count * vocab));
                QVERIFY2(diff < 2e-3f, qPrintable(QStringLiteral("%1 threads, token %2: %3").arg(threads).arg(i).arg(diff)));
                all.insert(all.end(), logits.begin(), logits.end());
                i += count;
            }
        }
        if (first.empty())
            first = all;
        else
            QVERIFY2(all == first, qPrintable(QStringLiteral("%1 threads differ from one").arg(threads)));
    }
}

// large-v3-turbo's published config.json: read at full size as the publisher wrote it, and at a
// test's size (its widths, heads and layer counts divided alike, every other key as published:
// 128 mel bins, the whole vocabulary, both position tables) with random weights under the
// checkpoint's names, against the reference's encoder output and logits.
void TestWhisperModel::publishedConfigurationMatchesTheReference()
{
    const WhisperConfig full = WhisperConfig::load(fixture(QStringLiteral("whisper-turbo-full-config")));
    QCOMPARE(full.melBins, 128);
    QCOMPARE(full.width, 1280);
    QCOMPARE(full.encoderLayers, 32);
    QCOMPARE(full.decoderLayers, 4);
    QCOMPARE(full.encoderHeads, 20);
    QCOMPARE(full.decoderHeads, 20);
    QCOMPARE(full.encoderFfn, 5120);
    QCOMPARE(full.decoderFfn, 5120);
    QCOMPARE(full.vocabSize, 51866);
    QCOMPARE(full.sourcePositions, 1500);
    QCOMPARE(full.targetPositions, 448);
    QCOMPARE(full.alignmentHeads.size(), size_t(2 * 20)); // the later half of the decoder, without a list

    QFile publishedFile(QStringLiteral(VELQUIN_PUBLISHED_CONFIGS "/whisper-large-v3-turbo/config.json"));
    QVERIFY(publishedFile.open(QIODevice::ReadOnly));
    const QJsonObject published = QJsonDocument::fromJson(publishedFile.readAll()).object();
    QFile scaledFile(fixture(QStringLiteral("whisper-turbo-published/config.json")));
    QVERIFY(scaledFile.open(QIODevice::ReadOnly));
    const QJsonObject scaled = QJsonDocument::fromJson(scaledFile.readAll()).object();
    const QStringList sizes { "d_model", "encoder_attention_heads", "decoder_attention_heads", "encoder_ffn_dim",
        "decoder_ffn_dim", "encoder_layers", "num_hidden_layers", "decoder_layers" };
    QCOMPARE(scaled.keys(), published.keys());
    for (const QString& key : published.keys()) {
        if (!sizes.contains(key))
            QVERIFY2(scaled.value(key) == published.value(key), qPrintable(key));
    }

    auto model = WhisperModel::load(fixture(QStringLiteral("whisper-turbo-published")), 2);
    const auto encoded = model->encode(readFloats(fixture(QStringLiteral("mel128.f32"))));
    float diff = maxDifference(encoded, readFloats(fixture(QStringLiteral("turbo-encoder.f32"))));
    QVERIFY2(diff < 2e-3f, qPrintable(QString::number(diff)));
    std::vector<int> prefix;
    for (const auto& v : reference().value(QStringLiteral("turboPrefix")).toArray())
        prefix.push_back(v.toInt());
    const std::span<const float> logits = model->decode(prefix);
    diff = maxDifference(logits, readFloats(fixture(QStringLiteral("turbo-logits.f32"))));
    QVERIFY2(diff < 2e-3f, qPrintable(QString::number(diff)));
}

void TestWhisperModel::badModelFolders_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");
    QTest::newRow("no weights") << "remove model.safetensors"
                                << "safetensors";
    QTest::newRow("truncated weights") << "truncate model.safetensors"
                                       << "model.safetensors";
    QTest::newRow("no configuration") << "remove config.json"
                                      << "config.json";
    QTest::newRow("width disagrees") << "d_model 96"
                                     << "shape";
    QTest::newRow("layers disagree") << "encoder_layers 3"
                                     << "model.encoder.layers.2";
    QTest::newRow("vocabulary disagrees") << "vocab_size 1000"
                                          << "embed_tokens";
    QTest::newRow("alignment head out of range") << "alignment 5"
                                                 << "alignment head";
}

void TestWhisperModel::badModelFolders()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString folder = copyModel(dir);
    const QStringList words = damage.split(QLatin1Char(' '));
    if (words[0] == QStringLiteral("remove")) {
        QVERIFY(QFile::remove(folder + QLatin1Char('/') + words[1]));
    } else if (words[0] == QStringLiteral("truncate")) {
        QFile f(folder + QLatin1Char('/') + words[1]);
        QVERIFY(f.resize(f.size() / 2));
    } else if (words[0] == QStringLiteral("alignment")) {
        editJson(folder + QStringLiteral("/generation_config.json"), [&](QJsonObject& o) {
            o[QStringLiteral("alignment_heads")] = QJsonArray { QJsonArray { words[1].toInt(), 0 } };
        });
    } else {
        editJson(
            folder + QStringLiteral("/config.json"), [&](QJsonObject& o) { o[words[0]] = words[1].toInt(); });
    }
    try {
        WhisperModel::load(folder, 1);
        QFAIL("a damaged folder was loaded");
    } catch (const InferenceError& e) {
        QVERIFY2(e.errorDescription().contains(message), qPrintable(e.errorDescription()));
    }
}

void TestWhisperModel::misuseIsRefused()
{
    auto model = WhisperModel::load(fixture(QStringLiteral("whisper-tiny")), 1);
    const std::vector<int> one { 51 };
    // No window encoded yet.
    QVERIFY_THROWS_EXCEPTION(InferenceError, model->decode(one));
    QVERIFY_THROWS_EXCEPTION(InferenceError, model->encode(std::vector<float>(10)));
    model->encode(std::vector<float>(size_t(80) * 3000, -1.5f));
    const std::vector<int> outside { model->config().vocabSize };
    QVERIFY_THROWS_EXCEPTION(InferenceError, model->decode(outside));
    // Past the decoder's positions.
    const std::vector<int> tooMany(size_t(model->config().targetPositions) + 1, 51);
    QVERIFY_THROWS_EXCEPTION(InferenceError, model->decode(tooMany));
}

QTEST_GUILESS_MAIN(TestWhisperModel)
#include "TestWhisperModel.moc"
