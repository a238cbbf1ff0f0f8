#include "FloatFixture.h"
#include "JsonFixture.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/Qwen3Asr.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <functional>

using namespace velquin::inference;
using velquin::test::readFloats;

namespace {

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(VELQUIN_QWEN3ASR_FIXTURES "/qwen3asr-tiny")).filePath(name);
}

QJsonObject reference()
{
    QFile f(fixture(QStringLiteral("reference.json")));
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
}

std::vector<int> ints(const QJsonValue& v)
{
    std::vector<int> out;
    for (const auto& x : v.toArray())
        out.push_back(x.toInt());
    return out;
}

// Largest difference relative to the largest expected magnitude; infinite on a size mismatch.
float relativeDifference(std::span<const float> actual, std::span<const float> expected)
{
    if (actual.size() != expected.size())
        return INFINITY;
    float worst = 0, scale = 1e-6f;
    for (size_t i = 0; i < actual.size(); ++i) {
        worst = std::max(worst, std::abs(actual[i] - expected[i]));
        scale = std::max(scale, std::abs(expected[i]));
    }
    return worst / scale;
}

QString copyModel(const QTemporaryDir& dir)
{
    const QString to = dir.filePath(QStringLiteral("model"));
    QDir().mkpath(to);
    for (const QString& name : { "config.json", "model.safetensors", "vocab.json", "merges.txt", "tokenizer_config.json" })
        QFile::copy(fixture(name), to + QLatin1Char('/') + name);
    return to;
}

void editConfig(const QString& folder, const std::function<void(QJsonObject&)>& edit)
{
    velquin::test::editJson(folder + QStringLiteral("/config.json"), edit);
}

void editAudio(QJsonObject& root, const QString& key, const QJsonValue& value)
{
    QJsonObject thinker = root.value(QStringLiteral("thinker_config")).toObject();
    QJsonObject audio = thinker.value(QStringLiteral("audio_config")).toObject();
    if (value.isUndefined())
        audio.remove(key);
    else
        audio.insert(key, value);
    thinker.insert(QStringLiteral("audio_config"), audio);
    root.insert(QStringLiteral("thinker_config"), thinker);
}

} // namespace

class TestQwen3Asr : public QObject
{
    Q_OBJECT

private slots:
    void encoderMatchesTheReference_data();
    void encoderMatchesTheReference();
    void piecesEncodedTogetherMatchTheReference();
    void promptAndGreedyTokensMatchTheReference();
    void outputIsParsed_data();
    void outputIsParsed();
    void damagedFoldersAreRefused_data();
    void damagedFoldersAreRefused();
    void placeholdersMustMatchTheFeatures();
};

void TestQwen3Asr::encoderMatchesTheReference_data()
{
    QTest::addColumn<QString>("clip");
    QTest::addColumn<QString>("features");
    QTest::addColumn<int>("tokens");
    // Two chunks (the second short, read padded with zeros) over two attention windows.
    QTest::newRow("spoken phrase") << "clip1.f32" << "features1.f32" << 0;
    // Under half a second: completed with silence first.
    QTest::newRow("short clip") << "clip2.f32" << "features2.f32" << 1;
}

void TestQwen3Asr::encoderMatchesTheReference()
{
    // The reference runs in double precision from the same BF16 weights, which the encoder's
    // bfloat16 panels hold exactly; the float front end and sums differ by rounding only (measured
    // under 1e-6), so 1e-4 of the largest magnitude.
    QFETCH(QString, clip);
    QFETCH(QString, features);
    QFETCH(int, tokens);
    auto model = Qwen3Asr::load(fixture(QString()), { .threads = 2 });
    const auto samples = readFloats(fixture(clip));
    const auto expected = readFloats(fixture(features));
    const auto actual = model->encode(samples);
    QCOMPARE(int(actual.size() / size_t(model->hiddenSize())),
        ints(reference().value(QStringLiteral("audioTokens")))[size_t(tokens)]);
    const float diff = relativeDifference(actual, expected);
    QVERIFY2(diff < 1e-4f, qPrintable(QString::number(diff)));
}

// Pieces of different lengths read at once: each keeps its own chunks, positions and attention
// windows, the same tolerance as one piece alone.
void TestQwen3Asr::piecesEncodedTogetherMatchTheReference()
{
    auto model = Qwen3Asr::load(fixture(QString()), { .threads = 3 });
    const auto long1 = readFloats(fixture(QStringLiteral("clip1.f32")));
    const auto short2 = readFloats(fixture(QStringLiteral("clip2.f32")));
    const auto features1 = readFloats(fixture(QStringLiteral("features1.f32")));
    const auto features2 = readFloats(fixture(QStringLiteral("features2.f32")));
    const std::vector<std::span<const float>> pieces { long1, short2, long1, short2 };
    const auto actual = model->encodeBatch(pieces);
    QCOMPARE(actual.size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        const float diff = relativeDifference(actual[i], i % 2 == 0 ? features1 : features2);
        QVERIFY2(diff < 1e-4f, qPrintable(QStringLiteral("piece %1: %2").arg(i).arg(diff)));
    }

    // A stop asked for before the work gives nothing.
    std::stop_source stop;
    stop.request_stop();
    QVERIFY(model->encodeBatch(pieces, stop.get_token()).empty());
}

void TestQwen3Asr::promptAndGreedyTokensMatchTheReference()
{
    const QJsonObject ref = reference();
    auto model = Qwen3Asr::load(fixture(QString()), { .threads = 2 });
    const auto samples = readFloats(fixture(QStringLiteral("clip1.f32")));
    const auto features = model->encode(samples);
    const int audio = int(features.size() / size_t(model->hiddenSize()));
    // The tokenizer put together from vocab.json and merges.txt applies the merge ("sy").
    const std::vector<int> prompt = model->prompt(audio);
    QCOMPARE(prompt, ints(ref.value(QStringLiteral("prompt"))));

    // Both sides round the key-value cache to int8 alike, but a value near a rounding step may
    // land on either side of it (measured 1.2e-3 of the logits' range); the decoder's 4-bit
    // products also round their inputs to bytes, which the reference does not (1/254 of each block
    // of 32's largest; measured 1.2e-2 here): allowed 3e-2.
    const auto logits = model->decoder().prefillEmbedded(prompt, model->audioTokenId(), features);
    const auto expectedLogits = readFloats(fixture(QStringLiteral("logits1.f32")));
    const float diff = relativeDifference(logits, expectedLogits);
    QVERIFY2(diff < 3e-2f, qPrintable(QString::number(diff)));

    const int maxNew = ref.value(QStringLiteral("maxNewTokens")).toInt();
    QCOMPARE(model->generate(samples, maxNew), ints(ref.value(QStringLiteral("tokens"))));
    // Later utterances go on from the prompt's shared opening, kept in the cache: another
    // utterance in between leaves no trace.
    model->generate(readFloats(fixture(QStringLiteral("clip2.f32"))), maxNew);
    QCOMPARE(model->generate(samples, maxNew), ints(ref.value(QStringLiteral("tokens"))));
    QCOMPARE(model->generate(samples, 3).size(), size_t(3));
}

void TestQwen3Asr::outputIsParsed_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::newRow("language and text") << "language English<asr_text>Good morning, everyone." << "English"
                                       << "Good morning, everyone.";
    QTest::newRow("spaces around") << " language German<asr_text>  Guten Tag \n" << "German" << "Guten Tag";
    QTest::newRow("nothing heard") << "language None<asr_text>" << "" << "";
    QTest::newRow("no tag") << " plain words " << "" << "plain words";
    QTest::newRow("tag inside the text") << "language English<asr_text>a <asr_text> b" << "English" << "a <asr_text> b";
    QTest::newRow("empty") << "" << "" << "";
}

void TestQwen3Asr::outputIsParsed()
{
    QFETCH(QString, raw);
    QFETCH(QString, language);
    QFETCH(QString, text);
    const Qwen3AsrOutput out = Qwen3AsrOutput::parse(raw);
    QCOMPARE(out.language, language);
    QCOMPARE(out.text, text);
}

void TestQwen3Asr::damagedFoldersAreRefused_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");
    QTest::newRow("no vocabulary") << "vocab" << "vocab.json";
    QTest::newRow("no weights") << "weights" << "safetensors";
    QTest::newRow("no audio section") << "audio" << "audio_config";
    QTest::newRow("wider encoder than stored") << "width" << "audio_tower.conv_out";
    QTest::newRow("odd attention window") << "window" << "n_window_infer";
    QTest::newRow("other activation") << "activation" << "relu";
}

void TestQwen3Asr::damagedFoldersAreRefused()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString folder = copyModel(dir);
    if (damage == QLatin1String("vocab"))
        QFile::remove(folder + QStringLiteral("/vocab.json"));
    if (damage == QLatin1String("weights"))
        QFile::remove(folder + QStringLiteral("/model.safetensors"));
    if (damage == QLatin1String("audio"))
        editConfig(folder, [](QJsonObject& o) {
            QJsonObject thinker = o.value(QStringLiteral("thinker_config")).toObject();
            thinker.remove(QStringLiteral("audio_config"));
            o.insert(QStringLiteral("thinker_config"), thinker);
        });
    if (damage == QLatin1String("width"))
        editConfig(folder, [](QJsonObject& o) { editAudio(o, QStringLiteral("d_model"), 96); });
    if (damage == QLatin1String("window"))
        editConfig(folder, [](QJsonObject& o) { editAudio(o, QStringLiteral("n_window_infer"), 150); });
    if (damage == QLatin1String("activation"))
        editConfig(folder, [](QJsonObject& o) { editAudio(o, QStringLiteral("activation_function"), QStringLiteral("relu")); });
    try {
        Qwen3Asr::load(folder, { .threads = 1 });
        QFAIL("a damaged folder was loaded");
    } catch (const velquin::Error& e) {
        QVERIFY2(e.errorDescription().contains(message), qPrintable(e.errorDescription()));
    }
}

void TestQwen3Asr::placeholdersMustMatchTheFeatures()
{
    auto model = Qwen3Asr::load(fixture(QString()), { .threads = 1 });
    const std::vector<int> prompt = model->prompt(4);
    const std::vector<float> three(size_t(3 * model->hiddenSize()), 0.5f);
    QVERIFY_THROWS_EXCEPTION(InferenceError, model->decoder().prefillEmbedded(prompt, model->audioTokenId(), three));
    QVERIFY_THROWS_EXCEPTION(InferenceError, model->encodeMel(std::vector<float>(10), 5));
}

QTEST_GUILESS_MAIN(TestQwen3Asr)
#include "TestQwen3Asr.moc"
