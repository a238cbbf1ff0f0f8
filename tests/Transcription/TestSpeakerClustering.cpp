#include "Transcription/SpeakerClustering.h"

#include <QtTest>

#include <cmath>
#include <random>

using namespace velquin;

namespace {

constexpr size_t kDim = 256;

// One stretch of one voice: who spoke it and for how long.
struct Stretch
{
    int speaker; // -1: a stray sound of no voice in the recording
    double seconds;
    bool drifted = false; // the same voice an hour later: a slightly different microphone and mood
};

// Synthetic embeddings: each voice a direction of its own that shares a part with every other
// (voices are alike: about 0.3 cosine between them), each stretch that direction plus noise (about
// 0.88 cosine to it), as an embedding network gives them.
struct Synthetic
{
    std::vector<float> embeddings;
    std::vector<double> seconds;
    std::vector<int> truth;
};

std::vector<double> randomUnit(std::mt19937& rng)
{
    std::normal_distribution<double> g;
    std::vector<double> v(kDim);
    double norm = 0;
    for (double& x : v) {
        x = g(rng);
        norm += x * x;
    }
    for (double& x : v)
        x /= std::sqrt(norm);
    return v;
}

Synthetic synthesize(const std::vector<Stretch>& stretches, unsigned seed)
{
    std::mt19937 rng(seed);
    const std::vector<double> shared = randomUnit(rng);
    std::vector<std::vector<double>> voices, drift;
    for (int s = 0; s < 8; ++s) {
        std::vector<double> own = randomUnit(rng);
        for (size_t k = 0; k < kDim; ++k)
            own[k] = 0.55 * shared[k] + 0.83 * own[k];
        voices.push_back(own);
        drift.push_back(randomUnit(rng));
    }
    std::normal_distribution<double> noise(0.0, 0.5 / std::sqrt(double(kDim)));
    Synthetic out;
    std::vector<int> firstSeen;
    for (const Stretch& s : stretches) {
        const std::vector<double> direction = s.speaker >= 0 ? voices[size_t(s.speaker)] : randomUnit(rng);
        for (size_t k = 0; k < kDim; ++k) {
            double v = direction[k] + noise(rng);
            if (s.drifted)
                v += 0.2 * drift[size_t(s.speaker)][k];
            out.embeddings.push_back(float(v * 3.0)); // networks give no unit length
        }
        out.seconds.push_back(s.seconds);
        // The truth numbered as the clustering numbers: in order of first appearance.
        int label = -1;
        if (s.speaker >= 0) {
            auto it = std::find(firstSeen.begin(), firstSeen.end(), s.speaker);
            if (it == firstSeen.end()) {
                firstSeen.push_back(s.speaker);
                it = firstSeen.end() - 1;
            }
            label = int(it - firstSeen.begin());
        }
        out.truth.push_back(label);
    }
    return out;
}

std::vector<Stretch> turns(std::initializer_list<int> speakers, double seconds)
{
    std::vector<Stretch> out;
    for (int s : speakers)
        out.push_back({ s, seconds });
    return out;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<Stretch>)

class TestSpeakerClustering : public QObject
{
    Q_OBJECT

private slots:
    void findsTheSpeakers_data()
    {
        QTest::addColumn<std::vector<Stretch>>("stretches");
        QTest::addColumn<int>("speakers");
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> length(2.0, 12.0);

        std::vector<Stretch> two;
        for (int i = 0; i < 40; ++i)
            two.push_back({ i % 2, length(rng) });
        QTest::newRow("two voices taking turns") << two << 2;

        std::vector<Stretch> five;
        std::uniform_int_distribution<int> who(0, 4);
        for (int i = 0; i < 120; ++i)
            five.push_back({ i < 5 ? i : who(rng), length(rng) });
        QTest::newRow("five voices") << five << 5;

        // One voice speaks for most of an hour; two others say a few sentences each.
        std::vector<Stretch> dominant;
        for (int i = 0; i < 200; ++i) {
            dominant.push_back({ 0, 5.0 + length(rng) });
            if (i == 50 || i == 52 || i == 150)
                dominant.push_back({ 1, 6.0 });
            if (i == 120 || i == 121)
                dominant.push_back({ 2, 4.0 });
        }
        QTest::newRow("one dominant voice, two rare ones") << dominant << 3;

        // Voices 0 and 1 for ten minutes, 1 and 2 for fifty, then 0 returns, sounding a little
        // different: still speaker 0.
        std::vector<Stretch> returning;
        for (int i = 0; i < 60; ++i)
            returning.push_back({ i % 2, 10.0 });
        for (int i = 0; i < 300; ++i)
            returning.push_back({ 1 + i % 2, 10.0 });
        for (int i = 0; i < 30; ++i)
            returning.push_back({ i % 2 == 0 ? 0 : 2, 10.0, i % 2 == 0 });
        QTest::newRow("a voice back after an hour") << returning << 3;

        QTest::newRow("one voice") << turns({ 0, 0, 0, 0, 0, 0 }, 8.0) << 1;
        QTest::newRow("one short stretch") << turns({ 0 }, 1.0) << 1;
        QTest::newRow("short voices only, all kept") << turns({ 0, 1, 0, 1 }, 0.5) << 2;
        QTest::newRow("nothing") << std::vector<Stretch> {} << 0;
    }

    void findsTheSpeakers()
    {
        QFETCH(std::vector<Stretch>, stretches);
        QFETCH(int, speakers);
        const Synthetic s = synthesize(stretches, 17);
        const SpeakerClusters clusters = clusterSpeakers(s.embeddings, kDim, s.seconds);
        QCOMPARE(clusters.speakerCount(), speakers);
        QCOMPARE(clusters.labels.size(), stretches.size());
        int wrong = 0;
        for (size_t i = 0; i < s.truth.size(); ++i)
            wrong += clusters.labels[i] != s.truth[i];
        QCOMPARE(wrong, 0);
        for (const std::vector<float>& c : clusters.centroids) {
            QCOMPARE(c.size(), kDim);
            double norm = 0;
            for (float v : c)
                norm += double(v) * v;
            QVERIFY(std::abs(norm - 1.0) < 1e-4);
        }
    }

    // A stray sound (a door, a laugh) of its own kind is no speaker: it joins the nearest one. A
    // row that cannot be compared (all zeros, not finite) is left out.
    void straysAndUnusableRows()
    {
        std::vector<Stretch> stretches = turns({ 0, 1, 0, 1, 0, 1, 0, 1 }, 6.0);
        stretches.insert(stretches.begin() + 3, Stretch { -1, 0.6 });
        Synthetic s = synthesize(stretches, 5);
        const size_t zero = s.seconds.size();
        s.embeddings.insert(s.embeddings.end(), kDim, 0.0f);
        s.seconds.push_back(3.0);
        s.embeddings.insert(s.embeddings.end(), kDim, 0.1f);
        s.embeddings.back() = NAN;
        s.seconds.push_back(3.0);

        const SpeakerClusters clusters = clusterSpeakers(s.embeddings, kDim, s.seconds);
        QCOMPARE(clusters.speakerCount(), 2);
        QVERIFY(clusters.labels[3] == 0 || clusters.labels[3] == 1);
        QCOMPARE(clusters.labels[zero], -1);
        QCOMPARE(clusters.labels[zero + 1], -1);
        for (size_t i = 0; i < stretches.size(); ++i)
            if (stretches[i].speaker >= 0)
                QCOMPARE(clusters.labels[i], stretches[i].speaker);
    }

    // The threshold decides how alike two stretches must be to be one voice: at 0 every stretch is
    // a speaker of its own, past 2 (the farthest unit vectors lie) everything is one.
    void thresholdBounds()
    {
        const Synthetic s = synthesize(turns({ 0, 1, 2, 0, 1, 2 }, 6.0), 9);
        SpeakerClusteringSettings settings;
        settings.threshold = 0.0f;
        QCOMPARE(clusterSpeakers(s.embeddings, kDim, s.seconds, settings).speakerCount(), 6);
        settings.threshold = 2.01f;
        QCOMPARE(clusterSpeakers(s.embeddings, kDim, s.seconds, settings).speakerCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSpeakerClustering)
#include "TestSpeakerClustering.moc"
