#include "FloatFixture.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/CohereTranscribe.h"
#include "Inference/SentencePiece.h"
#include "Inference/Tokenizer.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace velquin::inference;
using velquin::test::maxDifference;
using velquin::test::readFloats;

namespace {

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(VELQUIN_COHERE_FIXTURES)).filePath(name);
}

QJsonObject expected()
{
    QFile f(fixture(QStringLiteral("expected.json")));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture expected.json");
    return QJsonDocument::fromJson(f.readAll()).object();
}

std::vector<int> idsOf(const QJsonArray& list)
{
    std::vector<int> out;
    for (const auto& v : list)
        out.push_back(v.toInt());
    return out;
}

CohereTranscribe::Options options()
{
    CohereTranscribe::Options o;
    o.threads = 3;
    o.encoderWeights = ParakeetModel::EncoderWeights::asStored; // the reference's exact weights
    return o;
}

} // namespace

class TestCohereTranscribe : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CohereTranscribe> m_model;
    std::vector<float> m_speech;

private slots:
    void initTestCase()
    {
        m_model = CohereTranscribe::load(fixture(QStringLiteral("model")), options());
        m_speech = readFloats(fixture(QStringLiteral("speech.f32")));
    }

    // Both sides compute with the same dequantised weights, the reference in float64: what is left
    // is float32 rounding through two conformer layers.
    void encoderMatchesReference()
    {
        const std::vector<float> want = readFloats(fixture(QStringLiteral("encoded.f32")));
        const std::vector<float> got = m_model->encode(m_speech);
        QCOMPARE(got.size(), want.size());
        QVERIFY2(maxDifference(got, want) < 2e-3f, qPrintable(QString::number(maxDifference(got, want))));
    }

    // The encoder's matrices all in bfloat16 (the faster choice), 8 significant bits: rounding
    // to nearest moves each dequantised weight by at most 2^-8 of itself, with signs that vary
    // from weight to weight, so each product moves by about 2^-8 / sqrt(3) (2.3e-3) of the
    // size of its terms' sum, and the layer norms keep that from growing layer by layer. Allowed:
    // 1e-2 of the outputs' largest magnitude, four times that; a product computed from other
    // weights altogether would miss by the outputs' whole size.
    void bfloat16EncoderMatchesReference()
    {
        CohereTranscribe::Options o = options();
        o.encoderWeights = ParakeetModel::EncoderWeights::bfloat16;
        const auto model = CohereTranscribe::load(fixture(QStringLiteral("model")), o);
        const std::vector<float> want = readFloats(fixture(QStringLiteral("encoded.f32")));
        const std::vector<float> got = model->encode(m_speech);
        QCOMPARE(got.size(), want.size());
        float largest = 0;
        for (float v : want)
            largest = std::max(largest, std::abs(v));
        const float difference = maxDifference(got, want);
        QVERIFY2(difference < 1e-2f * largest, qPrintable(QStringLiteral("%1 of %2").arg(difference).arg(largest)));
        QVERIFY(difference > 0); // the weights were rounded, not read as stored
    }

    // The log guard comes from the configuration: one large enough to change the quiet bins gives
    // the reference's encoder output for that guard, far from the one of the usual guard.
    void frontEndTakesTheConfiguredLogGuard()
    {
        const auto model = CohereTranscribe::load(fixture(QStringLiteral("guard")), options());
        const std::vector<float> got = model->encode(m_speech);
        const std::vector<float> want = readFloats(fixture(QStringLiteral("encoded-guard.f32")));
        QCOMPARE(got.size(), want.size());
        QVERIFY2(maxDifference(got, want) < 2e-3f, qPrintable(QString::number(maxDifference(got, want))));
        QVERIFY(maxDifference(got, readFloats(fixture(QStringLiteral("encoded.f32")))) > 0.1f);
    }

    void greedyDecodeMatchesReference()
    {
        const QJsonObject e = expected();
        const std::vector<int> want = idsOf(e.value(QStringLiteral("tokens")).toArray());
        std::vector<float> logits;
        const std::vector<int> got = m_model->generate(
            m_speech, QStringLiteral("en"), e.value(QStringLiteral("maxNewTokens")).toInt(), {}, &logits);
        QCOMPARE(got, want);
        const std::vector<float> wantLogits = readFloats(fixture(QStringLiteral("logits.f32")));
        QCOMPARE(logits.size(), wantLogits.size());
        QVERIFY2(maxDifference(logits, wantLogits) < 5e-3f, qPrintable(QString::number(maxDifference(logits, wantLogits))));
        QCOMPARE(m_model->vocabulary().decode(got), e.value(QStringLiteral("text")).toString());
    }

    void generationLimits()
    {
        QVERIFY(m_model->generate({}, QStringLiteral("en"), 24).empty());
        QCOMPARE(m_model->generate(m_speech, QStringLiteral("en"), 3).size(), size_t(3));
        std::stop_source stop;
        stop.request_stop();
        QVERIFY(m_model->generate(m_speech, QStringLiteral("en"), 24, stop.get_token()).empty());
    }

    void promptNamesTheLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("known");
        QTest::newRow("English") << "en" << true;
        QTest::newRow("German") << "de" << true;
        QTest::newRow("capitals are another code") << "EN" << false;
        QTest::newRow("a language the model lacks") << "xx" << false;
        QTest::newRow("empty") << "" << false;
    }
    void promptNamesTheLanguage()
    {
        QFETCH(QString, language);
        QFETCH(bool, known);
        const SentencePieceVocabulary& v = m_model->vocabulary();
        if (!known) {
            QVERIFY_THROWS_EXCEPTION(InferenceError, m_model->prompt(language));
            return;
        }
        const std::vector<int> prompt = m_model->prompt(language);
        QStringList pieces;
        for (int id : prompt)
            pieces << v.piece(id);
        const QString tag = QStringLiteral("<|%1|>").arg(language);
        QCOMPARE(pieces,
            QStringList({ QStringLiteral("\u2581"), QStringLiteral("<|startofcontext|>"),
                QStringLiteral("<|startoftranscript|>"), QStringLiteral("<|emo:undefined|>"), tag, tag,
                QStringLiteral("<|pnc|>"), QStringLiteral("<|noitn|>"), QStringLiteral("<|notimestamp|>"),
                QStringLiteral("<|nodiarize|>") }));
        if (language == QStringLiteral("en"))
            QCOMPARE(prompt, idsOf(expected().value(QStringLiteral("prompt")).toArray()));
    }

    void textOfTokens_data()
    {
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("text");
        QTest::newRow("words") << QStringList { "\u2581we", "\u2581meet", "ing", "s" } << "we meetings";
        QTest::newRow("tags and control pieces are left out")
            << QStringList { "<|startoftranscript|>", "<|en|>", "\u2581ok", "<pad>", "<unk>", "<|endoftext|>" } << "ok";
        QTest::newRow("byte pieces make one character")
            << QStringList { "\u2581a", "\u2581", "<0xE3>", "<0x81>", "<0x82>" } << "a \u3042";
        QTest::newRow("characters outside ASCII") << QStringList { "\u2581", "\u4f1a", "\u8b70", "\u00e9" } << "\u4f1a\u8b70\u00e9";
        QTest::newRow("nothing") << QStringList {} << "";
    }
    void textOfTokens()
    {
        QFETCH(QStringList, pieces);
        QFETCH(QString, text);
        const SentencePieceVocabulary& v = m_model->vocabulary();
        std::vector<int> ids;
        for (const QString& p : pieces) {
            QVERIFY2(v.id(p) >= 0, qPrintable(p));
            ids.push_back(v.id(p));
        }
        ids.push_back(-1);
        ids.push_back(v.size()); // ids outside the vocabulary are ignored
        QCOMPARE(v.decode(ids), text);
    }

    void damagedFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing tensor") << "missing-tensor" << "third_sub_layer.dense_out.bias";
        QTest::newRow("wrong shape") << "wrong-shape" << "pos_enc";
        QTest::newRow("no config") << "no-config" << "config.json";
        QTest::newRow("no tokenizer") << "no-tokenizer" << "tokenizer.model";
        QTest::newRow("vocabulary of another size") << "short-vocabulary" << "vocab_size";
        QTest::newRow("truncated tokenizer") << "truncated-tokenizer" << "tokenizer.model is damaged";
        QTest::newRow("another decoder") << "gelu-decoder" << "ReLU";
        QTest::newRow("no folder") << "nowhere" << "config.json";
        QTest::newRow("magnitude spectrum") << "magnitude" << "mag_power";
        QTest::newRow("features padded for batches") << "padded" << "pad_to";
        QTest::newRow("clamped log guard") << "clamped-guard" << "log_zero_guard_type";
        QTest::newRow("negative log guard") << "negative-guard" << "log_zero_guard_value";
        QTest::newRow("frames from the signal's start") << "exact-pad" << "exact_pad";
        QTest::newRow("another filter bank") << "high-pass" << "mel filter bank";
    }
    void damagedFoldersAreRefused()
    {
        QFETCH(QString, folder);
        QFETCH(QString, message);
        try {
            CohereTranscribe::load(fixture(QStringLiteral("damaged/") + folder), options());
            QFAIL("the folder was accepted");
        } catch (const velquin::Error& error) {
            QVERIFY2(error.errorDescription().contains(message), qPrintable(error.errorDescription()));
        }
    }
};

QTEST_GUILESS_MAIN(TestCohereTranscribe)
#include "TestCohereTranscribe.moc"
