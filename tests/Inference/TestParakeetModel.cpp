#include "FloatFixture.h"
#include "Inference/InferenceError.h"
#include "Inference/Models/Parakeet.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace velquin::inference;

Q_DECLARE_METATYPE(std::vector<TdtStep>)
Q_DECLARE_METATYPE(std::vector<ParakeetToken>)
Q_DECLARE_METATYPE(ParakeetModel::EncoderWeights)

namespace {

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(VELQUIN_PARAKEET_FIXTURES)).filePath(name);
}

using velquin::test::readFloats;

QJsonObject expected()
{
    QFile f(fixture(QStringLiteral("expected.json")));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture expected.json");
    return QJsonDocument::fromJson(f.readAll()).object();
}

std::vector<ParakeetToken> tokensOf(const QJsonArray& list)
{
    std::vector<ParakeetToken> out;
    for (const auto& v : list) {
        const QJsonArray t = v.toArray();
        out.push_back({ t.at(0).toInt(), t.at(1).toInt(), t.at(2).toInt(), 0.0f });
    }
    return out;
}

using velquin::test::maxDifference;

QString describe(const std::vector<ParakeetToken>& tokens)
{
    QStringList parts;
    for (const ParakeetToken& t : tokens)
        parts << QStringLiteral("%1@%2+%3").arg(t.id).arg(t.frame).arg(t.duration);
    return parts.join(QLatin1Char(' '));
}

ParakeetModel::Options options(ParakeetModel::EncoderWeights weights = ParakeetModel::EncoderWeights::asStored)
{
    ParakeetModel::Options o;
    o.threads = 3;
    o.encoderWeights = weights;
    return o;
}

} // namespace

class TestParakeetModel : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ParakeetModel> m_model;
    std::vector<float> m_speech;

private slots:
    void initTestCase()
    {
        m_model = ParakeetModel::load(fixture(QStringLiteral("model")), options());
        m_speech = readFloats(fixture(QStringLiteral("speech.f32")));
    }

    // The log-mel features of 3.37 s against NeMo's front end written in float64 torch. Both
    // normalise each bin to unit deviation; float32 transforms and sums leave differences near
    // 1e-5 of a deviation, and the quietest bins (logs of tiny powers) a little more.
    void frontEndMatchesTheReference()
    {
        const std::vector<float> mel = m_model->features(m_speech);
        const std::vector<float> reference = readFloats(fixture(QStringLiteral("mel.f32")));
        QCOMPARE(mel.size(), size_t(m_speech.size() / 160 + 1) * 128);
        const float worst = maxDifference(mel, reference);
        QVERIFY2(worst < 2e-3f, qPrintable(QString::number(worst)));
    }

    // The encoder on the reference's own features: subsampling, two FastConformer layers with
    // relative-position attention, convolution module and norms. Float32 against float64 over a
    // few hundred terms per sum, outputs layer-normalised: differences far below 1e-3.
    void encoderMatchesTheReference()
    {
        const std::vector<float> mel = readFloats(fixture(QStringLiteral("mel.f32")));
        const int frames = int(mel.size() / 128);
        const std::vector<float> encoded = m_model->encode(mel.data(), frames);
        QCOMPARE(ParakeetModel::encodedLength(frames), 43);
        const float worst = maxDifference(encoded, readFloats(fixture(QStringLiteral("encoded.f32"))));
        QVERIFY2(worst < 1e-3f, qPrintable(QString::number(worst)));
    }

    // The prediction network after the start and three tokens, and the joint's logits of one
    // encoder frame with each of those states.
    void decoderStepsMatchTheReference()
    {
        const std::vector<float> reference = readFloats(fixture(QStringLiteral("steps.f32")));
        const std::vector<float> encoded = readFloats(fixture(QStringLiteral("encoded.f32")));
        const ParakeetConfig& c = m_model->config();
        const int outputs = c.vocabSize + 1 + int(c.durations.size());
        const QJsonArray steps = expected().value(QStringLiteral("steps")).toArray();
        QCOMPARE(reference.size(), size_t(steps.size()) * size_t(c.predHidden + outputs));
        ParakeetModel::DecoderState state = m_model->initialState();
        float worstPrediction = 0, worstLogit = 0;
        for (int i = 0; i < steps.size(); ++i) {
            if (i > 0)
                m_model->predict(steps.at(i).toInt(), state);
            const float* wantPrediction = reference.data() + size_t(i) * c.predHidden;
            worstPrediction = std::max(worstPrediction,
                maxDifference(state.output, std::span<const float>(wantPrediction, size_t(c.predHidden))));
            const std::vector<float> logits = m_model->jointLogits(encoded.data() + 3 * size_t(c.width), state);
            const float* wantLogits
                = reference.data() + size_t(steps.size()) * c.predHidden + size_t(i) * size_t(outputs);
            worstLogit = std::max(worstLogit, maxDifference(logits, std::span<const float>(wantLogits, size_t(outputs))));
        }
        QVERIFY2(worstPrediction < 1e-5f, qPrintable(QString::number(worstPrediction)));
        QVERIFY2(worstLogit < 1e-3f, qPrintable(QString::number(worstLogit)));
    }

    // Audio to tokens: every token, the frame it came on and its duration agree with the
    // reference's greedy loop (it runs NeMo's loop: max symbols per frame, durations 0 to 4).
    // Encoded in one chunk, in chunks of 16 frames whose context reaches the whole recording
    // (the same numbers, stitched and decoded across chunk ends), and with bfloat16 encoder weights.
    void recognitionMatchesTheReference_data()
    {
        QTest::addColumn<int>("chunk");
        QTest::addColumn<bool>("bf16");
        QTest::newRow("one chunk") << 1000 << false;
        QTest::newRow("chunks of 16 frames") << 16 << false;
        QTest::newRow("bfloat16 encoder") << 1000 << true;
    }
    void recognitionMatchesTheReference()
    {
        QFETCH(int, chunk);
        QFETCH(bool, bf16);
        ParakeetModel::Options o = options(bf16 ? ParakeetModel::EncoderWeights::bfloat16 : ParakeetModel::EncoderWeights::asStored);
        o.chunkFrames = chunk;
        o.contextFrames = 64;
        const auto model = ParakeetModel::load(fixture(QStringLiteral("model")), o);
        if (bf16)
            QVERIFY(model->ownedBytes() > 0);
        std::vector<double> fractions;
        const std::vector<ParakeetToken> tokens
            = model->recognize(m_speech, [&](double f) { fractions.push_back(f); });
        const QJsonObject e = expected();
        const std::vector<ParakeetToken> want = tokensOf(e.value(QStringLiteral("tokens")).toArray());
        QVERIFY2(tokens == want, qPrintable(describe(tokens) + QStringLiteral("\nwant ") + describe(want)));
        QCOMPARE(model->text(tokens), e.value(QStringLiteral("text")).toString());
        QVERIFY(!fractions.empty());
        QVERIFY(std::is_sorted(fractions.begin(), fractions.end()));
        QCOMPARE(fractions.back(), 1.0);
        for (const ParakeetToken& t : tokens)
            QVERIFY(t.confidence > 0.0f && t.confidence <= 1.0f);
    }

    // Two tokens of the same bias whose output rows differ by less than bfloat16 resolves: with the
    // decoding weights in bfloat16 the rows are equal, and the recogniser must still choose the
    // token the stored weights choose, every time.
    void nearTiesAreDecidedByTheStoredWeights_data()
    {
        QTest::addColumn<ParakeetModel::EncoderWeights>("weights");
        QTest::newRow("as stored") << ParakeetModel::EncoderWeights::asStored;
        QTest::newRow("bfloat16") << ParakeetModel::EncoderWeights::bfloat16;
        QTest::newRow("floats in bfloat16") << ParakeetModel::EncoderWeights::floatsInBfloat16;
    }
    void nearTiesAreDecidedByTheStoredWeights()
    {
        QFETCH(ParakeetModel::EncoderWeights, weights);
        const auto model = ParakeetModel::load(fixture(QStringLiteral("near-tie")), options(weights));
        const QJsonObject e = expected();
        const std::vector<ParakeetToken> want = tokensOf(e.value(QStringLiteral("nearTie")).toArray());
        const int preferred = e.value(QStringLiteral("tie")).toArray().at(1).toInt();
        QVERIFY(!want.empty());
        QVERIFY(std::all_of(want.begin(), want.end(), [&](const ParakeetToken& t) { return t.id == preferred; }));
        const std::vector<ParakeetToken> tokens = model->recognize(m_speech);
        QVERIFY2(tokens == want, qPrintable(describe(tokens) + QStringLiteral("\nwant ") + describe(want)));
    }

    // How far bfloat16 weights (encoder, prediction network and joint) move the joint's logits
    // from those of the stored float weights, over every encoder frame of the reference and the
    // prediction states after the start and three tokens. Each weight moves by at most 2^-8 of
    // itself; through two layers and the joint that leaves the logits within a few hundredths here
    // (logits spread over about 10). A decision whose two best logits lie closer than that may go
    // either way: the figure is printed to be quoted.
    void bfloat16MovesTheJointsLogitsLittle()
    {
        const auto rounded = ParakeetModel::load(fixture(QStringLiteral("model")),
            options(ParakeetModel::EncoderWeights::bfloat16));
        const std::vector<float> mel = readFloats(fixture(QStringLiteral("mel.f32")));
        const int frames = int(mel.size() / 128);
        const std::vector<float> exactFrames = m_model->encode(mel.data(), frames);
        const std::vector<float> roundedFrames = rounded->encode(mel.data(), frames);
        const ParakeetConfig& c = m_model->config();
        const int tokens = c.vocabSize + 1;
        const QJsonArray steps = expected().value(QStringLiteral("steps")).toArray();
        ParakeetModel::DecoderState exactState = m_model->initialState();
        ParakeetModel::DecoderState roundedState = rounded->initialState();
        float worst = 0, smallestMargin = 1e30f;
        double total = 0;
        int count = 0, flips = 0, decisions = 0;
        for (int i = 0; i < steps.size(); ++i) {
            if (i > 0) {
                m_model->predict(steps.at(i).toInt(), exactState);
                rounded->predict(steps.at(i).toInt(), roundedState);
            }
            for (int f = 0; f < ParakeetModel::encodedLength(frames); ++f) {
                const std::vector<float> a = m_model->jointLogits(exactFrames.data() + size_t(f) * c.width, exactState);
                const std::vector<float> b
                    = rounded->jointLogits(roundedFrames.data() + size_t(f) * c.width, roundedState);
                for (size_t k = 0; k < a.size(); ++k) {
                    worst = std::max(worst, std::fabs(a[k] - b[k]));
                    total += std::fabs(a[k] - b[k]);
                    ++count;
                }
                std::vector<float> sorted(a.begin(), a.begin() + tokens);
                std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
                smallestMargin = std::min(smallestMargin, sorted[0] - sorted[1]);
                const auto bestOf = [&](const std::vector<float>& l) {
                    return std::max_element(l.begin(), l.begin() + tokens) - l.begin();
                };
                flips += bestOf(a) != bestOf(b);
                ++decisions;
            }
        }
        qInfo("bfloat16 weights move the joint's logits by %.4g at most, %.3g on average; smallest "
              "float margin %.3g; %d of %d token decisions differ",
            double(worst), total / count, double(smallestMargin), flips, decisions);
        QVERIFY2(worst < 0.05f, qPrintable(QString::number(worst)));
    }

    // Chunks shorter than the longest one (the first, without context before it, and the last)
    // take their positions from the rows of the longest chunk's: the recogniser decodes as each
    // chunk encoded on its own and decoded across chunk ends does.
    void shorterChunksReadTheLongestChunksPositions()
    {
        ParakeetModel::Options o = options(ParakeetModel::EncoderWeights::bfloat16);
        o.chunkFrames = 16; // the least the model takes
        o.contextFrames = 4;
        const auto model = ParakeetModel::load(fixture(QStringLiteral("model")), o);
        const ParakeetConfig& c = model->config();
        const std::vector<ParakeetToken> tokens = model->recognize(m_speech);

        const std::vector<float> mel = model->features(m_speech);
        const int melFrames = int(mel.size() / size_t(c.frontEnd.melBins));
        const int total = ParakeetModel::encodedLength(melFrames);
        QVERIFY(total > 2 * o.chunkFrames + o.contextFrames); // three chunks, each of its own length
        ParakeetModel::DecoderState state = model->initialState();
        TdtPosition position;
        std::vector<ParakeetToken> want;
        for (int start = 0; start < total; start += o.chunkFrames) {
            const int end = std::min(total, start + o.chunkFrames);
            const int from = std::max(0, start - o.contextFrames),
                      to = std::min(total, end + o.contextFrames);
            const int melFirst = from * ParakeetConfig::kSubsampling;
            const int melCount = std::min(melFrames, to * ParakeetConfig::kSubsampling) - melFirst;
            const std::vector<float> encoded
                = model->encode(mel.data() + size_t(melFirst) * c.frontEnd.melBins, melCount);
            const auto found = tdtGreedyDecode(
                position, end, c.blank(), c.durations, c.maxSymbols,
                [&](int frame) {
                    const std::vector<float> logits
                        = model->jointLogits(encoded.data() + size_t(frame - from) * size_t(c.width), state);
                    const auto tokenEnd = logits.begin() + c.vocabSize + 1;
                    return TdtStep { int(std::max_element(logits.begin(), tokenEnd) - logits.begin()),
                        int(std::max_element(tokenEnd, logits.end()) - tokenEnd), 1.0f };
                },
                [&](int token) { model->predict(token, state); });
            want.insert(want.end(), found.begin(), found.end());
        }
        QVERIFY(!want.empty());
        QVERIFY2(tokens == want, qPrintable(describe(tokens) + QStringLiteral("\nwant ") + describe(want)));
    }

    // Silence and a tenth of a second (two encoder frames) decode as the reference does; nothing
    // at all gives no tokens and no work.
    void shortAndSilentInput()
    {
        const QJsonObject e = expected();
        const std::vector<float> silence(16000, 0.0f);
        QCOMPARE(describe(m_model->recognize(silence)), describe(tokensOf(e.value(QStringLiteral("silence")).toArray())));
        const std::span<const float> tenth(m_speech.data(), 1600);
        QCOMPARE(describe(m_model->recognize(tenth)), describe(tokensOf(e.value(QStringLiteral("short")).toArray())));
        QVERIFY(m_model->recognize({}).empty());
    }

    // A stop request before the work ends it at the first chunk boundary.
    void stopsBetweenChunks()
    {
        std::stop_source source;
        source.request_stop();
        QVERIFY(m_model->recognize(m_speech, {}, source.get_token()).empty());
    }

    void damagedFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing tensor") << "missing-tensor" << "encoder.layers.1.self_attn.linear_pos.weight";
        QTest::newRow("wrong shape") << "wrong-shape" << "joint.enc.weight";
        QTest::newRow("no config") << "no-config" << "config.json";
        QTest::newRow("short vocabulary") << "short-vocabulary" << "vocabulary";
        QTest::newRow("not a TDT model") << "not-tdt" << "tdt";
        QTest::newRow("no folder") << "nowhere" << "config.json";
    }
    void damagedFoldersAreRefused()
    {
        QFETCH(QString, folder);
        QFETCH(QString, message);
        try {
            ParakeetModel::load(fixture(QStringLiteral("damaged/") + folder), options());
            QFAIL("the folder was accepted");
        } catch (const InferenceError& error) {
            QVERIFY2(error.errorDescription().contains(message), qPrintable(error.errorDescription()));
        }
    }

    // The decoding rules over a scripted joint: each step's (token, duration class) in order;
    // durations [0, 1, 2, 3, 4], blank 9, at most 3 tokens on one frame, 6 frames.
    void tdtDecodingRules_data()
    {
        QTest::addColumn<std::vector<TdtStep>>("script");
        QTest::addColumn<std::vector<ParakeetToken>>("want");
        QTest::addColumn<int>("decisions");
        using S = TdtStep;
        using T = ParakeetToken;
        QTest::newRow("blanks move one frame each") << std::vector<S>(6, S { 9, 1, 1 }) << std::vector<T> {} << 6;
        QTest::newRow("a blank of duration 0 still moves on") << std::vector<S>(6, S { 9, 0, 1 }) << std::vector<T> {} << 6;
        QTest::newRow("a blank's duration skips frames")
            << std::vector<S> { { 9, 4, 1 }, { 9, 2, 1 } } << std::vector<T> {} << 2;
        QTest::newRow("tokens with durations")
            << std::vector<S> { { 1, 2, 1 }, { 2, 0, 1 }, { 3, 3, 1 }, { 4, 1, 1 } }
            << std::vector<T> { { 1, 0, 2 }, { 2, 2, 0 }, { 3, 2, 3 }, { 4, 5, 1 } } << 4;
        QTest::newRow("the symbol limit moves on")
            << std::vector<S> { { 5, 0, 1 }, { 5, 0, 1 }, { 5, 0, 1 }, { 6, 0, 1 }, { 9, 4, 1 }, { 9, 1, 1 } }
            << std::vector<T> { { 5, 0, 0 }, { 5, 0, 0 }, { 5, 0, 0 }, { 6, 1, 0 } } << 6;
        QTest::newRow("a duration past the end stops")
            << std::vector<S> { { 9, 1, 1 }, { 7, 4, 1 }, { 8, 3, 1 } }
            << std::vector<T> { { 7, 1, 4 }, { 8, 5, 3 } } << 3;
    }
    void tdtDecodingRules()
    {
        QFETCH(std::vector<TdtStep>, script);
        QFETCH(std::vector<ParakeetToken>, want);
        QFETCH(int, decisions);
        const std::vector<int> durations { 0, 1, 2, 3, 4 };
        size_t next = 0;
        std::vector<int> emitted;
        TdtPosition position;
        const std::vector<ParakeetToken> got = tdtGreedyDecode(
            position, 6, 9, durations, 3,
            [&](int) {
                if (next >= script.size())
                    qFatal("the decoder asked for more steps than scripted");
                return script[next++];
            },
            [&](int token) { emitted.push_back(token); });
        QCOMPARE(describe(got), describe(want));
        QCOMPARE(int(next), decisions);
        QCOMPARE(emitted.size(), want.size());
        QVERIFY(position.frame >= 6);
    }
};

QTEST_GUILESS_MAIN(TestParakeetModel)
#include "TestParakeetModel.moc"
