#include "FloatFixture.h"
#include "Inference/Models/SileroVad.h"
#include "Transcription/SpeechActivity.h"
#include "Transcription/TranscriptionError.h"

#include <QtTest>

#include <QDir>
#include <QFile>

#include <cstring>

using namespace velquin;

namespace {

using velquin::test::readFloats;

QString fixture(const QString& name)
{
    return QDir(QStringLiteral(VELQUIN_SILERO_FIXTURES)).filePath(name);
}

// A recording handed out in pieces of at most `piece` samples; after `failAfter` reads it throws
// what the real reader throws for a damaged file, and once `stop` is requested a cancellation.
class PiecewiseAudio : public DiarizationAudio
{
public:
    PiecewiseAudio(
        std::vector<float> samples, std::int64_t piece, std::stop_token stop = {}, int failAfter = -1)
        : m_samples(std::move(samples))
        , m_piece(piece)
        , m_stop(std::move(stop))
        , m_failAfter(failAfter)
    {
    }

    std::int64_t read(float* out, std::int64_t maxSamples) override
    {
        if (m_stop.stop_requested())
            throw CancellationError();
        if (m_failAfter >= 0 && reads >= m_failAfter)
            throw Error(QStringLiteral("The audio file is damaged."));
        ++reads;
        const std::int64_t n = std::min({ maxSamples, m_piece, std::int64_t(m_samples.size()) - m_at });
        std::copy_n(m_samples.begin() + m_at, n, out);
        m_at += n;
        return n;
    }

    int reads = 0;

private:
    std::vector<float> m_samples;
    std::int64_t m_piece;
    std::int64_t m_at = 0;
    std::stop_token m_stop;
    int m_failAfter;
};

// The fixture audio three times over (about 10 s), so the reads cross the half-minute pieces'
// window boundaries at odd places.
std::vector<float> recording()
{
    const std::vector<float> once = readFloats(fixture(QStringLiteral("input.f32")));
    std::vector<float> audio;
    for (int i = 0; i < 3; ++i)
        audio.insert(audio.end(), once.begin(), once.end());
    return audio;
}

} // namespace

class TestSpeechActivity : public QObject
{
    Q_OBJECT

private slots:
    // Read in pieces of any size, the recording gives the stretches of the whole at once.
    void piecesGiveTheWholeRecordingsStretches_data()
    {
        QTest::addColumn<qint64>("piece");
        QTest::newRow("odd pieces") << qint64(1001);
        QTest::newRow("one window") << qint64(512);
        QTest::newRow("all at once") << qint64(1 << 24);
    }

    void piecesGiveTheWholeRecordingsStretches()
    {
        QFETCH(qint64, piece);
        const inference::SileroVad model(fixture(QStringLiteral("model")));
        // Thresholds this random model reaches.
        const inference::VoiceActivitySettings settings { 0.2f, 0.1f, 0.25, 0.1 };
        const std::vector<float> audio = recording();
        const std::vector<inference::SpeechSpan> whole = inference::detectSpeech(model, audio, settings);
        QVERIFY(whole.size() >= 2);
        PiecewiseAudio reader(audio, piece);
        const RecordingSpeech speech = detectSpeech(model, reader, {}, nullptr, settings);
        QCOMPARE(speech.samples, std::int64_t(audio.size()));
        QCOMPARE(speech.spans.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            QCOMPARE(speech.spans[i].start, whole[i].start);
            QCOMPARE(speech.spans[i].end, whole[i].end);
        }
    }

    void stopsAndFailuresEndTheReading()
    {
        const inference::SileroVad model(fixture(QStringLiteral("model")));
        std::stop_source stop;
        stop.request_stop();
        PiecewiseAudio stopped(recording(), 1000, stop.get_token());
        QVERIFY_THROWS_EXCEPTION(CancellationError, detectSpeech(model, stopped, stop.get_token()));
        QCOMPARE(stopped.reads, 0);

        PiecewiseAudio damaged(recording(), 1000, {}, 3);
        try {
            detectSpeech(model, damaged, {});
            QFAIL("a damaged recording was read to its end");
        } catch (const CancellationError&) {
            QFAIL("a damaged recording ended as cancelled");
        } catch (const Error& error) {
            QCOMPARE(error.errorDescription(), QStringLiteral("The audio file is damaged."));
        }
        QCOMPARE(damaged.reads, 3);

        PiecewiseAudio empty({}, 1000);
        const RecordingSpeech nothing = detectSpeech(model, empty, {});
        QCOMPARE(nothing.samples, std::int64_t(0));
        QVERIFY(nothing.spans.empty());
    }
};

QTEST_GUILESS_MAIN(TestSpeechActivity)
#include "TestSpeechActivity.moc"
