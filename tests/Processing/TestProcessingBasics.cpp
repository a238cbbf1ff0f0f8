#include "Platform/Defaults.h"
#include "Processing/ProcessingTypes.h"
#include "Processing/TranscriptionProgressTracker.h"
#include "Transcription/ProcessingEstimator.h"

#include "TestEnvironment.h"

#include <QtTest>

using namespace velquin;

namespace {

RecordingInfo recordingWith(RecordingProcessingState state, std::optional<QString> transcript)
{
    RecordingInfo info;
    info.id = QStringLiteral("r1");
    info.state = state;
    info.transcriptionText = std::move(transcript);
    return info;
}

} // namespace

class TestProcessingBasics : public QObject
{
    Q_OBJECT

private slots:
    void needsTranscription_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("transcript"); // "<none>" for no text
        QTest::addColumn<bool>("needs");
        using S = RecordingProcessingState;
        const int summary = int(ProcessingRequest::summary);
        const int missing = int(ProcessingRequest::missing);
        const int everything = int(ProcessingRequest::everything);
        QTest::newRow("summary, blank transcript") << summary << int(S::completed) << QStringLiteral(" \n\t ") << true;
        QTest::newRow("summary, no transcript") << summary << int(S::completed) << QStringLiteral("<none>") << true;
        QTest::newRow("summary, transcript") << summary << int(S::transcriptionFailed) << QStringLiteral("hi") << false;
        QTest::newRow("missing, completed") << missing << int(S::completed) << QStringLiteral("hi") << false;
        QTest::newRow("missing, summarizationFailed") << missing << int(S::summarizationFailed) << QStringLiteral("hi") << false;
        QTest::newRow("missing, transcriptionFailed with old text") << missing << int(S::transcriptionFailed) << QStringLiteral("old") << true;
        QTest::newRow("missing, recorded") << missing << int(S::recorded) << QStringLiteral("x") << true;
        QTest::newRow("everything, completed") << everything << int(S::completed) << QStringLiteral("hi") << true;
    }
    void needsTranscription()
    {
        QFETCH(int, request);
        QFETCH(int, state);
        QFETCH(QString, transcript);
        QFETCH(bool, needs);
        const auto info = recordingWith(static_cast<RecordingProcessingState>(state),
            transcript == QLatin1String("<none>") ? std::nullopt : std::optional<QString>(transcript));
        QCOMPARE(velquin::needsTranscription(static_cast<ProcessingRequest>(request), info), needs);
    }

    void requestsAndErrors()
    {
        QVERIFY(!processingRequestFromRaw(3));
        QVERIFY(!processingRequestFromRaw(-1));
        QCOMPARE(description(*processingRequestFromRaw(2)), QStringLiteral("everything"));
        QCOMPARE(std::max(ProcessingRequest::summary, ProcessingRequest::missing), ProcessingRequest::missing);
        QCOMPARE(std::max(ProcessingRequest::everything, ProcessingRequest::missing), ProcessingRequest::everything);
        QVERIFY(!recordingProcessingStateFromRaw(8));
        QVERIFY(!recordingProcessingStateFromRaw(-1));

        QCOMPARE(ProcessingError::cancelled().errorDescription(), QStringLiteral("Processing was cancelled"));
        QCOMPARE(ProcessingError::coreDataError(QStringLiteral("x")).errorDescription(), QStringLiteral("Database error: x"));
        QCOMPARE(ProcessingError::networkError(QStringLiteral("down")).errorDescription(), QStringLiteral("Network error: down"));
        QCOMPARE(ProcessingError::fileNotFound(QStringLiteral("/a")).errorDescription(),
            QStringLiteral("Recording file not found at: /a"));
        QCOMPARE(RecordingError::failedToStop().errorDescription(), QStringLiteral("Failed to stop recording properly"));
    }

    void trackerFractionOnlyRisesForTheTrackedRecording()
    {
        TranscriptionProgressTracker tracker;
        tracker.update(0.5, QStringLiteral("a")); // nothing tracked yet
        QCOMPARE(tracker.fraction(), 0.0);
        tracker.setModel(QStringLiteral("Model on this computer"), QStringLiteral("m"), QStringLiteral("a"));
        tracker.track(QStringLiteral("a"));
        QList<double> seen;
        for (double report : { 0.2, 0.5, 0.4, 0.7 }) {
            tracker.update(report, QStringLiteral("a"));
            seen << tracker.fraction();
        }
        QCOMPARE(seen, (QList<double> { 0.2, 0.5, 0.5, 0.7 }));
        tracker.update(0.9, QStringLiteral("b"));
        QCOMPARE(tracker.fraction(), 0.7);
        QVERIFY(!tracker.fraction(QStringLiteral("b")));
        tracker.update(1.3, QStringLiteral("a"));
        QCOMPARE(tracker.fraction(), 1.0);

        tracker.finish(QStringLiteral("b"));
        QCOMPARE(tracker.recordingID(), std::optional<QString>(QStringLiteral("a")));
        tracker.finish(QStringLiteral("a"));
        QVERIFY(!tracker.recordingID());
        QCOMPARE(tracker.fraction(), 0.0);

        tracker.clearModel(QStringLiteral("b"));
        QCOMPARE(tracker.modelName(QStringLiteral("a")), std::optional<QString>(QStringLiteral("Model on this computer")));
        tracker.setModel(std::nullopt, std::nullopt, QStringLiteral("c"));
        QVERIFY(!tracker.modelName(QStringLiteral("c")) && !tracker.modelID(QStringLiteral("c")));
        QCOMPARE(tracker.modelRecordingID(), std::optional<QString>(QStringLiteral("c")));
        QVERIFY(!tracker.modelName(QStringLiteral("a")));
    }

    void estimatorCalibratesTheWorkedExample()
    {
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        ProcessingEstimator estimator(defaults);
        const auto before = estimator.coefficients(ProcessingPhase::summarizing, false, std::nullopt);
        QCOMPARE(before.base, 12.0);
        QCOMPARE(before.slope, 0.0016);
        estimator.calibrate(ProcessingPhase::summarizing, std::nullopt, 10000, 40);
        QCOMPARE(*defaults.numberValue(QStringLiteral("ProcessingEstimator.summarization.local.base")), 12.96);
        QVERIFY(qAbs(*defaults.numberValue(QStringLiteral("ProcessingEstimator.summarization.local.slope")) - 0.001744) < 1e-6);
        // A second estimator over the same store sees the calibration at once.
        ProcessingEstimator other(defaults);
        QCOMPARE(other.coefficients(ProcessingPhase::summarizing, false, std::nullopt).base, 12.96);

        // Observations at the bounds change nothing; a wild one stays within the clamps.
        estimator.calibrate(ProcessingPhase::summarizing, QStringLiteral("M"), 100, 0.3);
        estimator.calibrate(ProcessingPhase::summarizing, QStringLiteral("M"), 100, 10800);
        estimator.calibrate(ProcessingPhase::summarizing, QStringLiteral("M"), 0, 40);
        QVERIFY(!defaults.contains(QStringLiteral("ProcessingEstimator.summarization.local.M.base")));
        for (int i = 0; i < 50; ++i)
            estimator.calibrate(ProcessingPhase::transcribing, QStringLiteral("Big"), 1, 10799);
        const auto clamped = estimator.coefficients(ProcessingPhase::transcribing, false, QStringLiteral("Big"));
        QVERIFY(clamped.base <= 300 && clamped.base >= 0.5);
        QVERIFY(clamped.slope <= 5 && clamped.slope >= 0);
    }

    void estimatorTable_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<double>("base");
        QTest::addColumn<double>("slope");
        QTest::newRow("Parakeet, any case") << QStringLiteral("NVIDIA-Parakeet-v3") << 3.0 << 0.01;
        QTest::newRow("qwen3-asr-0.6b before qwen3") << QStringLiteral("Qwen3-ASR-0.6B-4bit") << 4.0 << 0.02;
        QTest::newRow("openai diarize") << QStringLiteral("openai:gpt-4o-transcribe-diarize") << 15.0 << 0.15;
        QTest::newRow("openai") << QStringLiteral("openai:whisper-1") << 8.0 << 0.02;
        QTest::newRow("no model") << QString() << 2.0 << 0.12;
    }
    void estimatorTable()
    {
        QFETCH(QString, model);
        QFETCH(double, base);
        QFETCH(double, slope);
        const auto c = ProcessingEstimator::defaultCoefficients(
            ProcessingPhase::transcribing, false, model.isEmpty() ? std::nullopt : std::optional<QString>(model));
        QCOMPARE(c.base, base);
        QCOMPARE(c.slope, slope);
    }
};

QTEST_GUILESS_MAIN(TestProcessingBasics)
#include "TestProcessingBasics.moc"
