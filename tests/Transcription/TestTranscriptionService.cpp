#include "Platform/Defaults.h"
#include "Transcription/ProcessingEstimator.h"
#include "Transcription/TranscriptionService.h"

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "TranscriptionFakes.h"
#include "TranscriptionTestSupport.h"

#include <QDir>
#include <QtTest>

using namespace velquin;
using test::FakeDiarizer;
using test::FakeEngine;

namespace {

TranscriptionResult record(const QString& text)
{
    TranscriptionResult r;
    r.text = text;
    return r;
}

} // namespace

class TestTranscriptionService : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<test::TestEnvironment> m_env;
    std::unique_ptr<Defaults> m_defaults;
    test::FakeWhisperModelRepository m_repo;
    test::FakeWhisperBackend m_whisper;
    FakeDiarizer m_diarizer;
    AsyncLock m_lock;
    std::unique_ptr<FakeEngine> m_parakeet;
    std::unique_ptr<FakeEngine> m_qwen;
    std::unique_ptr<FakeEngine> m_cloud;
    std::unique_ptr<TranscriptionService> m_service;
    QString m_retiredFolder;
    QString m_audio;

    void makeService()
    {
        TranscriptionService::Dependencies deps;
        deps.engines = [this] {
            return QList<TranscriptionEngine*> { m_parakeet.get(), m_qwen.get(), m_cloud.get() };
        };
        deps.retiredModels = { { QStringLiteral("qwen3-asr-1.7b-8bit"), m_retiredFolder } };
        deps.whisper = &m_whisper;
        deps.diarizer = &m_diarizer;
        deps.defaults = m_defaults.get();
        deps.lock = &m_lock;
        m_service = std::make_unique<TranscriptionService>(m_repo, deps);
    }

private slots:
    void init()
    {
        m_env = std::make_unique<test::TestEnvironment>();
        m_defaults = std::make_unique<Defaults>(m_env->configHome() + QStringLiteral("/defaults.json"));
        m_repo.rows.clear();
        m_repo.calls.clear();
        m_repo.failMarkDownloaded = false;
        m_whisper.available = true;
        m_whisper.failDownload = false;
        m_whisper.downloads.clear();
        m_whisper.recognizer = std::make_shared<test::FakeRecognizer>();
        m_diarizer.reset();
        m_parakeet = std::make_unique<FakeEngine>(QStringLiteral("parakeet-tdt-0.6b-v3"));
        m_qwen = std::make_unique<FakeEngine>(QStringLiteral("qwen3-asr-0.6b-4bit"), false, false);
        m_cloud = std::make_unique<FakeEngine>(QStringLiteral("openai:gpt-transcribe"), true);
        m_retiredFolder = m_env->dataHome()
            + QStringLiteral("/Velquin/Models/speech/models/acct/Qwen3-ASR-1.7B-MLX-8bit");
        m_audio = m_env->root() + QStringLiteral("/rec.wav");
        test::writeWav(m_audio, test::burstyAudio(2));
        makeService();
    }

    void cleanup()
    {
        m_service.reset();
        QVERIFY(!m_lock.isLocked());
        m_env.reset();
    }

    // The length is read the way the audio itself is: a list that names other files is not
    // followed, and a file that is not audio has none.
    void audioLengthReadsOnlyTheFileItself()
    {
        QCOMPARE(audioFileDurationSeconds(m_audio), std::optional<double>(2.0));
        const QString concat = m_env->root() + QStringLiteral("/list.ffconcat");
        QFile file(concat);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("ffconcat version 1.0\nfile 'rec.wav'\nfile 'rec.wav'\n");
        file.close();
        QCOMPARE(audioFileDurationSeconds(concat), std::nullopt);
        QCOMPARE(audioFileDurationSeconds(m_env->root() + QStringLiteral("/missing.wav")), std::nullopt);
    }

    void prewarmRemovesTheRetiredModelAndFallsBackToADownloadedOne()
    {
        m_repo.add(QStringLiteral("qwen3-asr-1.7b-8bit"), true, true);
        m_repo.add(QStringLiteral("openai:gpt-transcribe"), true);
        m_repo.add(QStringLiteral("base"), true);
        QVERIFY(QDir().mkpath(m_retiredFolder));
        test::LogCapture log;
        test::await(m_service->prewarm());
        QVERIFY(!QDir(m_retiredFolder).exists());
        QCOMPARE(m_repo.calls.first(), QStringLiteral("delete qwen3-asr-1.7b-8bit"));
        // The cloud model comes first by name but is never picked on its own.
        QVERIFY(m_repo.calls.contains(QStringLiteral("select base")));
        const QString lines = log.messages().join('\n');
        QVERIFY(lines.contains("[Prewarm] model base ready in"));
        QVERIFY(
            lines.indexOf("[Unload] transcription model released") > lines.indexOf("[Prewarm] model base"));
        QVERIFY(!m_service->loadedModelName());
        QVERIFY(!m_service->hasWhisperRecognizer());
    }

    void prewarmWithNothingUsableLogsAndReleasesNothing()
    {
        test::LogCapture log;
        test::await(m_service->prewarm());
        const QString lines = log.messages().join('\n');
        QVERIFY(lines.contains("[Prewarm] failed (will lazy-load on first transcription): No Whisper model "
                               "is selected or available"));
        QVERIFY(!lines.contains("[Unload]"));
    }

    void onlyRunnableOnDeviceModelsAreFallbacks_data()
    {
        QTest::addColumn<QStringList>("downloaded");
        QTest::addColumn<bool>("whisperAvailable");
        QTest::addColumn<QString>("expected"); // empty: none
        QTest::newRow("cloud only") << QStringList { "openai:gpt-transcribe" } << true << "";
        QTest::newRow("unavailable engine") << QStringList { "qwen3-asr-0.6b-4bit" } << true << "";
        QTest::newRow("whisper without recogniser") << QStringList { "base" } << false << "";
        QTest::newRow("engine after cloud") << QStringList { "openai:gpt-transcribe", "parakeet-tdt-0.6b-v3" }
                                            << false << "parakeet-tdt-0.6b-v3";
        QTest::newRow("whisper") << QStringList { "small", "openai:gpt-transcribe" } << true << "small";
    }

    void onlyRunnableOnDeviceModelsAreFallbacks()
    {
        QFETCH(QStringList, downloaded);
        QFETCH(bool, whisperAvailable);
        QFETCH(QString, expected);
        m_whisper.available = whisperAvailable;
        for (const QString& name : downloaded)
            m_repo.add(name, true);
        const std::optional<QString> current = test::await(m_service->currentModelName());
        QCOMPARE(current.value_or(QString()), expected);
        auto ensure = m_lock.withLock([this]() -> QCoro::Task<void> {
            auto run = m_service->ensureModelLoaded();
            co_await std::move(run);
        });
        if (expected.isEmpty()) {
            try {
                test::await(std::move(ensure));
                QFAIL("loaded something");
            } catch (const TranscriptionError& error) {
                QCOMPARE(error.errorCase(), TranscriptionError::Case::modelNotAvailable);
            }
        } else {
            test::await(std::move(ensure));
            QCOMPARE(m_service->loadedModelName().value_or(QString()), expected);
        }
    }

    void selectedCloudModelLoadsAndReloadsEveryTime()
    {
        m_repo.add(QStringLiteral("openai:gpt-transcribe"), true, true);
        for (int i = 0; i < 2; ++i)
            test::await(m_lock.withLock([this]() -> QCoro::Task<void> {
                auto run = m_service->ensureModelLoaded();
                co_await std::move(run);
            }));
        QCOMPARE(m_cloud->loadCalls, 2);
        QCOMPARE(m_parakeet->unloadCalls, 2);
        QCOMPARE(
            m_service->loadedModelName(), std::optional<QString>(QStringLiteral("openai:gpt-transcribe")));
    }

    void failedLoadLeavesNoModelNamed()
    {
        // A Whisper model is in use; the user picks an engine that cannot load.
        m_repo.add(QStringLiteral("base"), true, true);
        m_repo.add(QStringLiteral("parakeet-tdt-0.6b-v3"), false);
        auto first = m_service->transcribe(m_audio, {});
        test::await(std::move(first));
        QCOMPARE(m_service->loadedModelName(), std::optional<QString>(QStringLiteral("base")));
        m_repo.clearSelection();
        test::await(m_repo.selectModel(QStringLiteral("parakeet-tdt-0.6b-v3")));
        m_parakeet->failLoad = true;
        try {
            auto second = m_service->transcribe(m_audio, {});
            test::await(std::move(second));
            QFAIL("transcribed without a model");
        } catch (const TranscriptionError& error) {
            QCOMPARE(error.errorDescription(), QStringLiteral("Failed to load Whisper model: no weights"));
        }
        QVERIFY(!m_service->loadedModelName());
        QVERIFY(!m_service->hasWhisperRecognizer());
        // The next run tries again.
        m_parakeet->failLoad = false;
        auto third = m_service->transcribe(m_audio, {});
        QCOMPARE(test::await(std::move(third)).modelUsed, QStringLiteral("parakeet-tdt-0.6b-v3"));
        QVERIFY(m_repo.calls.contains(QStringLiteral("mark parakeet-tdt-0.6b-v3 123")));
    }

    void failedRecordWriteUnloadsTheModel()
    {
        m_repo.add(QStringLiteral("parakeet-tdt-0.6b-v3"), false, true);
        m_repo.failMarkDownloaded = true;
        auto run = m_service->transcribe(m_audio, {});
        QVERIFY_THROWS_EXCEPTION(TranscriptionError, test::await(std::move(run)));
        QVERIFY(!m_parakeet->loaded);
        QVERIFY(!m_service->loadedModelName());
    }

    void whisperDownloadIsAskedAtMainAndMarkedWithoutSize()
    {
        m_repo.add(QStringLiteral("small"), false, true);
        auto run = m_service->transcribe(m_audio, {});
        const TranscriptionOutcome outcome = test::await(std::move(run));
        QCOMPARE(m_whisper.downloads, QStringList { "small@whisper-repo@main" });
        QVERIFY(m_repo.calls.contains(QStringLiteral("mark small -")));
        QCOMPARE(outcome.modelUsed, QStringLiteral("small"));
    }

    void currentModelNamesTheWhisperModelStillInUse()
    {
        m_repo.add(QStringLiteral("small"), true, true);
        m_repo.add(QStringLiteral("base"), true);
        auto run = m_service->transcribe(m_audio, {});
        test::await(std::move(run));
        m_repo.clearSelection();
        // The model in memory stays in use, so that is the one progress must name.
        QCOMPARE(test::await(m_service->currentModelName()), std::optional<QString>(QStringLiteral("small")));
        auto again = m_service->transcribe(m_audio, {});
        const TranscriptionOutcome outcome = test::await(std::move(again));
        QCOMPARE(outcome.modelUsed, QStringLiteral("small"));
    }

    void missingFileLoadsNothing()
    {
        m_repo.add(QStringLiteral("parakeet-tdt-0.6b-v3"), true, true);
        auto run = m_service->transcribe(m_env->root() + QStringLiteral("/nope.caf"), {});
        try {
            test::await(std::move(run));
            QFAIL("no error");
        } catch (const TranscriptionError& error) {
            QCOMPARE(error.errorDescription(), QStringLiteral("Audio file not found at specified path"));
        }
        QCOMPARE(m_parakeet->loadCalls, 0);
    }

    void speakerStep_data()
    {
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("spans");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("speakers"); // -1: none
        QTest::addColumn<QString>("logLine");
        QTest::newRow("diarised") << true << int(FakeDiarizer::Mode::labels) << false << "Speaker 1: diarised"
                                  << 2 << "";
        QTest::newRow("no turns") << true << int(FakeDiarizer::Mode::none) << true << "Hello world" << -1
                                  << "";
        QTest::newRow("fails, provider labels")
            << true << int(FakeDiarizer::Mode::fail) << true << "A: provider labels (1 spans)" << 1
            << "[Diarize] failed, using the model's own speaker labels: no diarisation model";
        QTest::newRow("fails, on device")
            << true << int(FakeDiarizer::Mode::fail) << false << "Hello world" << -1
            << "[Diarize] failed, keeping plain transcript: no diarisation model";
        QTest::newRow("switch off") << false << int(FakeDiarizer::Mode::labels) << true << "Hello world" << -1
                                    << "";
    }

    void speakerStep()
    {
        QFETCH(bool, switchOn);
        QFETCH(int, mode);
        QFETCH(bool, spans);
        QFETCH(QString, text);
        QFETCH(int, speakers);
        QFETCH(QString, logLine);
        m_defaults->setBool(QString::fromLatin1(kDiarizeSpeakersKey), switchOn);
        m_diarizer.mode = FakeDiarizer::Mode(mode);
        m_repo.add(QStringLiteral("parakeet-tdt-0.6b-v3"), true, true);
        m_parakeet->answer.records
            = { record(QStringLiteral(" Hello ")), record(QString()), record(QStringLiteral("world\n")) };
        if (spans)
            m_parakeet->answer.speakerSpans
                = QList<ProviderSpeakerSpan> { { 0, QStringLiteral("A"), 0, 1, QStringLiteral("Hello") } };
        test::LogCapture log;
        auto run = m_service->transcribe(m_audio, {});
        const TranscriptionOutcome outcome = test::await(std::move(run));
        QCOMPARE(outcome.combinedText, text);
        QCOMPARE(outcome.speakerCount.value_or(-1), speakers);
        QCOMPARE(m_diarizer.diarizeCalls, switchOn ? 1 : 0);
        QCOMPARE(m_diarizer.unloadCalls, switchOn ? 1 : 0);
        if (!logLine.isEmpty())
            QVERIFY2(log.messages().join('\n').contains(logLine), qPrintable(log.messages().join('\n')));
        QVERIFY(log.messages().join('\n').contains("[Transcribe] model=parakeet-tdt-0.6b-v3 audio=2s load="));
    }

    void cancelledWhileWaitingForTheLockLoadsNothing()
    {
        m_repo.add(QStringLiteral("parakeet-tdt-0.6b-v3"), true, true);
        std::stop_source stop;
        auto holder = m_lock.withLock([]() -> QCoro::Task<void> {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(20);
            co_await timer;
        });
        auto run = m_service->transcribe(m_audio, {}, stop.get_token());
        stop.request_stop();
        test::await(std::move(holder));
        QVERIFY_THROWS_EXCEPTION(CancellationError, test::await(std::move(run)));
        QCOMPARE(m_parakeet->loadCalls, 0);
    }

    void whisperProgressIsRelayedOnlyWhileItWorks()
    {
        m_repo.add(QStringLiteral("base"), true, true);
        m_diarizer.mode = FakeDiarizer::Mode::none;
        QList<double> progress;
        auto run = m_service->transcribe(m_audio, [&](double v) { progress << v; });
        const TranscriptionOutcome outcome = test::await(std::move(run));
        QCOMPARE(outcome.combinedText, QStringLiteral("whisper words"));
        QVERIFY(m_whisper.recognizer->lastOptions.wordTimestamps); // speakers are on by default
        QCOMPARE(m_whisper.recognizer->lastOptions.sampleLength, 224);
        // About two reports (four a second over 0.6 s); a busy machine, whose timers run late,
        // may give more or fewer, never none, and never one that goes back.
        QVERIFY(progress.size() >= 1);
        for (qsizetype i = 0; i < progress.size(); ++i)
            QVERIFY(progress[i] > 0 && (i == 0 || progress[i] >= progress[i - 1]));
        const int seen = progress.size();
        QTest::qWait(600);
        QCOMPARE(progress.size(), seen);
    }

    void whisperFailureIsATranscriptionFailure()
    {
        m_repo.add(QStringLiteral("base"), true, true);
        m_whisper.recognizer->fail = true;
        m_whisper.recognizer->steps = 1;
        auto run = m_service->transcribe(m_audio, {});
        try {
            test::await(std::move(run));
            QFAIL("no error");
        } catch (const TranscriptionError& error) {
            QCOMPARE(error.errorDescription(), QStringLiteral("Transcription failed: decoder exploded"));
        }
    }

    void unloadModelReleasesBothModels()
    {
        test::LogCapture log;
        test::await(m_service->unloadModel());
        QVERIFY(!log.messages().join('\n').contains("[Unload]"));
        QCOMPARE(m_diarizer.unloadCalls, 1);
        m_repo.add(QStringLiteral("parakeet-tdt-0.6b-v3"), true, true);
        auto run = m_service->transcribe(m_audio, {});
        test::await(std::move(run));
        test::await(m_service->unloadModel());
        QVERIFY(log.messages().join('\n').contains("[Unload] transcription model released"));
        QVERIFY(!m_parakeet->loaded);
    }

    void calibration_data()
    {
        QTest::addColumn<double>("base");
        QTest::addColumn<double>("slope");
        QTest::addColumn<double>("audio");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<double>("newBase");
        QTest::addColumn<double>("newSlope");
        QTest::newRow("600 s in 30 s")
            << 3.0 << 0.01 << 600.0 << 30.0 << 4.68 << 0.01 + 0.6 * 4.2 * 600 / 360001;
        QTest::newRow("base floor") << 0.6 << 0.05 << 100.0 << 0.31 << 0.5
                                    << 0.05 + 0.6 * (0.2 * (0.31 - 5.6)) * 100 / 10001;
        QTest::newRow("slope floor") << 5.0 << 0.0 << 1.0 << 0.31 << 5.0 + 0.4 * 0.2 * (0.31 - 5.0) << 0.0;
        QTest::newRow("too quick to learn from") << 3.0 << 0.01 << 600.0 << 0.3 << -1.0 << -1.0;
        QTest::newRow("too long to learn from") << 3.0 << 0.01 << 600.0 << 10800.0 << -1.0 << -1.0;
        QTest::newRow("no audio") << 3.0 << 0.01 << 0.0 << 30.0 << -1.0 << -1.0;
    }

    void calibration()
    {
        QFETCH(double, base);
        QFETCH(double, slope);
        QFETCH(double, audio);
        QFETCH(double, seconds);
        QFETCH(double, newBase);
        QFETCH(double, newSlope);
        const QString stem = QStringLiteral("ProcessingEstimator.transcription.local.parakeet-tdt-0.6b-v3");
        m_defaults->setNumber(stem + ".base", base);
        m_defaults->setNumber(stem + ".slope", slope);
        ProcessingEstimator estimator(*m_defaults);
        estimator.calibrate(
            ProcessingPhase::transcribing, QStringLiteral("parakeet-tdt-0.6b-v3"), audio, seconds);
        const double b = *m_defaults->numberValue(stem + ".base");
        const double s = *m_defaults->numberValue(stem + ".slope");
        QVERIFY(qAbs(b - (newBase < 0 ? base : newBase)) < 1e-9);
        QVERIFY(qAbs(s - (newSlope < 0 ? slope : newSlope)) < 1e-9);
    }

    void builtInEstimates_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<double>("base");
        QTest::addColumn<double>("slope");
        QTest::newRow("parakeet") << "parakeet-tdt-0.6b-v3" << 3.0 << 0.01;
        QTest::newRow("qwen small") << "qwen3-asr-0.6b-4bit" << 4.0 << 0.02;
        QTest::newRow("qwen large") << "qwen3-asr-1.7b-4bit" << 6.0 << 0.035;
        QTest::newRow("openai diarize") << "openai:gpt-4o-transcribe-diarize" << 15.0 << 0.15;
        QTest::newRow("openai") << "openai:gpt-transcribe" << 8.0 << 0.02;
        QTest::newRow("mistral") << "mistral:voxtral-small-transcribe-3" << 10.0 << 0.04;
        QTest::newRow("turbo") << "openai_whisper-large-v3_turbo" << 2.0 << 0.06;
        QTest::newRow("large") << "large-v3" << 4.0 << 0.33;
        QTest::newRow("other") << "base" << 2.0 << 0.12;
    }

    void builtInEstimates()
    {
        QFETCH(QString, model);
        QFETCH(double, base);
        QFETCH(double, slope);
        const auto c = ProcessingEstimator::defaultCoefficients(ProcessingPhase::transcribing, false, model);
        QCOMPARE(c.base, base);
        QCOMPARE(c.slope, slope);
    }
};

QTEST_GUILESS_MAIN(TestTranscriptionService)
#include "TestTranscriptionService.moc"
