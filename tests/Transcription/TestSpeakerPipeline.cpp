#include "Inference/ThreadPool.h"
#include "Transcription/SpeakerPipeline.h"
#include "Transcription/TranscriptionError.h"

#include <QtTest>

#include <cmath>
#include <random>

using namespace velquin;

namespace {

constexpr int kRate = 16000;
const double kVoices[] = { 300.0, 700.0, 1100.0 }; // each voice a tone of its own

// Strength of one frequency in a stretch of samples (Goertzel).
double strength(std::span<const float> x, double hz)
{
    const double w = 2 * M_PI * hz / kRate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / double(std::max<size_t>(x.size(), 1));
}

// The stand-in networks: the segmentation hears which tones sound in each frame and numbers them
// in an order of its own per chunk; the embedding says which tone the speech is.
SpeakerPipelineParts standIns()
{
    SpeakerPipelineParts parts;
    parts.segment = [](std::span<const float> chunk) {
        std::vector<std::uint8_t> frames;
        std::mt19937 rng(unsigned(chunk.size()) + unsigned(std::lround(chunk[0] * 1e6)));
        int order[3] = { 0, 1, 2 };
        std::shuffle(order, order + 3, rng);
        for (size_t at = 0; at + 991 <= chunk.size(); at += 270) {
            std::uint8_t bits = 0;
            for (int v = 0; v < 3; ++v)
                if (strength(chunk.subspan(at, 991), kVoices[v]) > 0.05)
                    bits |= std::uint8_t(1u << order[v]);
            frames.push_back(bits);
        }
        return frames;
    };
    parts.embed = [](std::span<const float> speech) {
        std::vector<float> e(8, 0.01f);
        int best = 0;
        for (int v = 1; v < 3; ++v)
            if (strength(speech, kVoices[v]) > strength(speech, kVoices[best]))
                best = v;
        e[size_t(best)] = 1.0f;
        return e;
    };
    return parts;
}

struct Turn
{
    int voice;
    double from, to;
};

std::vector<float> meeting(const std::vector<Turn>& turns, double seconds)
{
    std::vector<float> audio(size_t(seconds * kRate), 0.0f);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    for (float& s : audio)
        s = noise(rng);
    for (const Turn& t : turns)
        for (size_t i = size_t(t.from * kRate); i < size_t(t.to * kRate) && i < audio.size(); ++i)
            audio[i] += 0.3f * float(std::sin(2 * M_PI * kVoices[t.voice] * double(i) / kRate));
    return audio;
}

class VectorAudio : public DiarizationAudio
{
public:
    VectorAudio(std::vector<float> samples, std::stop_token stop = {}, int failAfter = -1)
        : m_samples(std::move(samples))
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
        largest = std::max(largest, maxSamples);
        const std::int64_t n
            = std::min<std::int64_t>({ maxSamples, 7000, std::int64_t(m_samples.size()) - m_at });
        std::copy_n(m_samples.begin() + m_at, n, out);
        m_at += n;
        return n;
    }
    int reads = 0;
    std::int64_t largest = 0;

private:
    std::vector<float> m_samples;
    std::int64_t m_at = 0;
    std::stop_token m_stop;
    int m_failAfter;
};

} // namespace

class TestSpeakerPipeline : public QObject
{
    Q_OBJECT

private slots:
    // Two voices taking turns for 100 s, a third joining late with the second talking over it and
    // on: the speakers are found and numbered as they first speak, each turn is one segment of its
    // speaker within a few frames of the truth, the overlap has both (the second voice is known
    // by where it talks alone).
    void turnsAndSpeakers()
    {
        std::vector<Turn> turns;
        for (int i = 0; i < 20; ++i)
            turns.push_back({ i % 2, 1.0 + i * 5.0, 1.0 + i * 5.0 + 4.2 });
        turns.push_back({ 2, 102.0, 110.0 });
        turns.push_back({ 1, 106.0, 112.0 });
        const std::vector<float> audio = meeting(turns, 115.0);
        VectorAudio reader(audio);
        const DiarizationResult result = separateSpeakers(reader, standIns(), {}, {});

        QCOMPARE(result.speakerCount, 3);
        QCOMPARE(result.speakerEmbeddings.size(), 3);
        // Speaker 0 is the first voice; the first twenty turns alternate 0, 1.
        QVERIFY(result.segments.size() >= 22);
        for (int i = 0; i < 20; ++i) {
            const SpeakerSegment& s = result.segments[i];
            QCOMPARE(s.speakerIDs, QList<int> { i % 2 });
            QVERIFY2(std::abs(s.start - turns[size_t(i)].from) < 0.08, qPrintable(QString::number(s.start)));
            QVERIFY2(std::abs(s.end - turns[size_t(i)].to) < 0.08, qPrintable(QString::number(s.end)));
        }
        bool both = false;
        for (const SpeakerSegment& s : result.segments)
            both = both || (s.speakerIDs == QList<int> { 1, 2 } && s.start > 105.9 && s.end < 110.1);
        QVERIFY(both);
        // Read in pieces, never the whole recording at once.
        QVERIFY(reader.largest <= 160000);

        // Chunks segmented and tracks embedded side by side, in blocks of any size: the same.
        for (int block : { 1, 3, 8 }) {
            inference::ThreadPool pool(3);
            SpeakerPipelineSettings settings;
            settings.chunksAtOnce = block;
            VectorAudio again(audio);
            const DiarizationResult parallel = separateSpeakers(again, standIns(), settings, {}, &pool);
            QCOMPARE(parallel.speakerCount, result.speakerCount);
            QCOMPARE(parallel.segments, result.segments);
            QCOMPARE(parallel.speakerEmbeddings, result.speakerEmbeddings);
        }
    }

    void silenceAndShortRecordings()
    {
        VectorAudio quiet(meeting({}, 30.0));
        const DiarizationResult none = separateSpeakers(quiet, standIns(), {}, {});
        QCOMPARE(none.speakerCount, 0);
        QVERIFY(none.segments.isEmpty());

        VectorAudio brief(meeting({ { 1, 0.5, 2.5 } }, 3.0));
        const DiarizationResult one = separateSpeakers(brief, standIns(), {}, {});
        QCOMPARE(one.speakerCount, 1);
        QCOMPARE(one.segments.size(), 1);

        VectorAudio empty({});
        QCOMPARE(separateSpeakers(empty, standIns(), {}, {}).speakerCount, 0);
    }

    void stopAndDamage()
    {
        const std::vector<float> audio = meeting({ { 0, 1, 20 }, { 1, 21, 40 } }, 45.0);
        std::stop_source stop;
        stop.request_stop();
        VectorAudio stopped(audio);
        QVERIFY_THROWS_EXCEPTION(
            CancellationError, separateSpeakers(stopped, standIns(), {}, stop.get_token()));
        QCOMPARE(stopped.reads, 0);

        VectorAudio damaged(audio, {}, 30);
        try {
            separateSpeakers(damaged, standIns(), {}, {});
            QFAIL("a damaged recording was separated");
        } catch (const CancellationError&) {
            QFAIL("a damaged recording ended as cancelled");
        } catch (const Error& e) {
            QCOMPARE(e.errorDescription(), QStringLiteral("The audio file is damaged."));
        }
    }
};

QTEST_GUILESS_MAIN(TestSpeakerPipeline)
#include "TestSpeakerPipeline.moc"
