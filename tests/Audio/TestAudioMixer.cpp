#include "Audio/AudioMixer.h"

#include "AudioTestSupport.h"
#include "LogCapture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

using namespace velquin;
using test::FakeSource;
using namespace std::chrono_literals;

namespace {

class CollectingConsumer : public AudioStreamConsumer
{
public:
    void consume(const float* samples, int count) override
    {
        std::lock_guard lock(mutex);
        received.insert(received.end(), samples, samples + count);
    }
    size_t size()
    {
        std::lock_guard lock(mutex);
        return received.size();
    }
    std::mutex mutex;
    std::vector<float> received;
};

// A clock the test moves by hand.
struct ManualClock
{
    std::chrono::nanoseconds now { 1'000'000'000 };
    AudioMixer::Clock function()
    {
        return [this] { return now; };
    }
};

std::shared_ptr<FakeSource> source(const char* name)
{
    return std::make_shared<FakeSource>(QString::fromLatin1(name));
}

void writeAll(AudioSource& source, const std::vector<float>& samples)
{
    source.ringBuffer().write(samples.data(), static_cast<int>(samples.size()));
}

// Never zero, so padding is told apart from audio.
float streamValue(std::int64_t i)
{
    return static_cast<float>(i % 1000 + 1) / 2000.0f;
}

// Feeds the two streams tick by tick through an echo-cancelling mixer of a system and a
// microphone source, and returns the mix.
std::vector<float> mixSystemAndMic(const std::vector<float>& systemSamples,
    const std::vector<float>& micSamples, std::shared_ptr<AudioMixer>* keep = nullptr)
{
    ManualClock clock;
    auto system = source("system");
    auto mic = source("mic");
    auto mixer = std::make_shared<AudioMixer>(std::vector<std::shared_ptr<AudioSource>> { system, mic }, 320,
        clock.function(), AudioMixer::Driver::Manual);
    if (keep)
        *keep = mixer;
    if (!mixer->isEchoCancellationEngaged())
        return {};
    auto consumer = std::make_shared<CollectingConsumer>();
    mixer->addConsumer(consumer);
    mixer->start();
    for (size_t i = 0; i + 320 <= systemSamples.size(); i += 320) {
        system->ringBuffer().write(systemSamples.data() + i, 320);
        mic->ringBuffer().write(micSamples.data() + i, 320);
        mixer->runDueTicks();
        clock.now += 20ms;
    }
    mixer->stop();
    return consumer->received;
}

} // namespace

class TestAudioMixer : public QObject
{
    Q_OBJECT

private slots:
    void tickOnEmptyRingsIsSilenceAndCounts();
    void sumIsClipped_data();
    void sumIsClipped();
    void echoCancellationNeedsSystemMicAndWholeBlocks_data();
    void echoCancellationNeedsSystemMicAndWholeBlocks();
    void lateAndCoalescedWakeUpsLoseNothingOverALongMeeting();
    void stopDeliversEverythingTheRingsHold();
    void aStallIsCaughtUpOnlyAsFarAsTheRingsReach();
    void startAndStopAreIdempotent();
    void releasedConsumerIsSkipped();
    void consumerAddedWhileTheMixerDeliversIsSafe();
    void threadDriverTicksByItself();
    void mixRemovesTheSystemEchoFromTheMicrophone();
    void nonFiniteSamplesBecomeSilenceAndAreCounted();
};

void TestAudioMixer::tickOnEmptyRingsIsSilenceAndCounts()
{
    ManualClock clock;
    AudioMixer mixer({ source("system") }, 320, clock.function(), AudioMixer::Driver::Manual);
    auto consumer = std::make_shared<CollectingConsumer>();
    mixer.addConsumer(consumer);
    mixer.start();
    QCOMPARE(mixer.runDueTicks(), 1);
    QCOMPARE(consumer->received, std::vector<float>(320, 0.0f));
    QCOMPARE(mixer.totalFramesPushed(), std::int64_t(320));
    mixer.stop();
}

void TestAudioMixer::sumIsClipped_data()
{
    QTest::addColumn<float>("a");
    QTest::addColumn<float>("b");
    QTest::addColumn<float>("mixed");
    QTest::newRow("above one") << 0.7f << 0.6f << 1.0f;
    QTest::newRow("below minus one") << -0.8f << -0.5f << -1.0f;
    QTest::newRow("in range") << 0.25f << -0.5f << -0.25f;
}

void TestAudioMixer::sumIsClipped()
{
    QFETCH(float, a);
    QFETCH(float, b);
    QFETCH(float, mixed);
    ManualClock clock;
    auto first = source("first");
    auto second = source("second");
    AudioMixer mixer({ first, second }, 320, clock.function(), AudioMixer::Driver::Manual);
    auto consumer = std::make_shared<CollectingConsumer>();
    mixer.addConsumer(consumer);
    writeAll(*first, std::vector<float>(320, a));
    writeAll(*second, std::vector<float>(320, b));
    mixer.start();
    mixer.runDueTicks();
    QCOMPARE(consumer->received, std::vector<float>(320, mixed));
    mixer.stop();
}

void TestAudioMixer::echoCancellationNeedsSystemMicAndWholeBlocks_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("tickFrames");
    QTest::addColumn<bool>("engaged");
    QTest::newRow("system and mic") << QStringList { "system", "mic" } << 320 << true;
    QTest::newRow("mic first") << QStringList { "mic", "system" } << 320 << true;
    QTest::newRow("system only") << QStringList { "system" } << 320 << false;
    QTest::newRow("tick not whole blocks") << QStringList { "system", "mic" } << 100 << false;
    QTest::newRow("names are case-sensitive") << QStringList { "System", "mic" } << 320 << false;
}

void TestAudioMixer::echoCancellationNeedsSystemMicAndWholeBlocks()
{
    QFETCH(QStringList, names);
    QFETCH(int, tickFrames);
    QFETCH(bool, engaged);
    test::LogCapture log;
    std::vector<std::shared_ptr<AudioSource>> sources;
    for (const QString& name : names)
        sources.push_back(std::make_shared<FakeSource>(name));
    AudioMixer mixer(sources, tickFrames, {}, AudioMixer::Driver::Manual);
    QCOMPARE(mixer.isEchoCancellationEngaged(), engaged);
    QCOMPARE(log.contains(QStringLiteral("Echo cancellation engaged (system→mic, AEC3, 2 sub-blocks/tick)")),
        engaged);
}

void TestAudioMixer::lateAndCoalescedWakeUpsLoseNothingOverALongMeeting()
{
    // Ten minutes of audio, 20 ms at a time, while the mixer wakes at irregular moments, sometimes
    // 300 ms late. Every sample must come out, in order, and none may be dropped.
    ManualClock clock;
    auto system = source("system");
    AudioMixer mixer({ system }, 320, clock.function(), AudioMixer::Driver::Manual);
    auto consumer = std::make_shared<CollectingConsumer>();
    mixer.addConsumer(consumer);
    mixer.start();

    const std::chrono::nanoseconds start = clock.now;
    const std::chrono::milliseconds wakeGaps[] = { 20ms, 55ms, 5ms, 300ms, 41ms, 20ms, 130ms };
    std::int64_t produced = 0;
    std::chrono::nanoseconds nextWake = start;
    size_t gap = 0;
    std::vector<float> block(320);
    for (std::chrono::nanoseconds t = start; t < start + 600s; t += 5ms) {
        clock.now = t;
        if ((t - start) % 20ms == 0ns) {
            for (int i = 0; i < 320; ++i)
                block[static_cast<size_t>(i)] = streamValue(produced + i);
            writeAll(*system, block);
            produced += 320;
        }
        if (t >= nextWake) {
            mixer.runDueTicks();
            nextWake = t + wakeGaps[gap++ % std::size(wakeGaps)];
        }
    }
    mixer.stop();

    QCOMPARE(system->ringBuffer().dropped(), quint64(0));
    std::vector<float> audio;
    for (float v : consumer->received) {
        if (v != 0.0f)
            audio.push_back(v);
    }
    QCOMPARE(static_cast<std::int64_t>(audio.size()), produced);
    for (std::int64_t i = 0; i < produced; ++i) {
        if (audio[static_cast<size_t>(i)] != streamValue(i))
            QFAIL(qPrintable(QStringLiteral("sample %1 differs").arg(i)));
    }
}

void TestAudioMixer::stopDeliversEverythingTheRingsHold()
{
    ManualClock clock;
    auto system = source("system");
    auto mic = source("other");
    AudioMixer mixer({ system, mic }, 320, clock.function(), AudioMixer::Driver::Manual);
    auto consumer = std::make_shared<CollectingConsumer>();
    mixer.addConsumer(consumer);
    mixer.start();
    std::vector<float> audio(5000);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = streamValue(static_cast<std::int64_t>(i));
    writeAll(*system, audio); // 15.6 ticks' worth, far more than the 8 ticks a fixed drain allows
    writeAll(*mic, std::vector<float>(700, 0.0f));
    mixer.stop();

    QCOMPARE(consumer->received.size(), size_t(16 * 320));
    QVERIFY(std::equal(audio.begin(), audio.end(), consumer->received.begin()));
    QCOMPARE(system->ringBuffer().available(), 0);
    QCOMPARE(mixer.totalFramesPushed(), std::int64_t(16 * 320));
}

void TestAudioMixer::aStallIsCaughtUpOnlyAsFarAsTheRingsReach()
{
    ManualClock clock;
    test::LogCapture log;
    AudioMixer mixer({ source("system") }, 320, clock.function(), AudioMixer::Driver::Manual);
    mixer.start();
    QCOMPARE(mixer.runDueTicks(), 1);
    clock.now += 60s;
    // 32768 samples of ring are 102.4 ticks: older ticks could only be silence.
    QCOMPARE(mixer.runDueTicks(), 103);
    QVERIFY(log.contains(QStringLiteral("Mixer was stalled")));
    clock.now += 20ms;
    QCOMPARE(mixer.runDueTicks(), 1);
    mixer.stop();
}

void TestAudioMixer::startAndStopAreIdempotent()
{
    test::LogCapture log;
    AudioMixer mixer({ source("system") }, 320);
    mixer.start();
    mixer.start();
    mixer.stop();
    mixer.stop();
    QCOMPARE(
        log.messages().filter(QStringLiteral("Mixer started: tick=320 frames @ 16000 Hz, sources=1")).size(),
        1);
    QCOMPARE(log.messages().filter(QStringLiteral("Mixer stopped: totalFrames=")).size(), 1);
}

void TestAudioMixer::releasedConsumerIsSkipped()
{
    ManualClock clock;
    AudioMixer mixer({ source("system") }, 320, clock.function(), AudioMixer::Driver::Manual);
    auto kept = std::make_shared<CollectingConsumer>();
    auto released = std::make_shared<CollectingConsumer>();
    std::weak_ptr<CollectingConsumer> watch = released;
    mixer.addConsumer(released);
    mixer.addConsumer(kept);
    mixer.start();
    mixer.runDueTicks();
    QCOMPARE(released->received.size(), size_t(320));
    released.reset();
    QVERIFY(watch.expired());
    clock.now += 40ms;
    QCOMPARE(mixer.runDueTicks(), 2);
    QCOMPARE(kept->received.size(), size_t(3 * 320));
    mixer.addConsumer(std::make_shared<CollectingConsumer>()); // prunes the dead entry on the way
    mixer.stop();
}

void TestAudioMixer::consumerAddedWhileTheMixerDeliversIsSafe()
{
    // Consumers are called outside the consumer lock, so one may be added meanwhile: here from
    // inside a delivery, the moment the tick is walking its list of consumers.
    class AddingConsumer : public CollectingConsumer
    {
    public:
        void consume(const float* samples, int count) override
        {
            CollectingConsumer::consume(samples, count);
            for (int i = 0; i < 8; ++i) {
                extra.push_back(std::make_shared<CollectingConsumer>());
                mixer->addConsumer(extra.back());
            }
        }
        AudioMixer* mixer = nullptr;
        std::vector<std::shared_ptr<CollectingConsumer>> extra;
    };

    ManualClock clock;
    AudioMixer mixer({ source("system") }, 320, clock.function(), AudioMixer::Driver::Manual);
    auto adding = std::make_shared<AddingConsumer>();
    adding->mixer = &mixer;
    auto last = std::make_shared<CollectingConsumer>();
    mixer.addConsumer(adding);
    mixer.addConsumer(last);
    mixer.start();
    QCOMPARE(mixer.runDueTicks(), 1);
    QCOMPARE(last->received.size(), size_t(320)); // the consumer after it still got its block
    clock.now += 20ms;
    QCOMPARE(mixer.runDueTicks(), 1);
    for (const auto& added : adding->extra)
        QVERIFY(added->received.size() <= 320);
    QCOMPARE(adding->extra.front()->received.size(), size_t(320));
    mixer.stop();
}

void TestAudioMixer::threadDriverTicksByItself()
{
    auto system = source("system");
    AudioMixer mixer({ system }, 320);
    auto consumer = std::make_shared<CollectingConsumer>();
    mixer.addConsumer(consumer);
    mixer.start();
    QTRY_VERIFY_WITH_TIMEOUT(consumer->size() >= 3 * 320, 5000);
    mixer.stop();
    QCOMPARE(static_cast<std::int64_t>(consumer->size()), mixer.totalFramesPushed());
}

void TestAudioMixer::mixRemovesTheSystemEchoFromTheMicrophone()
{
    QTemporaryDir dir;
    const std::vector<float> speech = test::speech(dir.path(), QStringLiteral("far"), QStringLiteral("en-us"),
        QStringLiteral("Let us look at the schedule for the next sprint."));
    const size_t length = 16000 * 6;
    const std::vector<float> far = test::loopTo(speech, length);
    const std::vector<float> echo = test::convolve(far, test::roomImpulseResponse(80));

    const std::vector<float> mix = mixSystemAndMic(far, echo);
    QCOMPARE(mix.size(), length);

    // What the microphone adds to the system audio in the mix, over the last two seconds.
    const size_t from = length - 16000 * 2;
    double residual = 0;
    for (size_t i = from; i < length; ++i) {
        const double d = mix[i] - far[i];
        residual += d * d;
    }
    const double erle
        = 10 * std::log10(test::energy(echo.data() + from, length - from) / std::max(residual, 1e-12));
    qInfo("Echo suppressed in the mix by %.1f dB", erle);
    QVERIFY2(erle > 20, qPrintable(QString::number(erle)));
}

void TestAudioMixer::nonFiniteSamplesBecomeSilenceAndAreCounted()
{
    // A source that hands over NaN or infinity once must cost that moment only: not the echo
    // canceller's state, and so not the rest of the meeting.
    const size_t length = 16000 * 2;
    std::vector<float> micSamples = test::sine(330, 2.0, 0.3f);
    std::vector<float> systemSamples = test::sine(880, 2.0, 0.3f);
    micSamples[1000] = std::numeric_limits<float>::quiet_NaN();
    micSamples[1001] = std::numeric_limits<float>::infinity();
    systemSamples[1002] = -std::numeric_limits<float>::infinity();
    systemSamples[5000] = std::numeric_limits<float>::quiet_NaN();

    test::LogCapture log;
    std::shared_ptr<AudioMixer> mixer;
    const std::vector<float> mix = mixSystemAndMic(systemSamples, micSamples, &mixer);
    QCOMPARE(mix.size(), length);
    QCOMPARE(mixer->nonFiniteSamples(), std::uint64_t(4));
    QVERIFY(log.contains(QStringLiteral("Mixed 4 NaN or infinite source samples as silence")));
    QVERIFY(std::all_of(mix.begin(), mix.end(), [](float x) { return std::isfinite(x); }));
    // Both sources are still heard in the second after the bad samples.
    const double tail = test::energy(mix.data() + 16000, 16000) / 16000;
    QVERIFY2(tail > 0.01, qPrintable(QString::number(tail)));
}

QTEST_GUILESS_MAIN(TestAudioMixer)
#include "TestAudioMixer.moc"
