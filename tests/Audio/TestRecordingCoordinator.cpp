#include "Audio/CafAudioReader.h"
#include "Audio/OpusEncoder.h"
#include "Audio/PipelineRecordingCoordinator.h"
#include "Audio/RecordingCoordinator.h"
#include "Audio/RecordingFileManager.h"
#include "FakeLiveAudioSource.h"
#include "SoundTestSupport.h"
#include "TestEnvironment.h"

#include <QFile>
#include <QPromise>
#include <QSemaphore>
#include <QtTest>

#include <cmath>

using namespace velquin;

namespace {

// A running pipeline whose stop finishes when the test says so.
class HeldPipeline : public AudioRecordingCoordinatorType
{
public:
    QPromise<void> release;
    float microphoneLevel() const override { return 0; }
    float systemLevel() const override { return 0; }
    QString systemAudioProblem() const override { return {}; }
    QString microphoneProblem() const override { return {}; }
    std::uint64_t droppedSamples() const override { return 0; }
    QCoro::Task<void> start() override { co_return; }
    QCoro::Task<StoppedRecording> stop() override
    {
        auto future = release.future();
        co_await future;
        co_return StoppedRecording { QUrl::fromLocalFile("/held.caf"), {}, std::nullopt };
    }
};

class FakeSessionManager : public RecordingSessionManaging
{
public:
    std::shared_ptr<HeldPipeline> next = std::make_shared<HeldPipeline>();
    QPromise<void>* gate = nullptr; // when set, the start waits for it
    QCoro::Task<std::shared_ptr<AudioRecordingCoordinatorType>> startSession(RecordingConfiguration) override
    {
        if (gate) {
            auto future = gate->future();
            co_await future;
        }
        std::shared_ptr<AudioRecordingCoordinatorType> pipeline = next;
        next = std::make_shared<HeldPipeline>();
        co_return pipeline;
    }
};

RecordingConfiguration configuration(const QString& id)
{
    RecordingConfiguration c;
    c.id = id;
    c.baseURL = QUrl::fromLocalFile(RecordingFileManager::recordingsDirectory() + "/" + id + "_1");
    return c;
}

} // namespace

// The capture pipeline and the recording coordinator over sources without devices: the order of
// start and stop, how a stop reports a recording it could not finish, the coordinator's states,
// and the shared conversion and rebuild rules of the sources.
class TestRecordingCoordinator : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnvironment> m_env;
    QString m_folder;

    std::unique_ptr<PipelineRecordingCoordinator> pipeline(const QString& name,
        std::shared_ptr<test::FakeLiveAudioSource> system, std::shared_ptr<test::FakeLiveAudioSource> mic,
        PipelineRecordingCoordinator::Transcoder transcoder = {})
    {
        const QString base = m_folder + "/" + name;
        return std::make_unique<PipelineRecordingCoordinator>(
            base + ".caf", base + ".partial.caf", std::move(system), std::move(mic), std::move(transcoder));
    }

private slots:
    void init()
    {
        m_env = std::make_unique<test::TestEnvironment>();
        RecordingFileManager().ensureRecordingsDirectory();
        m_folder = RecordingFileManager::recordingsDirectory();
    }
    void cleanup() { m_env.reset(); }

    void stopTranscodesAndReportsTheOutcome_data()
    {
        QTest::addColumn<bool>("transcodeFails");
        QTest::newRow("finished") << false;
        QTest::newRow("transcoding failed") << true;
    }
    void stopTranscodesAndReportsTheOutcome()
    {
        QFETCH(bool, transcodeFails);
        auto system = std::make_shared<test::FakeLiveAudioSource>("system", 48000, 2);
        auto p = pipeline(
            "rec_1", system, nullptr, [&](const QString& in, const QString& out, int rate) -> std::int64_t {
                if (transcodeFails)
                    throw OpusEncoder::EncoderError::writeFailed("disk full");
                return OpusEncoder::encodeFile(in, out, rate);
            });
        // A final file of an earlier attempt with the same name.
        QFile stale(p->finalPath());
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("stale");
        stale.close();

        test::await(p->start());
        QVERIFY(system->isActive());
        QCOMPARE(p->microphoneLevel(), 0.0f);
        // Half a second of a 440 Hz tone at 48 kHz stereo.
        std::vector<float> frames(48000 / 2 * 2);
        for (std::size_t i = 0; i < frames.size() / 2; ++i)
            frames[2 * i] = frames[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 440 * double(i) / 48000);
        system->feed(frames.data(), frames.size() / 2);
        QTRY_VERIFY(p->framesWritten() > 0);
        QCOMPARE(system->audioLevel() > 0.45f, true);

        const StoppedRecording stopped = test::await(p->stop());
        QVERIFY(!p->isRunning());
        QVERIFY(!system->isActive());
        QCOMPARE(stopped.recordingURL.toLocalFile(), p->finalPath());
        if (transcodeFails) {
            QVERIFY(!stopped.succeeded());
            QVERIFY(stopped.error->contains("disk full"));
            QVERIFY(stopped.error->contains("recovered"));
            // The stale file is gone and the partial file waits for the recovery.
            QVERIFY(!QFile::exists(p->finalPath()));
            QVERIFY(QFile::exists(p->partialPath()));
            QCOMPARE(PipelineRecordingCoordinator::recoverPartialRecordingsNow(m_folder).size(), 1);
            QVERIFY(QFile::exists(p->finalPath()));
        } else {
            QVERIFY2(stopped.succeeded(), qPrintable(stopped.error.value_or("")));
            QVERIFY(!QFile::exists(p->partialPath()));
            const std::vector<float> audio = CafAudioReader(p->finalPath()).readAll();
            QCOMPARE(static_cast<std::int64_t>(audio.size()), p->framesWritten());
            QVERIFY(test::toneAmplitude(audio.data() + 2000, 4000, 440) > 0.4);
        }
    }

    void failedStartStopsWhatStartedAndLeavesNoFile()
    {
        auto system = std::make_shared<test::FakeLiveAudioSource>("system");
        auto mic = std::make_shared<test::FakeLiveAudioSource>("mic");
        mic->startError = AudioCaptureError::microphonePermissionDenied();
        auto p = pipeline("denied_1", system, mic);
        const QString partial = p->partialPath();
        try {
            test::await(p->start());
            QFAIL("started without the microphone");
        } catch (const AudioCaptureError& error) {
            QCOMPARE(error.errorDescription(), "Microphone permission denied");
        }
        QVERIFY(!p->isRunning());
        QVERIFY(!system->isActive());
        const StoppedRecording notRunning = p->stopNow();
        QVERIFY(!notRunning.succeeded());
        p.reset();
        QVERIFY(!QFile::exists(partial));
    }

    void coordinatorStates()
    {
        auto sessions = std::make_shared<FakeSessionManager>();
        RecordingCoordinator coordinator(sessions, std::make_shared<RecordingFileManager>());
        QVERIFY(!test::await(coordinator.stopRecording()));
        QCOMPARE(coordinator.state().kind, RecordingState::Kind::idle);

        // A start under way refuses another.
        QPromise<void> gate;
        gate.start();
        sessions->gate = &gate;
        auto first = coordinator.startRecording(configuration("a"));
        QCOMPARE(coordinator.state().kind, RecordingState::Kind::starting);
        QVERIFY(coordinator.state().isRecording());
        QVERIFY_THROWS_EXCEPTION(
            AudioCaptureError, test::await(coordinator.startRecording(configuration("b"))));
        gate.finish();
        const RecordedFiles files = test::await(std::move(first));
        sessions->gate = nullptr;
        QVERIFY(files.recordingURL.toLocalFile().endsWith("a_1.caf"));
        QVERIFY(!files.hasMicrophoneAudio);
        QCOMPARE(coordinator.state().kind, RecordingState::Kind::recording);
        QCOMPARE(coordinator.currentRecordingURL(), configuration("a").baseURL);

        // A start while the previous recording is still stopping runs on; the earlier stop's end
        // leaves its state alone.
        auto held = std::static_pointer_cast<HeldPipeline>(coordinator.state().pipeline);
        held->release.start();
        auto stopping = coordinator.stopRecording();
        QCOMPARE(coordinator.state().kind, RecordingState::Kind::stopping);
        test::await(coordinator.startRecording(configuration("c")));
        held->release.finish();
        const std::optional<StoppedRecording> stopped = test::await(std::move(stopping));
        QVERIFY(stopped && stopped->succeeded());
        QCOMPARE(coordinator.state().kind, RecordingState::Kind::recording);
        QCOMPARE(coordinator.currentRecordingURL(), configuration("c").baseURL);
        auto second = std::static_pointer_cast<HeldPipeline>(coordinator.state().pipeline);
        second->release.start();
        second->release.finish();
        QVERIFY(test::await(coordinator.stopRecording()));
        QCOMPARE(coordinator.state().kind, RecordingState::Kind::idle);
    }

    // The state is read on one thread while starts and stops change it on another.
    void stateReadsRaceWithChanges()
    {
        auto sessions = std::make_shared<FakeSessionManager>();
        RecordingCoordinator coordinator(sessions, std::make_shared<RecordingFileManager>());
        std::atomic<bool> done { false };
        std::thread reader([&] {
            while (!done)
                (void)coordinator.state().isRecording();
        });
        for (int i = 0; i < 200; ++i) {
            test::await(coordinator.startRecording(configuration(QString::number(i))));
            auto held = std::static_pointer_cast<HeldPipeline>(coordinator.state().pipeline);
            held->release.start();
            held->release.finish();
            test::await(coordinator.stopRecording());
        }
        done = true;
        reader.join();
        QCOMPARE(coordinator.state().kind, RecordingState::Kind::idle);
    }

    // A coordinator released mid-recording still finishes the file, through the real session
    // manager and pipeline over fake sources.
    void releaseDuringRecordingFinishesTheFile()
    {
        RecordingSessionManager::SourceFactory factory;
        std::weak_ptr<test::FakeLiveAudioSource> system;
        factory.system = [&] {
            auto source = std::make_shared<test::FakeLiveAudioSource>("system");
            system = source;
            return source;
        };
        factory.microphone = [] { return std::make_shared<test::FakeLiveAudioSource>("mic"); };
        auto files = std::make_shared<RecordingFileManager>();
        auto coordinator = std::make_unique<RecordingCoordinator>(
            std::make_shared<RecordingSessionManager>(factory), files);
        RecordingConfiguration c = configuration("released");
        c.enableMicrophone = true;
        const RecordedFiles recorded = test::await(coordinator->startRecording(c));
        QVERIFY(recorded.hasMicrophoneAudio);
        std::vector<float> tone(16000);
        for (int i = 0; i < 16000; ++i)
            tone[i] = 0.3f * std::sin(2 * M_PI * 440 * i / 16000.0);
        system.lock()->feed(tone.data(), tone.size());
        QTRY_VERIFY(QFileInfo(c.baseURL.toLocalFile() + ".partial.caf").size() > 0);
        QTest::qWait(200);
        coordinator.reset();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recorded.recordingURL.toLocalFile()), 10000);
        QTRY_VERIFY(!QFile::exists(c.baseURL.toLocalFile() + ".partial.caf"));
        QTRY_VERIFY(system.expired()); // the pipeline and its sources are gone afterwards
        const std::vector<float> audio = CafAudioReader(recorded.recordingURL.toLocalFile()).readAll();
        QVERIFY(audio.size() >= 16000);
    }

    void conversionToSixteenKilohertzMono()
    {
        test::FakeLiveAudioSource source("system", 48000, 2);
        test::await(source.start());
        // One second of 1 kHz in the left channel and silence in the right, in odd-sized pieces.
        std::vector<float> frames(48000 * 2);
        for (int i = 0; i < 48000; ++i)
            frames[2 * i] = 0.8f * std::sin(2 * M_PI * 1000 * i / 48000.0);
        frames[100] = std::nanf("");
        for (std::size_t at = 0; at < 48000;) {
            const std::size_t n = std::min<std::size_t>(48000 - at, 977);
            source.feed(frames.data() + 2 * at, n);
            at += n;
        }
        source.feed(nullptr, 4800); // a hole: 100 ms of silence
        std::vector<float> out(source.ringBuffer().available());
        source.ringBuffer().read(out.data(), static_cast<int>(out.size()));
        // 1.1 s at 16 kHz, less what the resampler still holds (its delay is about 30 ms).
        QVERIFY2(out.size() > 17000 && out.size() <= 17600, qPrintable(QString::number(out.size())));
        QVERIFY(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
        QVERIFY(std::abs(test::toneAmplitude(out.data() + 2000, 8000, 1000) - 0.4) < 0.02);
        QCOMPARE(source.counters().holeFrames, 4800u);
        // The level shows the latest audio (at most every 66 ms) and fades when nothing comes.
        QTest::qWait(100);
        source.feed(frames.data(), 4800);
        QVERIFY(source.audioLevel() > 0.35f); // the peak of 0.8 in one of two channels
        QTest::qWait(600);
        QCOMPARE(source.audioLevel(), 0.0f);
        test::await(source.stop());
        QCOMPARE(source.ringBuffer().available(), 0);
    }

    // However slow the device, every frame it hands over reaches the ring, also when one delivery
    // converts into more than the resampler can give back at once.
    void noInputIsDroppedAtAnyRate_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("4 kHz") << 4000 << 1;
        QTest::newRow("5512 Hz stereo") << 5512 << 2;
        QTest::newRow("8 kHz") << 8000 << 1;
        QTest::newRow("22.05 kHz") << 22050 << 2;
        QTest::newRow("96 kHz") << 96000 << 1;
    }

    void noInputIsDroppedAtAnyRate()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        test::FakeLiveAudioSource source("mic", std::uint32_t(rate), channels);
        test::await(source.start());
        // Two seconds of 300 Hz at 0.5 and one of silence (which pushes the tone through the
        // resampler's delay), in deliveries of 4096 frames and one odd piece.
        const std::size_t frames = std::size_t(3 * rate);
        std::vector<float> interleaved(frames * std::size_t(channels));
        for (std::size_t i = 0; i < std::size_t(2 * rate); ++i)
            for (int c = 0; c < channels; ++c)
                interleaved[i * std::size_t(channels) + std::size_t(c)]
                    = 0.5f * float(std::sin(2 * M_PI * 300 * double(i) / rate));
        std::vector<float> out;
        for (std::size_t at = 0; at < frames;) {
            const std::size_t n = std::min<std::size_t>(frames - at, 4096);
            source.feed(interleaved.data() + at * std::size_t(channels), n);
            at += n;
            const std::size_t had = out.size();
            out.resize(had + std::size_t(source.ringBuffer().available()));
            source.ringBuffer().read(out.data() + had, static_cast<int>(out.size() - had));
        }
        QCOMPARE(source.counters().framesWritten, std::uint64_t(out.size()));
        // Three seconds at 16 kHz, less what the resampler still holds (its delay grows as the
        // rate falls: about 140 ms at 4 kHz).
        QVERIFY2(out.size() > 48000 - 4800 && out.size() <= 48000, qPrintable(QString::number(out.size())));
        QVERIFY(std::abs(test::toneAmplitude(out.data() + 4000, 16000, 300) - 0.5) < 0.02);
        test::await(source.stop());
    }

    void rebuildsFoldAndRetryUntilTheyWork()
    {
        test::FakeLiveAudioSource source("mic");
        source.deviceEvent("ignored while stopped");
        QTest::qWait(250);
        QCOMPARE(source.rebuildCalls.load(), 0);

        test::await(source.start());
        // Two events within one delay fold into one rebuild. Both reach the control queue while it
        // is held, so they are that close together however busy the machine is.
        QSemaphore gate;
        source.control().async([&gate] { gate.acquire(); });
        QElapsedTimer timer;
        timer.start();
        source.deviceEvent("first");
        source.deviceEvent("second");
        gate.release();
        QTRY_COMPARE(source.rebuildCalls.load(), 1);
        QVERIFY(timer.elapsed() >= 140);
        QTest::qWait(300);
        QCOMPARE(source.rebuildCalls.load(), 1);
        QCOMPARE(source.counters().rebuilds, 1u);

        // A rebuild that fails is retried with a growing delay until it works; meanwhile the
        // problem shows, and it goes away once a rebuild works.
        source.failRebuilds = 1000;
        source.deviceEvent("third");
        QTRY_VERIFY(source.problem().contains("device gone"));
        QTRY_VERIFY_WITH_TIMEOUT(source.counters().failedRebuilds >= 2, 10000);
        source.failRebuilds = 0;
        QTRY_VERIFY_WITH_TIMEOUT(source.problem().isEmpty(), 10000);
        QCOMPARE(source.counters().rebuilds, 2u);
        const int calls = source.rebuildCalls.load();
        QCOMPARE(std::uint64_t(calls), 2 + source.counters().failedRebuilds);
        QTest::qWait(300);
        QCOMPARE(source.rebuildCalls.load(), calls); // nothing more once it works
    }
};

QTEST_GUILESS_MAIN(TestRecordingCoordinator)
#include "TestRecordingCoordinator.moc"
