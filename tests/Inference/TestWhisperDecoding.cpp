#include "Inference/InferenceError.h"
#include "Inference/Models/WhisperAlignment.h"
#include "Inference/Models/WhisperDecoding.h"
#include "Inference/Models/WhisperKernels.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <map>
#include <random>

using namespace velquin::inference;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

// A small vocabulary shaped like Whisper's: text 0-9, end-of-text 10, control tokens 11-17,
// timestamps from 20 (0.00 s) to 59 (0.78 s).
constexpr int kVocab = 60;
constexpr int kEot = 10, kSot = 11, kTranslate = 12, kTranscribe = 13, kNoTimestamps = 14, kNoSpeech = 15;
constexpr int kEnglish = 16, kGerman = 17, kTs = 20;

WhisperSpecialTokens special()
{
    WhisperSpecialTokens s;
    s.endOfText = kEot;
    s.startOfTranscript = kSot;
    s.translate = kTranslate;
    s.transcribe = kTranscribe;
    s.noTimestamps = kNoTimestamps;
    s.noSpeech = kNoSpeech;
    s.timestampBegin = kTs;
    s.languageTokens = { kEnglish, kGerman };
    s.languageCodes = { QStringLiteral("en"), QStringLiteral("de") };
    return s;
}

WhisperDecodeOptions options()
{
    WhisperDecodeOptions o;
    o.languageToken = kEnglish;
    return o;
}

// The tokens a masked row still allows, as ranges: "0-10,21-50".
QString allowed(const std::vector<float>& logits)
{
    QStringList ranges;
    for (int i = 0; i < int(logits.size());) {
        if (logits[size_t(i)] == -inf) {
            ++i;
            continue;
        }
        int j = i;
        while (j + 1 < int(logits.size()) && logits[size_t(j) + 1] != -inf)
            ++j;
        ranges << (i == j ? QString::number(i) : QStringLiteral("%1-%2").arg(i).arg(j));
        i = j + 1;
    }
    return ranges.join(QLatin1Char(','));
}

// One decoding step of a script: the probability of each token the model offers; all else is
// impossible.
using Step = std::map<int, float>;
using Script = std::vector<Step>;

std::vector<float> rowOf(const Step& step)
{
    std::vector<float> row(kVocab, -inf);
    for (auto [token, p] : step)
        row[size_t(token)] = std::log(p);
    return row;
}

// Plays one script per attempt (the last one again when attempts outnumber scripts), and the
// chance of "no speech" after start-of-transcript.
class ScriptedSource : public WhisperLogitSource
{
public:
    ScriptedSource(std::vector<Script> attempts, float noSpeech = 0.01f)
        : m_attempts(std::move(attempts))
        , m_noSpeech(noSpeech)
    {
    }
    int vocabSize() const override { return kVocab; }
    std::span<const float> start(std::span<const int> prompt) override
    {
        m_script = &m_attempts[std::min(m_started++, m_attempts.size() - 1)];
        m_step = 0;
        prompts.emplace_back(prompt.begin(), prompt.end());
        m_rows.clear();
        for (size_t i = 0; i + 1 < prompt.size(); ++i) {
            const auto r = i == 0 ? rowOf({ { kNoSpeech, m_noSpeech }, { kEnglish, 1 - m_noSpeech } })
                                  : rowOf({ { 0, 1.0f } });
            m_rows.insert(m_rows.end(), r.begin(), r.end());
        }
        const auto first = current();
        m_rows.insert(m_rows.end(), first.begin(), first.end());
        return m_rows;
    }
    std::span<const float> next(int) override
    {
        ++m_step;
        m_rows = current();
        return m_rows;
    }
    size_t started() const { return m_started; }
    std::vector<std::vector<int>> prompts;

private:
    std::vector<float> current() const
    {
        // Past the script's end the model keeps offering text 1 alone.
        return m_step < m_script->size() ? rowOf((*m_script)[m_step]) : rowOf({ { 1, 1.0f } });
    }
    std::vector<Script> m_attempts;
    std::vector<float> m_rows; // what the last call answered
    float m_noSpeech;
    const Script* m_script = nullptr;
    size_t m_step = 0;
    size_t m_started = 0;
};

// Text as readable words: every text token is one distinct syllable.
QByteArray textOf(std::span<const int> tokens)
{
    static const char* words[] = { "the ", "la ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ",
        "again " };
    QByteArray text;
    for (int t : tokens)
        text += words[t];
    return text;
}

// A clean window: <|0.00|> the quick <|0.10|> end. The first timestamp has `rivals` later
// timestamps beside it, each at `rivalProbability`.
Script clean(float firstProbability = 0.99f, int rivals = 1, float rivalProbability = 0.01f)
{
    Step first { { kTs, firstProbability } };
    for (int i = 1; i <= rivals; ++i)
        first[kTs + i] = rivalProbability;
    return { first, { { 0, 1.0f } }, { { 2, 1.0f } }, { { kTs + 5, 1.0f } }, { { kEot, 1.0f } } };
}

// Low confidence all the way: the best token at 0.3 each time, the end included (log 0.3 = -1.2).
Script unsure()
{
    return { { { kTs, 0.3f }, { kTs + 1, 0.25f }, { kTs + 2, 0.25f }, { kTs + 3, 0.2f } },
        { { 0, 0.3f }, { 3, 0.25f }, { 4, 0.25f }, { 5, 0.2f } },
        { { 2, 0.3f }, { 3, 0.25f }, { 4, 0.25f }, { 5, 0.2f } },
        { { kEot, 0.3f }, { 6, 0.25f }, { 7, 0.25f }, { 8, 0.2f } } };
}

// "la la la ..." until the cap.
Script repetitive()
{
    return { { { kTs, 1.0f } } };
}

} // namespace

class TestWhisperDecoding : public QObject
{
    Q_OBJECT

private slots:
    void timestampRules_data();
    void timestampRules();
    void timestampsForcedWhenTheyOutweighText();
    void fallback_data();
    void fallback();
    void lengthCapEndsTheWindow();
    void controlTokensAreNeverText();
    void languageIsTheLikeliestLanguageToken();
    void badSourcesAreRefused();
    void segments_data();
    void segments();
    void nextWindowStart_data();
    void nextWindowStart();
    void compressionRatio();
    void logSumExpKernels();
};

void TestWhisperDecoding::timestampRules_data()
{
    QTest::addColumn<QList<int>>("sampled");
    QTest::addColumn<float>("maxInitial"); // < 0: none
    QTest::addColumn<QString>("expected");

    // Before anything, only a timestamp: any of them, as far as the vocabulary reaches (a short
    // window's audio sets no limit; its segments are cut to the audio afterwards).
    QTest::newRow("opens with a timestamp") << QList<int> {} << -1.0f << "20-59";
    QTest::newRow("initial timestamp limit") << QList<int> {} << 0.1f << "20-25";
    // A timestamp that opens a segment is followed by text (no-timestamps never appears).
    QTest::newRow("opening timestamp") << QList<int> { 20 } << -1.0f << "0-13,15-19";
    // Text: more text, the end, or a later timestamp (never the same one: segments have length).
    QTest::newRow("after text") << QList<int> { 20, 3 } << -1.0f << "0-13,15-19,21-59";
    // A closing timestamp pairs up: the end or its partner, which may be the same time.
    QTest::newRow("closing timestamp") << QList<int> { 20, 3, 25 } << -1.0f << "10-13,15-19,25-59";
    QTest::newRow("pair complete") << QList<int> { 20, 3, 25, 25 } << -1.0f << "0-13,15-19";
    QTest::newRow("never back in time") << QList<int> { 20, 3, 25, 25, 4 } << -1.0f << "0-13,15-19,26-59";
}

void TestWhisperDecoding::timestampRules()
{
    QFETCH(QList<int>, sampled);
    QFETCH(float, maxInitial);
    QFETCH(QString, expected);
    auto o = options();
    if (maxInitial >= 0)
        o.maxInitialTimestamp = maxInitial;
    std::vector<float> logits(kVocab, 0.0f);
    // Text far more likely than any timestamp, so only the structural rules act.
    for (int t = 0; t < kTs; ++t)
        logits[size_t(t)] = 10.0f;
    const std::vector<int> seq(sampled.begin(), sampled.end());
    applyWhisperTimestampRules(logits, seq, special(), o);
    QCOMPARE(allowed(logits), expected);
}

void TestWhisperDecoding::timestampsForcedWhenTheyOutweighText()
{
    // Thirty-nine timestamps at 0 outweigh one text token at 2.0 (log 39 = 3.7) but not one at 4.0.
    for (auto [textLogit, expected] :
        { std::pair { 2.0f, QStringLiteral("21-59") }, std::pair { 4.0f, QStringLiteral("0-13,15-19,21-59") } }) {
        std::vector<float> logits(kVocab, -inf);
        for (int t = 0; t < kTs; ++t)
            logits[size_t(t)] = t == 3 ? textLogit : -inf;
        for (int t = 15; t < kTs; ++t)
            logits[size_t(t)] = -5.0f; // other control tokens stay, so the allowed ranges read alike
        for (int t = 0; t < kTs; ++t)
            if (logits[size_t(t)] == -inf)
                logits[size_t(t)] = -5.0f;
        for (int t = kTs; t < kVocab; ++t)
            logits[size_t(t)] = 0.0f;
        const std::vector<int> seq { 20, 3 };
        applyWhisperTimestampRules(logits, seq, special(), options());
        QCOMPARE(allowed(logits), expected);
    }
}

void TestWhisperDecoding::fallback_data()
{
    QTest::addColumn<std::vector<Script>>("attempts");
    QTest::addColumn<float>("noSpeech");
    QTest::addColumn<int>("expectedAttempts");
    QTest::addColumn<float>("expectedTemperature");
    QTest::addColumn<bool>("silence");
    QTest::addColumn<QList<int>>("expectedTokens");

    const QList<int> cleanTokens { kTs, 0, 2, kTs + 5 };
    QTest::newRow("clean at once") << std::vector<Script> { clean() } << 0.01f << 1 << 0.0f << false << cleanTokens;
    QTest::newRow("repetitive, then clean")
        << std::vector<Script> { repetitive(), clean() } << 0.01f << 2 << 0.2f << false << cleanTokens;
    QTest::newRow("improbable, then clean")
        << std::vector<Script> { unsure(), unsure(), clean() } << 0.01f << 3 << 0.4f << false << cleanTokens;
    // log(0.2 / 0.96) = -1.57 < -1.5 on the first token alone, though the average stays above -1.
    QTest::newRow("improbable first token")
        << std::vector<Script> { clean(0.2f, 4, 0.19f), clean() } << 0.01f << 2 << 0.2f << false << cleanTokens;
    // log(0.25 / 0.85) = -1.22 passes.
    QTest::newRow("first token just likely enough")
        << std::vector<Script> { clean(0.25f, 3, 0.2f) } << 0.01f << 1 << 0.0f << false << cleanTokens;
    // Every temperature fails: the sixth attempt (at 1.0) stands.
    QTest::newRow("all six attempts fail")
        << std::vector<Script> { repetitive() } << 0.01f << 6 << 1.0f << false << QList<int> {};
    // No speech likely and the text unsure: silence, no fallback.
    QTest::newRow("silence") << std::vector<Script> { unsure(), clean() } << 0.9f << 1 << 0.0f << true
                             << QList<int> { kTs, 0, 2 };
    // No speech likely but the text confident: the text stands.
    QTest::newRow("confident despite no-speech")
        << std::vector<Script> { clean() } << 0.9f << 1 << 0.0f << false << cleanTokens;
    // No speech unlikely and unsure text: a fallback, not silence.
    QTest::newRow("unsure speech falls back")
        << std::vector<Script> { unsure(), clean() } << 0.5f << 2 << 0.2f << false << cleanTokens;
}

void TestWhisperDecoding::fallback()
{
    QFETCH(std::vector<Script>, attempts);
    QFETCH(float, noSpeech);
    QFETCH(int, expectedAttempts);
    QFETCH(float, expectedTemperature);
    QFETCH(bool, silence);
    QFETCH(QList<int>, expectedTokens);

    ScriptedSource source(attempts, noSpeech);
    std::mt19937 rng(7);
    const auto result = decodeWhisperWindow(source, special(), options(), textOf, rng);
    QCOMPARE(result.attempts, expectedAttempts);
    QCOMPARE(int(source.started()), expectedAttempts);
    QVERIFY(std::abs(result.temperature - expectedTemperature) < 1e-5f);
    QCOMPARE(result.isSilence, silence);
    QVERIFY(std::abs(result.noSpeechProb - noSpeech) < 1e-4f);
    QCOMPARE(result.prompt, (std::vector<int> { kSot, kEnglish, kTranscribe }));
    for (const auto& prompt : source.prompts)
        QCOMPARE(prompt, result.prompt);
    if (!expectedTokens.isEmpty())
        QCOMPARE(QList<int>(result.tokens.begin(), result.tokens.end()), expectedTokens);
    QCOMPARE(result.tokenLogProbs.size(), result.tokens.size());
}

void TestWhisperDecoding::lengthCapEndsTheWindow()
{
    // A model that never ends: 224 tokens, then the window stops, marked as cut off.
    auto o = options();
    o.fallbackCount = 0;
    ScriptedSource source({ repetitive() });
    std::mt19937 rng(1);
    const auto result = decodeWhisperWindow(source, special(), o, textOf, rng);
    QCOMPARE(int(result.tokens.size()), 224);
    QVERIFY(result.reachedLengthCap);
    QVERIFY(result.compressionRatio > 2.4f);
    // Without an end the average still divides by n + 1.
    const double sum = std::accumulate(result.tokenLogProbs.begin(), result.tokenLogProbs.end(), 0.0);
    QVERIFY(std::abs(result.avgLogProb - float(sum / 225.0)) < 1e-6f);

    o.sampleLength = 3;
    ScriptedSource shortSource({ clean() });
    const auto capped = decodeWhisperWindow(shortSource, special(), o, textOf, rng);
    QCOMPARE(capped.tokens, (std::vector<int> { kTs, 0, 2 }));
    QVERIFY(capped.reachedLengthCap);
}

void TestWhisperDecoding::controlTokensAreNeverText()
{
    // A model that prefers control tokens gets the best text token instead; top-k sampling at a
    // temperature never picks a suppressed token either.
    Script script { { { kTs, 1.0f } }, { { kSot, 0.5f }, { kNoSpeech, 0.3f }, { kGerman, 0.15f }, { 4, 0.05f } },
        { { kNoTimestamps, 0.9f }, { kEot, 0.1f } } };
    for (float temperature : { 0.0f, 0.8f }) {
        auto o = options();
        o.temperature = temperature;
        o.fallbackCount = 0;
        ScriptedSource source({ script });
        std::mt19937 rng(3);
        const auto result = decodeWhisperWindow(source, special(), o, textOf, rng);
        QCOMPARE(result.tokens, (std::vector<int> { kTs, 4 }));
    }
}

void TestWhisperDecoding::languageIsTheLikeliestLanguageToken()
{
    class Lang : public WhisperLogitSource
    {
    public:
        int vocabSize() const override { return kVocab; }
        std::span<const float> start(std::span<const int> prompt) override
        {
            seen.assign(prompt.begin(), prompt.end());
            // Text token 3 is likelier than either language, but only languages count.
            row = rowOf({ { 3, 0.6f }, { kEnglish, 0.1f }, { kGerman, 0.3f } });
            return row;
        }
        std::span<const float> next(int) override { return {}; }
        std::vector<int> seen;
        std::vector<float> row;
    } source;
    QCOMPARE(detectWhisperLanguage(source, special()), kGerman);
    QCOMPARE(source.seen, std::vector<int> { kSot });
    QCOMPARE(special().languageCode(kGerman), QStringLiteral("de"));
    QCOMPARE(special().languageToken(QStringLiteral("fr")), -1);
}

void TestWhisperDecoding::badSourcesAreRefused()
{
    // A decoder answering the wrong number of scores, or no language chosen: a clear error.
    class Short : public ScriptedSource
    {
    public:
        Short()
            : ScriptedSource({ clean() })
        {
        }
        std::span<const float> next(int) override { return shortRow; }
        std::vector<float> shortRow = std::vector<float>(kVocab - 1, 0.0f);
    } source;
    std::mt19937 rng(1);
    QVERIFY_THROWS_EXCEPTION(InferenceError, decodeWhisperWindow(source, special(), options(), textOf, rng));
    auto o = options();
    o.languageToken = -1;
    ScriptedSource fine({ clean() });
    QVERIFY_THROWS_EXCEPTION(InferenceError, decodeWhisperWindow(fine, special(), o, textOf, rng));
}

void TestWhisperDecoding::segments_data()
{
    QTest::addColumn<QList<int>>("tokens");
    QTest::addColumn<QString>("expected"); // "start-end:tokens" per segment
    QTest::addColumn<float>("consumed");

    // Window of 0.6 s; token 25 is 0.10 s, 30 is 0.20 s.
    QTest::newRow("two pairs, single ending")
        << QList<int> { 20, 1, 2, 25, 25, 3, 30 } << "0.00-0.10:1 2|0.10-0.20:3" << 0.6f;
    QTest::newRow("open segment decoded again")
        << QList<int> { 20, 1, 25, 25, 3 } << "0.00-0.10:1" << 0.1f;
    QTest::newRow("ends on a closed pair") << QList<int> { 20, 1, 25, 26, 3, 30, 30 } << "0.00-0.10:1|0.12-0.20:3"
                                           << 0.2f;
    QTest::newRow("one timestamp ending") << QList<int> { 20, 1, 2, 30 } << "0.00-0.20:1 2" << 0.6f;
    QTest::newRow("no closing timestamp") << QList<int> { 20, 1, 2 } << "0.00-0.60:1 2" << 0.6f;
    QTest::newRow("without timestamps") << QList<int> { 1, 2 } << "0.00-0.60:1 2" << 0.6f;
    QTest::newRow("nothing") << QList<int> {} << "" << 0.6f;
    QTest::newRow("timestamps only") << QList<int> { 20, 25 } << "" << 0.6f;
}

void TestWhisperDecoding::segments()
{
    QFETCH(QList<int>, tokens);
    QFETCH(QString, expected);
    QFETCH(float, consumed);
    const std::vector<int> t(tokens.begin(), tokens.end());
    std::vector<float> logProbs(t.size());
    for (size_t i = 0; i < logProbs.size(); ++i)
        logProbs[i] = -0.1f * float(i);
    const auto out = splitWhisperSegments(t, logProbs, special(), 0.6f);
    QStringList parts;
    for (const auto& s : out.segments) {
        QStringList ids;
        for (int id : s.textTokens)
            ids << QString::number(id);
        parts << QStringLiteral("%1-%2:%3").arg(s.start, 0, 'f', 2).arg(s.end, 0, 'f', 2).arg(ids.join(' '));
        QCOMPARE(s.textLogProbs.size(), s.textTokens.size());
    }
    QCOMPARE(parts.join('|'), expected);
    QVERIFY(std::abs(out.consumedSeconds - consumed) < 1e-5f);
    if (!out.segments.empty()) { // each text token keeps its own log-probability
        const auto at = std::find(t.begin(), t.end(), out.segments[0].textTokens[0]) - t.begin();
        QCOMPARE(out.segments[0].textLogProbs[0], logProbs[size_t(at)]);
    }
}

void TestWhisperDecoding::nextWindowStart_data()
{
    QTest::addColumn<QList<int>>("tokens");
    QTest::addColumn<QList<float>>("wordEnds"); // per text token, seconds from the window's start
    QTest::addColumn<bool>("wordTimestamps");
    QTest::addColumn<qint64>("next"); // sample; the window is [160000, 169600), 10.0-10.6 s

    // Token 25 is 0.10 s, 30 is 0.20 s.
    QTest::newRow("open segment, no word times: from its timestamp")
        << QList<int> { 20, 1, 25, 25, 3 } << QList<float> { 0.137f } << false << qint64(161600);
    QTest::newRow("open segment: from the last word's end, on the 10 ms grid")
        << QList<int> { 20, 1, 25, 25, 3 } << QList<float> { 0.137f } << true << qint64(162240);
    QTest::newRow("no closing timestamp: back to the last word")
        << QList<int> { 20, 1, 2 } << QList<float> { 0.1f, 0.35f } << true << qint64(165600);
    QTest::newRow("no closing timestamp, no word times: the window is done")
        << QList<int> { 20, 1, 2 } << QList<float> { 0.1f, 0.35f } << false << qint64(169600);
    QTest::newRow("lone timestamp at the end: the window is done")
        << QList<int> { 20, 1, 2, 30 } << QList<float> { 0.1f, 0.35f } << true << qint64(169600);
    QTest::newRow("rest after the last word shorter than the clip time")
        << QList<int> { 20, 1, 2 } << QList<float> { 0.1f, 0.55f } << true << qint64(169600);
    QTest::newRow("last word before the window's start: the timestamps hold")
        << QList<int> { 20, 1, 25, 25, 3 } << QList<float> { -0.05f } << true << qint64(161600);
}

// A scripted window decoded at 10.0 s, its words timed, and where decoding goes on.
void TestWhisperDecoding::nextWindowStart()
{
    QFETCH(QList<int>, tokens);
    QFETCH(QList<float>, wordEnds);
    QFETCH(bool, wordTimestamps);
    QFETCH(qint64, next);
    constexpr int kRate = 16000;
    constexpr int64_t kOffset = 160000, kEnd = 169600;
    const std::vector<int> t(tokens.begin(), tokens.end());
    const auto split = splitWhisperSegments(t, std::vector<float>(t.size()), special(), 0.6f);
    std::vector<WhisperWordSegment> placed(split.segments.size());
    qsizetype word = 0;
    for (size_t s = 0; s < placed.size(); ++s) {
        placed[s].start = 10.0f + split.segments[s].start;
        placed[s].end = 10.0f + split.segments[s].end;
        placed[s].textTokens = split.segments[s].textTokens.size();
        if (!wordTimestamps)
            continue;
        for (int token : split.segments[s].textTokens) {
            const float end = 10.0f + wordEnds.at(word++);
            placed[s].words.push_back({ QString::number(token), { token }, end - 0.05f, end, 1.0f });
        }
    }
    QCOMPARE(qint64(whisperNextOffset(split, placed, wordTimestamps, kOffset, kEnd, 0.1f, kRate)), next);
}

void TestWhisperDecoding::compressionRatio()
{
    QCOMPARE(whisperCompressionRatio({}), 0.0f);
    QVERIFY(whisperCompressionRatio(QByteArray("la ").repeated(50)) > 2.4f);
    QVERIFY(whisperCompressionRatio("The quick brown fox jumps over the lazy dog.") < 2.4f);
}

// A token's log-probability needs log(sum(exp(logits))) over the whole vocabulary: each kernel set
// against a double-precision sum, with suppressed (-inf) tokens, tails past whole vectors, a row
// with nothing left, and an empty one.
void TestWhisperDecoding::logSumExpKernels()
{
    std::mt19937 rng(11);
    std::normal_distribution<float> spread(0.0f, 4.0f);
    std::vector<float> vocabulary(51865);
    for (float& v : vocabulary)
        v = spread(rng);
    for (size_t i = 50257; i < vocabulary.size(); ++i) // the special tokens and timestamps, suppressed
        vocabulary[i] = -std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> rows { vocabulary, { 3.0f, -1.0f, 0.5f }, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 },
        std::vector<float>(19, -std::numeric_limits<float>::infinity()), {} };
    std::vector<const WhisperKernels*> sets { &whisper_detail::portableWhisperKernels() };
    if (const WhisperKernels* avx2 = whisper_detail::avx2WhisperKernels())
        sets.push_back(avx2);
    for (const auto& row : rows) {
        double peak = -INFINITY, sum = 0;
        for (float v : row)
            peak = std::max(peak, double(v));
        for (float v : row)
            sum += std::exp(double(v) - peak);
        const double expected = std::isinf(peak) ? peak : peak + std::log(sum);
        for (const WhisperKernels* set : sets) {
            const double got = set->logSumExp(row.data(), int(row.size()));
            if (std::isinf(expected))
                QCOMPARE(got, expected);
            else // float exponentials of about one unit in the last place each
                QVERIFY2(std::abs(got - expected) < 1e-6, qPrintable(QString::number(got - expected)));
        }
    }
}

QTEST_GUILESS_MAIN(TestWhisperDecoding)
#include "TestWhisperDecoding.moc"
