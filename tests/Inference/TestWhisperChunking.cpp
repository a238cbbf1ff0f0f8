#include "Inference/Models/WhisperChunking.h"

#include <QtTest>

#include <cmath>
#include <random>

using namespace velquin::inference;

namespace {

constexpr int kRate = 16000;

struct Pause
{
    int64_t start;
    int64_t end;
};

// Speech-like audio: noise shaped into 4 Hz syllables over a quiet room, short word gaps inside
// speech (too short to cut at), and real pauses of 0.4-1.0 s every 8-25 s.
std::vector<float> speechWithPauses(double seconds, std::vector<Pause>& pauses, unsigned seed = 11)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<double> gap(8.0, 25.0), pauseLength(0.4, 1.0);
    const int64_t total = int64_t(seconds * kRate);
    std::vector<float> audio(static_cast<size_t>(total));
    for (auto& s : audio)
        s = 3e-4f * noise(rng); // the room
    int64_t at = int64_t(0.5 * kRate);
    while (at < total) {
        const int64_t speechEnd = std::min(total, at + int64_t(gap(rng) * kRate));
        for (int64_t i = at; i < speechEnd; ++i) {
            const double t = double(i - at) / kRate;
            const double syllable = 0.3 + 0.7 * std::pow(std::sin(M_PI * 4.0 * t), 2.0);
            // A 0.1 s gap between words every 1.3 s.
            const bool wordGap = std::fmod(t, 1.3) > 1.2;
            if (!wordGap)
                audio[size_t(i)] += float(0.1 * syllable) * noise(rng);
        }
        const int64_t pauseEnd = std::min(total, speechEnd + int64_t(pauseLength(rng) * kRate));
        if (speechEnd < total)
            pauses.push_back({ speechEnd, pauseEnd });
        at = pauseEnd;
    }
    return audio;
}

void checkCoverage(const std::vector<SpeechWindow>& windows, int64_t total)
{
    QVERIFY(!windows.empty());
    QCOMPARE(windows.front().start, int64_t(0));
    QCOMPARE(windows.back().end, total);
    for (size_t i = 0; i < windows.size(); ++i) {
        QVERIFY(windows[i].end > windows[i].start);
        QVERIFY2(windows[i].end - windows[i].start <= 30 * kRate, qPrintable(QString::number(i)));
        if (i > 0)
            QCOMPARE(windows[i].start, windows[i - 1].end);
    }
}

} // namespace

class TestWhisperChunking : public QObject
{
    Q_OBJECT

private slots:
    void tenMinutesCutOnlyInPauses();
    void speechWithoutPausesStillFitsTheWindow();
    void silenceAndTinyFiles();
    void cutsWhereAnotherDetectorHearsPauses();
};

void TestWhisperChunking::tenMinutesCutOnlyInPauses()
{
    std::vector<Pause> pauses;
    const auto audio = speechWithPauses(600.0, pauses);
    const auto windows = splitAtPauses(audio);
    checkCoverage(windows, int64_t(audio.size()));
    QVERIFY(windows.size() >= 20);
    for (size_t i = 0; i + 1 < windows.size(); ++i) {
        const int64_t cut = windows[i].end;
        const bool inPause = std::any_of(
            pauses.begin(), pauses.end(), [&](const Pause& p) { return cut >= p.start && cut <= p.end; });
        QVERIFY2(
            inPause, qPrintable(QStringLiteral("cut at %1 s is inside speech").arg(double(cut) / kRate)));
        QVERIFY(windows[i].hasSpeech);
    }
    // The word gaps are speech, the pauses are not.
    const auto frames = detectSpeechFrames(audio);
    const auto frameAt = [](double seconds) { return size_t(seconds / 0.02); };
    int quietInPauses = 0;
    for (const Pause& p : pauses)
        quietInPauses += frames[frameAt(double(p.end) / kRate) - 2] ? 0 : 1;
    QCOMPARE(quietInPauses, int(pauses.size()));
}

void TestWhisperChunking::speechWithoutPausesStillFitsTheWindow()
{
    // 75 s of speech without a single pause: cut where it is quietest, never over 30 s.
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> unbroken(static_cast<size_t>(75 * kRate));
    for (size_t i = 0; i < unbroken.size(); ++i) {
        const double t = double(i) / kRate;
        unbroken[i] = float(0.1 * (0.3 + 0.7 * std::pow(std::sin(M_PI * 4.0 * t), 2.0))) * noise(rng);
    }
    const auto windows = splitAtPauses(unbroken);
    checkCoverage(windows, int64_t(unbroken.size()));
    QCOMPARE(windows.size(), size_t(3));
}

void TestWhisperChunking::silenceAndTinyFiles()
{
    const std::vector<float> silent(size_t(45 * kRate), 0.0f);
    const auto windows = splitAtPauses(silent);
    checkCoverage(windows, int64_t(silent.size()));
    for (const auto& w : windows)
        QVERIFY(!w.hasSpeech);

    std::vector<float> tiny(size_t(kRate / 10), 0.0f); // 0.1 s
    for (size_t i = 0; i < tiny.size(); ++i)
        tiny[i] = 0.3f * float(std::sin(double(i) * 0.3));
    const auto one = splitAtPauses(tiny);
    QCOMPARE(one.size(), size_t(1));
    QCOMPARE(one[0].end, int64_t(tiny.size()));

    QVERIFY(splitAtPauses({}).empty());
}

void TestWhisperChunking::cutsWhereAnotherDetectorHearsPauses()
{
    constexpr int64_t frame = 512; // the voice-activity model's 32 ms windows
    SpeechWindowSettings settings;
    settings.frameSeconds = 0.032f;

    // A detector that knows where the pauses are: cuts fall only in them.
    std::vector<Pause> pauses;
    const auto audio = speechWithPauses(600.0, pauses, 5);
    const int64_t total = int64_t(audio.size());
    std::vector<SpeechSpan> spans;
    int64_t at = int64_t(0.5 * kRate);
    for (const Pause& p : pauses) {
        spans.push_back({ at, p.start });
        at = p.end;
    }
    spans.push_back({ at, total });
    const auto windows = splitAtPauses(audio, speechFramesOf(spans, total, frame), settings);
    checkCoverage(windows, total);
    for (size_t i = 0; i + 1 < windows.size(); ++i) {
        const int64_t cut = windows[i].end;
        QVERIFY2(std::any_of(pauses.begin(), pauses.end(),
                     [&](const Pause& p) { return cut >= p.start - frame && cut <= p.end + frame; }),
            qPrintable(QStringLiteral("cut at %1 s is inside speech").arg(double(cut) / kRate)));
    }

    // Loud all along, but the detector hears speech only in the first 10 s and the last 5 s: the
    // stretch it calls quiet is a window of its own that is not decoded.
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> loud(size_t(70 * kRate));
    for (float& s : loud)
        s = noise(rng);
    const std::vector<SpeechSpan> heard { { 0, 10 * kRate }, { 65 * kRate, 70 * kRate } };
    const auto parts = splitAtPauses(loud, speechFramesOf(heard, int64_t(loud.size()), frame), settings);
    checkCoverage(parts, int64_t(loud.size()));
    QVERIFY(parts.front().hasSpeech);
    QVERIFY(parts.back().hasSpeech);
    QVERIFY(std::any_of(parts.begin(), parts.end(), [](const SpeechWindow& w) { return !w.hasSpeech; }));

    // Frames the detector did not reach count as speech.
    const auto unheard = splitAtPauses(loud, std::vector<bool>(), settings);
    checkCoverage(unheard, int64_t(loud.size()));
    QVERIFY(std::all_of(unheard.begin(), unheard.end(), [](const SpeechWindow& w) { return w.hasSpeech; }));

    // A span marks every frame it touches.
    const std::vector<SpeechSpan> touching { { 0, 100 }, { 1000, 1100 } };
    QCOMPARE(
        speechFramesOf(touching, 5 * frame, frame), (std::vector<bool> { true, true, true, false, false }));
}

QTEST_GUILESS_MAIN(TestWhisperChunking)
#include "TestWhisperChunking.moc"
