#include "Processing/ProcessingCoordinator.h"

#include "LogCapture.h"
#include "ProcessingRig.h"

#include <QFile>
#include <QtTest>

using namespace velquin;
using namespace velquin::test;
using namespace std::chrono_literals;

namespace {

const QString kHeader = QStringLiteral("ADDITIONAL INSTRUCTIONS FROM THE USER (highest priority, follow "
                                       "exactly, e.g. corrected names or spellings):\n");

// A coordinator whose jobs go to the relay.
struct CloudRig : Rig
{
    FakeCloudService cloud;
    CloudPreferences cloudPreferences { defaults };

    CloudRig()
    {
        cloudPreferences.setUseCloud(true);
        start();
        coordinator->setCloudService(&cloud);
        coordinator->setCloudPreferences(&cloudPreferences);
    }
    void writeSpeakerFile(const QString& id) { speakers.save(RecordingSpeakerSet {}, id); }
};

} // namespace

class TestCloudRoute : public QObject
{
    Q_OBJECT

private slots:
    void summaryOnlyJobSendsInstructionsInFrontOfTheTranscript()
    {
        CloudRig rig;
        rig.repo.add(QStringLiteral("a"), S::completed, QStringLiteral("We met.")).applicationName
            = QStringLiteral("Standup");
        rig.enqueue(
            ProcessingRequest::summary, QStringLiteral("a"), QStringLiteral("  It is Zoë, not Zoe. "));
        rig.settle();
        QCOMPARE(rig.cloud.calls.size(), 1);
        const auto& call = rig.cloud.calls.first();
        QCOMPARE(call.kind, CloudProcessingServiceType::JobKind::summarize);
        QVERIFY(!call.audio);
        QCOMPARE(call.transcript,
            std::optional<QString>(
                kHeader + QStringLiteral("It is Zoë, not Zoe.\n\n--- MEETING TRANSCRIPT ---\nWe met.")));
        QCOMPARE(call.title, std::optional<QString>(QStringLiteral("Standup")));
        QCOMPARE(call.duration, std::optional<double>(30));
        QCOMPARE(rig.repo.states(QStringLiteral("a")), states({ S::summarizing, S::completed }));
        const RecordingInfo row = rig.repo.rows.value(QStringLiteral("a"));
        QCOMPARE(row.summaryText.value_or(QString()), rig.cloud.answer.summary);
        QCOMPARE(row.applicationName, std::optional<QString>(QStringLiteral("Relay minutes")));
        QVERIFY(!rig.coordinator->pendingInstructions(QStringLiteral("a")));
        QCOMPARE(rig.transcription.calls, 0);
        QVERIFY(rig.summaries.requests.isEmpty());
    }

    void transcriptionJobKeepsInstructionsForTheirSummary()
    {
        CloudRig rig;
        rig.repo
            .add(QStringLiteral("a"), S::completed, QStringLiteral("old words"),
                QStringLiteral("/rec/a_1.caf"))
            .endDate.reset();
        rig.writeSpeakerFile(QStringLiteral("a"));
        rig.enqueue(ProcessingRequest::everything, QStringLiteral("a"), QStringLiteral("Names: Ada"));
        rig.settle();
        const auto& call = rig.cloud.calls.first();
        QCOMPARE(call.kind, CloudProcessingServiceType::JobKind::transcribeAndSummarize);
        QCOMPARE(call.audio, std::optional<QString>(QStringLiteral("/rec/a_1.caf")));
        QVERIFY(!call.transcript);
        QVERIFY(!call.duration);
        // The relay answered before the phase timer: straight from transcribing to completed.
        QCOMPARE(rig.repo.states(QStringLiteral("a")), states({ S::transcribing, S::completed }));
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).transcriptionText,
            std::optional<QString>(QStringLiteral("relay transcript")));
        QVERIFY(!QFile::exists(rig.speakers.fileLocation(QStringLiteral("a"))));
        QCOMPARE(rig.coordinator->pendingInstructions(QStringLiteral("a")),
            std::optional<QString>(QStringLiteral("Names: Ada")));
    }

    void anEmptyRelayTranscriptKeepsTheEarlierOne()
    {
        CloudRig rig;
        rig.repo.add(QStringLiteral("a"), S::transcriptionFailed, QStringLiteral("old words"));
        rig.writeSpeakerFile(QStringLiteral("a"));
        rig.cloud.answer.transcript.clear();
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        rig.settle();
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).transcriptionText,
            std::optional<QString>(QStringLiteral("old words")));
        QVERIFY(QFile::exists(rig.speakers.fileLocation(QStringLiteral("a"))));
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::completed);
    }

    void aLatePhaseTimerNeverOverwritesTheFinalState()
    {
        CloudRig rig;
        // Shortest timer (3 s); the relay answers while the timer's "summarizing" is being stored.
        rig.defaults.setNumber(QStringLiteral("ProcessingEstimator.transcription.cloud.base"), 0);
        rig.defaults.setNumber(QStringLiteral("ProcessingEstimator.transcription.cloud.slope"), 0);
        rig.repo.add(QStringLiteral("a"), S::recorded);
        rig.repo.slowState = S::summarizing;
        rig.repo.slowStateDelay = 900ms;
        rig.cloud.delay = 3400ms;
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        rig.settle();
        QCOMPARE(
            rig.repo.states(QStringLiteral("a")), states({ S::transcribing, S::summarizing, S::completed }));
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::completed);
        QVERIFY(!rig.tracker.modelRecordingID());
    }

    void relayFailuresReachTheRow_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("transcriptionJob");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("message");
        QTest::newRow("time-out, transcription job")
            << QStringLiteral("timeout") << true << int(S::transcriptionFailed)
            << QStringLiteral(
                   "Transcription failed: Cloud job timed out — try again or fall back to local processing.");
        QTest::newRow("relay error, summary job")
            << QStringLiteral("http") << false << int(S::summarizationFailed)
            << QStringLiteral("Summarization failed: Relay error 502: Bad Gateway");
        QTest::newRow("no connection, transcription job")
            << QStringLiteral("network") << true << int(S::transcriptionFailed)
            << QStringLiteral("Network error: Connection refused");
        QTest::newRow("no connection, summary job")
            << QStringLiteral("network") << false << int(S::summarizationFailed)
            << QStringLiteral("Network error: Connection refused");
        QTest::newRow("blank summary")
            << QStringLiteral("blank") << false << int(S::summarizationFailed)
            << QStringLiteral("Summarization failed: Cloud returned an empty summary. Try again or fall back "
                              "to local processing.");
    }
    void relayFailuresReachTheRow()
    {
        QFETCH(QString, failure);
        QFETCH(bool, transcriptionJob);
        QFETCH(int, state);
        QFETCH(QString, message);
        CloudRig rig;
        rig.repo.add(QStringLiteral("a"), transcriptionJob ? S::recorded : S::completed,
            transcriptionJob ? std::nullopt : std::optional<QString>(QStringLiteral("words")));
        if (failure == QLatin1String("timeout"))
            rig.cloud.error = std::make_exception_ptr(CloudError::timedOut());
        else if (failure == QLatin1String("http"))
            rig.cloud.error = std::make_exception_ptr(CloudError::http(502, QStringLiteral("Bad Gateway")));
        else if (failure == QLatin1String("network"))
            rig.cloud.error
                = std::make_exception_ptr(CloudTransferError(QStringLiteral("Connection refused")));
        else
            rig.cloud.answer.summary = QStringLiteral(" \n");
        rig.enqueue(
            transcriptionJob ? ProcessingRequest::missing : ProcessingRequest::summary, QStringLiteral("a"));
        rig.settle();
        const RecordingInfo row = rig.repo.rows.value(QStringLiteral("a"));
        QCOMPARE(int(row.state), state);
        QCOMPARE(row.errorMessage, std::optional<QString>(message));
        QCOMPARE(rig.delegate.events.last(), QStringLiteral("fail a ") + message);
        if (failure == QLatin1String("blank"))
            QCOMPARE(row.summaryText, std::optional<QString>(QStringLiteral(" \n")));
    }

    void withoutARelayClientJobsRunLocally()
    {
        Rig rig;
        CloudPreferences preferences(rig.defaults);
        preferences.setUseCloud(true);
        rig.repo.add(QStringLiteral("a"), S::recorded);
        rig.start();
        rig.coordinator->setCloudPreferences(&preferences);
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        rig.settle();
        QCOMPARE(rig.transcription.calls, 1);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::completed);
        QCOMPARE(rig.defaults.boolValue(QStringLiteral("velquin.cloud.useCloud")), std::optional<bool>(true));
    }
};

QTEST_GUILESS_MAIN(TestCloudRoute)
#include "TestCloudRoute.moc"
