#include "Audio/AudioCaptureError.h"
#include "Audio/CafAudioReader.h"
#include "Audio/LiveAudioSource.h"
#include "Audio/PipelineRecordingCoordinator.h"
#include "Audio/RecordingCoordinator.h"
#include "Audio/RecordingFileManager.h"
#include "Audio/SystemAudioSource.h"
#include "SoundTestSupport.h"
#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"
#include "TestEnvironment.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

using namespace velquin;

// Recordings of system audio and the microphone, start to stop, against a real sound server of
// this test alone (so that switching its defaults, removing its microphone or killing it disturbs
// no other test).
class TestLiveCapture : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::PrivateSoundServer> m_server;
    std::unique_ptr<test::TestEnvironment> m_env;
    QString m_systemTone; // 440 Hz, 3 s, at 0.3
    QString m_otherTone; // 660 Hz, 3 s, at 0.3
    QString m_micTone; // 1000 Hz, 3 s, at 0.3, 16 kHz mono

    struct Running
    {
        std::unique_ptr<RecordingCoordinator> coordinator;
        RecordedFiles files;
        std::shared_ptr<AudioRecordingCoordinatorType> pipeline;
        PipelineRecordingCoordinator* concrete = nullptr;
    };

    Running startRecording(bool microphone)
    {
        Running running;
        auto files = std::make_shared<RecordingFileManager>();
        files->ensureRecordingsDirectory();
        running.coordinator
            = std::make_unique<RecordingCoordinator>(std::make_shared<RecordingSessionManager>(), files);
        RecordingConfiguration configuration;
        configuration.id = QStringLiteral("live");
        configuration.enableMicrophone = microphone;
        configuration.baseURL = files->recordingURL(configuration.id);
        running.files = test::await(running.coordinator->startRecording(configuration));
        const RecordingState state = running.coordinator->state();
        running.pipeline = state.pipeline;
        running.concrete = dynamic_cast<PipelineRecordingCoordinator*>(state.pipeline.get());
        return running;
    }

    static std::vector<float> readFinal(const QUrl& url)
    {
        return CafAudioReader(url.toLocalFile()).readAll();
    }

    // The largest amplitude of `frequency` over half-second windows.
    static double strongest(const std::vector<float>& samples, double frequency, std::size_t from = 0)
    {
        double best = 0;
        for (std::size_t at = from; at + 8000 <= samples.size(); at += 4000)
            best = std::max(best, test::toneAmplitude(samples.data() + at, 8000, frequency));
        return best;
    }

private slots:
    void initTestCase()
    {
        m_server = std::make_unique<test::PrivateSoundServer>();
        if (!m_server->start())
            QFAIL(qPrintable("This test needs pulseaudio (scripts/install-deps.sh --tests installs it): "
                + m_server->lastError()));
        m_env = std::make_unique<test::TestEnvironment>();
        m_systemTone = test::makeWave(
            m_env->root(), "system.wav", 48000, 2, { "synth", "3", "sine", "440", "vol", "0.3" });
        m_otherTone = test::makeWave(
            m_env->root(), "other.wav", 48000, 2, { "synth", "3", "sine", "660", "vol", "0.3" });
        m_micTone = test::makeWave(
            m_env->root(), "mic.wav", 16000, 1, { "synth", "3", "sine", "1000", "vol", "0.3" });
        QVERIFY(!m_systemTone.isEmpty() && !m_otherTone.isEmpty() && !m_micTone.isEmpty());
    }

    void cleanupTestCase()
    {
        m_env.reset();
        m_server.reset();
    }

    void recordsSystemAudioAndMicrophone()
    {
        CoreDataManager store(QStringLiteral("VelquinDataModel"), true);
        RecordingRepository recordings(store);
        Running running = startRecording(true);
        QVERIFY(running.concrete);
        // The row follows the recording, as the main panel keeps it.
        test::await(
            recordings.createRecording("live", QDateTime::currentDateTimeUtc(), running.files.recordingURL,
                std::nullopt, running.files.hasMicrophoneAudio, running.files.applicationName));
        QCOMPARE(running.coordinator->state().kind, RecordingState::Kind::recording);
        QVERIFY(running.files.recordingURL.toLocalFile().endsWith(".caf"));
        QVERIFY(QFile::exists(running.concrete->partialPath()));
        // A second start is refused and the first recording goes on.
        RecordingConfiguration again;
        again.id = "second";
        again.baseURL = QUrl::fromLocalFile(m_env->root() + "/second");
        QVERIFY_THROWS_EXCEPTION(AudioCaptureError, test::await(running.coordinator->startRecording(again)));
        QCOMPARE(running.coordinator->state().kind, RecordingState::Kind::recording);

        {
            test::Player system(m_systemTone);
            test::Player mic(m_micTone, test::kTestMicrophoneFeed);
            QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->systemLevel() > 0.2f, 8000);
            QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->microphoneLevel() > 0.5f, 8000);
            system.waitForEnd();
            mic.waitForEnd();
        }
        QVERIFY(running.pipeline->systemAudioProblem().isEmpty());
        QVERIFY(running.pipeline->microphoneProblem().isEmpty());

        const std::optional<StoppedRecording> stopped = test::await(running.coordinator->stopRecording());
        QVERIFY(stopped);
        QVERIFY2(stopped->succeeded(), qPrintable(stopped->error.value_or("")));
        QCOMPARE(stopped->recordingURL, running.files.recordingURL);
        QVERIFY(!QFile::exists(stopped->partialURL.toLocalFile()));
        QCOMPARE(running.coordinator->state().kind, RecordingState::Kind::idle);
        QVERIFY(!running.coordinator->currentRecordingURL());
        test::await(recordings.updateFiles("live", stopped->recordingURL, std::nullopt));
        test::await(recordings.updateState("live", RecordingProcessingState::recorded));
        const std::optional<RecordingInfo> row = test::await(recordings.fetchRecording("live"));
        QVERIFY(row && row->hasMicrophoneAudio && row->state == RecordingProcessingState::recorded);
        QCOMPARE(row->recordingURL, stopped->recordingURL);
        QVERIFY(QFile::exists(row->recordingURL.toLocalFile()));

        const std::vector<float> audio = readFinal(stopped->recordingURL);
        const double system = strongest(audio, 440);
        const double mic = strongest(audio, 1000);
        QVERIFY2(system > 0.22 && system < 0.38, qPrintable(QString::number(system)));
        QVERIFY2(mic > 0.15 && mic < 0.38, qPrintable(QString::number(mic)));
        QCOMPARE(running.pipeline->droppedSamples(), 0u);
        // Stopping again: nothing to stop.
        QVERIFY(!test::await(running.coordinator->stopRecording()));
    }

    // The microphone hears the system audio back through the room (a loopback from the output's
    // monitor into the microphone, 80 ms late): the recording holds the system audio once, not
    // twice, because the echo is removed from the microphone before mixing.
    void removesTheEchoOfSystemAudio()
    {
        const QString speech = m_env->root() + "/speech.wav";
        QProcess espeak;
        espeak.start("espeak-ng",
            { "-w", speech,
                "The quarterly numbers look good. Let us review the budget and the hiring plan." });
        QVERIFY(espeak.waitForFinished(30000) && espeak.exitCode() == 0);

        auto energyOfLaterHalf = [](const std::vector<float>& audio) {
            double sum = 0;
            for (std::size_t i = audio.size() / 2; i < audio.size(); ++i)
                sum += double(audio[i]) * audio[i];
            return sum;
        };
        auto record = [&](bool microphone) {
            Running running = startRecording(microphone);
            {
                test::Player player(speech);
                player.waitForEnd(60000);
            }
            QTest::qWait(500);
            const std::optional<StoppedRecording> stopped = test::await(running.coordinator->stopRecording());
            return stopped && stopped->succeeded() ? readFinal(stopped->recordingURL) : std::vector<float>();
        };
        const std::vector<float> systemOnly = record(false);
        bool ok = false;
        const QString loopback = test::pactl({ "load-module", "module-loopback", "source=ci_out.monitor",
                                                 "sink=ci_mic_feed", "latency_msec=80" },
            &ok)
                                     .trimmed();
        QVERIFY(ok);
        const std::vector<float> withEcho = record(true);
        test::pactl({ "unload-module", loopback });
        QVERIFY(!systemOnly.empty() && !withEcho.empty());
        const double ratio = energyOfLaterHalf(withEcho) / energyOfLaterHalf(systemOnly);
        qInfo("Energy with the echoing microphone against the system audio alone: %.2f", ratio);
        // An echo left in would add about as much again (a ratio near 2).
        QVERIFY2(ratio > 0.7 && ratio < 1.3, qPrintable(QString::number(ratio)));
    }

    void followsTheDefaultOutput()
    {
        Running running = startRecording(false);
        {
            test::Player first(m_systemTone);
            QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->systemLevel() > 0.2f, 8000);
        }
        auto& system = static_cast<SystemAudioSource&>(running.concrete->systemSource());
        QCOMPARE(system.currentOutputDevice(), QString(test::kTestOutput));
        const std::int64_t before = running.concrete->framesWritten();
        // Quick switches end on the last output. How many rebuilds they take depends on how far
        // apart the server reports them (switches within one rebuild delay fold into one, which
        // TestRecordingCoordinator shows with a held queue), but never more than one a switch.
        QElapsedTimer switched;
        switched.start();
        test::pactl({ "set-default-sink", test::kTestOutput2 });
        test::pactl({ "set-default-sink", test::kTestOutput });
        test::pactl({ "set-default-sink", test::kTestOutput2 });
        QTRY_COMPARE_WITH_TIMEOUT(system.currentOutputDevice(), QString(test::kTestOutput2), 10000);
        QVERIFY(system.counters().rebuilds >= 1);
        {
            test::Player second(m_otherTone);
            QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->systemLevel() > 0.2f, 8000);
            qInfo("First audio from the new default output %lld ms after the switch (the null sink's start "
                  "delay included)",
                static_cast<long long>(switched.elapsed()));
            second.waitForEnd();
        }
        QCOMPARE(system.currentOutputDevice(), QString(test::kTestOutput2));
        QVERIFY2(system.counters().rebuilds <= 3, qPrintable(QString::number(system.counters().rebuilds)));
        QCOMPARE(system.counters().failedRebuilds, 0u);
        const std::optional<StoppedRecording> stopped = test::await(running.coordinator->stopRecording());
        QVERIFY(stopped && stopped->succeeded());
        const std::vector<float> audio = readFinal(stopped->recordingURL);
        QVERIFY(strongest(audio, 660, static_cast<std::size_t>(before)) > 0.2);
        test::pactl({ "set-default-sink", test::kTestOutput });
    }

    void microphoneRemovedAndBack()
    {
        Running running = startRecording(true);
        bool ok = false;
        // Other devices and other programs' streams are none of the microphone's business.
        {
            test::Player other(m_systemTone);
            test::pactl({ "set-default-sink", test::kTestOutput2 });
            test::pactl({ "set-default-sink", test::kTestOutput });
            QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->systemLevel() > 0.2f, 8000);
        }
        QCOMPARE(running.concrete->micSource()->counters().rebuilds, 0u);
        QCOMPARE(running.concrete->micSource()->counters().failedRebuilds, 0u);
        // A suspended microphone delivers nothing for a while; the recording goes on.
        test::pactl({ "suspend-source", test::kTestMicrophone, "1" }, &ok);
        QVERIFY(ok);
        QTest::qWait(500);
        test::pactl({ "suspend-source", test::kTestMicrophone, "0" });

        const QString modules = test::pactl({ "list", "short", "modules" });
        const QRegularExpressionMatch match = QRegularExpression(
            QStringLiteral("^(\\d+)\\s+module-remap-source"), QRegularExpression::MultilineOption)
                                                  .match(modules);
        QVERIFY(match.hasMatch());
        test::pactl({ "unload-module", match.captured(1) }, &ok);
        QVERIFY(ok);
        QTRY_VERIFY_WITH_TIMEOUT(!running.pipeline->microphoneProblem().isEmpty(), 5000);
        QVERIFY(running.pipeline->systemAudioProblem().isEmpty());

        test::pactl(
            { "load-module", "module-remap-source", "master=ci_mic_feed.monitor", "source_name=ci_mic" },
            &ok);
        QVERIFY(ok);
        test::pactl({ "set-default-source", test::kTestMicrophone });
        QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->microphoneProblem().isEmpty(), 10000);
        const std::int64_t back = running.concrete->framesWritten();
        {
            test::Player mic(m_micTone, test::kTestMicrophoneFeed);
            QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->microphoneLevel() > 0.5f, 8000);
            mic.waitForEnd();
        }
        const std::optional<StoppedRecording> stopped = test::await(running.coordinator->stopRecording());
        QVERIFY(stopped && stopped->succeeded());
        QVERIFY(strongest(readFinal(stopped->recordingURL), 1000, static_cast<std::size_t>(back)) > 0.15);
    }

    // The server dies mid-recording: what was recorded stays, the problem shows, and the sources
    // come back by themselves when the server does.
    void serverKilledAndRestarted()
    {
        Running running = startRecording(true);
        {
            test::Player system(m_systemTone);
            QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->systemLevel() > 0.2f, 8000);
            QTest::qWait(1000);
        }
        m_server->kill();
        QTRY_VERIFY_WITH_TIMEOUT(!running.pipeline->systemAudioProblem().isEmpty(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!running.pipeline->microphoneProblem().isEmpty(), 5000);
        QCOMPARE(running.pipeline->systemLevel(), 0.0f);
        QVERIFY(m_server->start());
        QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->systemAudioProblem().isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->microphoneProblem().isEmpty(), 10000);
        const std::int64_t back = running.concrete->framesWritten();
        {
            test::Player system(m_otherTone);
            QTRY_VERIFY_WITH_TIMEOUT(running.pipeline->systemLevel() > 0.2f, 8000);
            system.waitForEnd();
        }
        const std::optional<StoppedRecording> stopped = test::await(running.coordinator->stopRecording());
        QVERIFY(stopped && stopped->succeeded());
        const std::vector<float> audio = readFinal(stopped->recordingURL);
        QCOMPARE(static_cast<std::int64_t>(audio.size()), running.concrete->framesWritten());
        QVERIFY(strongest(audio, 440) > 0.2);
        QVERIFY(strongest(audio, 660, static_cast<std::size_t>(back)) > 0.2);
    }

    // The watchdog, with short times: quiet output is fine, silence while something plays and a
    // stream that delivers nothing are shown and rebuilt.
    void watchdogShowsSilenceAndStalls()
    {
        SystemAudioSource::Options options;
        options.watchdogInterval = std::chrono::milliseconds(200);
        options.stallAfter = std::chrono::milliseconds(3000); // a null sink's monitor starts after 1-2 s
        options.silenceAfter = std::chrono::milliseconds(1500);
        auto source = std::make_shared<SystemAudioSource>(options);
        test::await(source->start());
        QTRY_VERIFY_WITH_TIMEOUT(source->counters().framesWritten > 0, 5000);
        QTest::qWait(2000); // nothing plays: silence is no problem
        QVERIFY(source->problem().isEmpty());
        QCOMPARE(source->counters().rebuilds, 0u);

        // Digital silence (sox would dither it into faint noise).
        const QString silent = m_env->root() + "/silent.wav";
        {
            QFile file(silent);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const quint32 bytes = 48000 * 2 * 2 * 4;
            QByteArray header("RIFF....WAVEfmt \x10\0\0\0\1\0\2\0", 24);
            auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
            header.replace(4, 4, le32(36 + bytes));
            header += le32(48000) + le32(48000 * 4) + QByteArray("\4\0\x10\0data", 8) + le32(bytes);
            file.write(header);
            file.write(QByteArray(static_cast<int>(bytes), '\0'));
        }
        {
            test::Player player(silent);
            QTRY_VERIFY_WITH_TIMEOUT(source->problem().contains("silent"), 6000);
            QTRY_VERIFY_WITH_TIMEOUT(source->counters().rebuilds >= 1, 10000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(source->problem().isEmpty(), 10000);

        bool ok = false;
        test::pactl({ "suspend-sink", test::kTestOutput, "1" }, &ok);
        QVERIFY(ok);
        QTRY_VERIFY_WITH_TIMEOUT(source->problem().contains("No system audio"), 6000);
        QCOMPARE(source->audioLevel(), 0.0f);
        test::pactl({ "suspend-sink", test::kTestOutput, "0" });
        QTRY_VERIFY_WITH_TIMEOUT(source->problem().isEmpty(), 5000);
        test::await(source->stop());
    }

    void microphoneRefusedAtStart()
    {
        // No microphone at all: the start fails with the microphone's error and leaves nothing.
        const QString modules = test::pactl({ "list", "short", "modules" });
        const QRegularExpressionMatch match = QRegularExpression(
            QStringLiteral("^(\\d+)\\s+module-remap-source"), QRegularExpression::MultilineOption)
                                                  .match(modules);
        QVERIFY(match.hasMatch());
        test::pactl({ "unload-module", match.captured(1) });
        auto files = std::make_shared<RecordingFileManager>();
        RecordingCoordinator coordinator(std::make_shared<RecordingSessionManager>(), files);
        RecordingConfiguration configuration;
        configuration.id = "nomic";
        configuration.enableMicrophone = true;
        configuration.baseURL = files->recordingURL(configuration.id);
        try {
            test::await(coordinator.startRecording(configuration));
            QFAIL("started without a microphone");
        } catch (const AudioCaptureError& error) {
            QCOMPARE(error.kind(), AudioCaptureError::Kind::coreAudioError);
            QVERIFY(error.errorDescription().contains("No microphone"));
        }
        QCOMPARE(coordinator.state().kind, RecordingState::Kind::idle);
        QVERIFY(!QFile::exists(configuration.baseURL.toLocalFile() + ".partial.caf"));
        test::pactl(
            { "load-module", "module-remap-source", "master=ci_mic_feed.monitor", "source_name=ci_mic" });
        test::pactl({ "set-default-source", test::kTestMicrophone });
    }

    // A recording process killed outright: the next start's recovery salvages every whole sample
    // that reached the disk.
    void killedRecorderIsRecovered()
    {
        const QString folder = RecordingFileManager::recordingsDirectory();
        QDir().mkpath(folder);
        const QString base = folder + "/crash_1700000000";
        QProcess child;
        child.start(QStringLiteral(VELQUIN_LIVE_RECORDER_CHILD), { base });
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(10000));
        QCOMPARE(child.readLine().trimmed(), QByteArray("recording"));
        {
            test::Player system(m_systemTone);
            // More than a second of audio on the disk (the writer flushes about every second).
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(base + ".partial.caf").size() > 3 * 32000, 10000);
        }
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(5000));
        const qint64 size = QFileInfo(base + ".partial.caf").size();
        const std::int64_t onDisk = CafAudioReader(base + ".partial.caf").frameCount();
        QVERIFY(onDisk > 32000);

        const auto recovered = PipelineRecordingCoordinator::recoverPartialRecordingsNow(folder);
        QCOMPARE(recovered.size(), 1);
        QCOMPARE(recovered.first().recordingID, QStringLiteral("crash"));
        QVERIFY(!QFile::exists(base + ".partial.caf"));
        const std::vector<float> audio = readFinal(recovered.first().finalURL);
        QCOMPARE(static_cast<std::int64_t>(audio.size()), onDisk);
        QVERIFY(size > 0);
        QVERIFY(strongest(audio, 440) > 0.2);
    }
};

QTEST_GUILESS_MAIN(TestLiveCapture)
#include "TestLiveCapture.moc"
