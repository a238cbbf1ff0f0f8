#include "Transcription/SpeakerTracks.h"

#include <QtTest>

#include <algorithm>
#include <map>
#include <random>
#include <set>

using namespace velquin;

namespace {

constexpr int kChunk = 589; // frames of a 10 s chunk
constexpr int kStep = 297; // frames between chunk starts (about 5 s)

// Who really talks in each frame of the recording: bits of true speakers.
using Truth = std::vector<std::uint8_t>;

void talk(Truth& truth, int speaker, std::int64_t from, std::int64_t to)
{
    for (std::int64_t f = from; f < to && f < std::int64_t(truth.size()); ++f)
        truth[size_t(f)] |= std::uint8_t(1u << speaker);
}

// What a segmentation network would say: chunks at the given starts, each numbering the true
// speakers it hears in an order of its own.
std::vector<SpeakerTrack> follow(const Truth& truth, const std::vector<std::int64_t>& starts, unsigned seed)
{
    std::mt19937 rng(seed);
    SpeakerTracker tracker;
    std::vector<SpeakerTrack> tracks;
    for (std::int64_t start : starts) {
        LocalActivity chunk;
        chunk.firstFrame = start;
        const std::int64_t end = std::min<std::int64_t>(start + kChunk, std::int64_t(truth.size()));
        std::vector<int> order { 0, 1, 2 };
        std::shuffle(order.begin(), order.end(), rng);
        for (std::int64_t f = start; f < end; ++f) {
            std::uint8_t local = 0;
            for (int s = 0; s < 3; ++s)
                if (truth[size_t(f)] >> s & 1)
                    local |= std::uint8_t(1u << order[size_t(s)]);
            chunk.speakers.push_back(local);
        }
        tracker.add(std::move(chunk), tracks);
    }
    tracker.finish(tracks);
    return tracks;
}

std::vector<std::int64_t> everyStep(std::int64_t frames)
{
    std::vector<std::int64_t> starts;
    for (std::int64_t s = 0; s == 0 || s + kChunk - kStep < frames; s += kStep)
        starts.push_back(s);
    return starts;
}

// Each track is one true speaker's (someone talking in all of its frames), and together the
// tracks give each speaker exactly their frames, none twice. Returns the number of tracks per true
// speaker.
std::map<int, int> check(const Truth& truth, const std::vector<SpeakerTrack>& tracks)
{
    std::map<int, int> perSpeaker;
    std::map<int, std::set<std::int64_t>> covered;
    for (const SpeakerTrack& track : tracks) {
        std::set<int> owners { 0, 1, 2 };
        for (const auto& run : track.runs)
            for (std::int64_t f = run.from; f < run.to; ++f)
                for (int s = 0; s < 3; ++s)
                    if (!(truth[size_t(f)] >> s & 1))
                        owners.erase(s);
        if (owners.empty()) {
            QTest::qFail("a track mixes speakers", __FILE__, __LINE__);
            return {};
        }
        // A voice heard over another is active wherever its track is, and so is the other: the
        // track is the one of the two who talks less (the coverage check below catches a wrong pick).
        const int owner = *std::min_element(owners.begin(), owners.end(), [&](int a, int b) {
            return std::count_if(truth.begin(), truth.end(), [a](std::uint8_t t) { return t >> a & 1; })
                < std::count_if(
                    truth.begin(), truth.end(), [b](std::uint8_t t) { return t >> b & 1; });
        });
        ++perSpeaker[owner];
        for (const auto& run : track.runs)
            for (std::int64_t f = run.from; f < run.to; ++f)
                if (!covered[owner].insert(f).second)
                    QTest::qFail("a frame counted twice", __FILE__, __LINE__);
    }
    for (int s = 0; s < 3; ++s) {
        std::int64_t frames = 0;
        for (std::uint8_t bits : truth)
            frames += bits >> s & 1;
        if (std::int64_t(covered[s].size()) != frames)
            QTest::qFail(qPrintable(QStringLiteral("speaker %1: %2 of %3 frames in tracks")
                                        .arg(s)
                                        .arg(covered[s].size())
                                        .arg(frames)),
                __FILE__, __LINE__);
    }
    return perSpeaker;
}

} // namespace

class TestSpeakerTracks : public QObject
{
    Q_OBJECT

private slots:
    void followsVoicesAcrossChunks()
    {
        // Two voices taking turns every 200 frames (3.4 s) over a minute: each is one track
        // however the chunks number them.
        Truth turns(3600, 0);
        for (int i = 0; i * 200 < 3600; ++i)
            talk(turns, i % 2, i * 200, i * 200 + 200);
        QCOMPARE(
            check(turns, follow(turns, everyStep(3600), 1)), (std::map<int, int> { { 0, 1 }, { 1, 1 } }));

        // Someone talking over the other for a while stays a voice of their own.
        Truth overlap(3000, 0);
        talk(overlap, 0, 0, 3000);
        talk(overlap, 1, 500, 800);
        talk(overlap, 2, 1800, 2600);
        QCOMPARE(check(overlap, follow(overlap, everyStep(3000), 2)),
            (std::map<int, int> { { 0, 1 }, { 1, 1 }, { 2, 1 } }));
    }

    void silenceEndsATrack()
    {
        // A voice, half a minute of silence, the same voice: two tracks (telling that they are one
        // voice is the clustering's work).
        Truth pause(4000, 0);
        talk(pause, 0, 0, 1000);
        talk(pause, 0, 2600, 4000);
        QCOMPARE(check(pause, follow(pause, everyStep(4000), 3)), (std::map<int, int> { { 0, 2 } }));

        // Chunks that do not overlap (silence skipped unread): nothing is tied across the gap,
        // nothing is lost.
        Truth apart(2000, 0);
        talk(apart, 0, 0, 589);
        talk(apart, 1, 100, 300);
        talk(apart, 0, 1200, 1789);
        QCOMPARE(check(apart, follow(apart, { 0, 1200 }, 4)), (std::map<int, int> { { 0, 2 }, { 1, 1 } }));
    }

    void shortAndEmpty()
    {
        Truth one(300, 0);
        talk(one, 2, 10, 250);
        QCOMPARE(check(one, follow(one, { 0 }, 5)), (std::map<int, int> { { 2, 1 } }));
        Truth quiet(1500, 0);
        QVERIFY(follow(quiet, everyStep(1500), 6).empty());
        SpeakerTracker tracker;
        std::vector<SpeakerTrack> none;
        tracker.finish(none);
        QVERIFY(none.empty());
    }
};

QTEST_GUILESS_MAIN(TestSpeakerTracks)
#include "TestSpeakerTracks.moc"
