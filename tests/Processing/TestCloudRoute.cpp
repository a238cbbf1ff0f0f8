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

// The settings name a relay: the cloud switch can be turned on.
Defaults& withRelay(Defaults& defaults)
{
    defaults.setString(
        CloudProcessingService::kRelayURLKey, QStringLiteral("https://relay.example.com/velquin"));
    return defaults;
}

// A coordinator whose jobs go to the relay.
struct CloudRig : Rig
{
    FakeCloudService cloud;
    CloudPreferences cloudPreferences { withRelay(defaults) };

    explicit CloudRig(std::function<QCoro::Task<void>(double, std::stop_token)> wait = {})
    {
        sleep = std::move(wait);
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

    // What the relay sends back, and what the row keeps of it: a failed or partial answer never
    // replaces the transcript, speaker file or summary the recording has.
    void relayAnswersReachTheRow_data()
    {
        QTest::addColumn<bool>("transcriptionJob");
        QTest::addColumn<QString>("transcript"); // "<none>": the answer carries no transcript text
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("storedTranscript");
        QTest::addColumn<QString>("storedSummary");
        QTest::addColumn<QString>("message");
        const QString none = QStringLiteral("<none>");
        const QString oldWords = QStringLiteral("old words");
        const QString oldSummary = QStringLiteral("# Old minutes");
        const QString minutes = QStringLiteral("# New minutes\n\nText");
        QTest::newRow("new transcript and summary")
            << true << QStringLiteral("new words") << minutes << int(S::completed)
            << QStringLiteral("new words") << minutes << QString();
        QTest::newRow("no transcript")
            << true << none << minutes << int(S::transcriptionFailed) << oldWords << oldSummary
            << QStringLiteral("Transcription failed: Cloud returned no transcript. Try again or fall back to "
                              "local processing.");
        QTest::newRow("empty transcript")
            << true << QString() << minutes << int(S::transcriptionFailed) << oldWords << oldSummary
            << QStringLiteral("Transcription failed: No speech was found in the recording.");
        QTest::newRow("blank transcript")
            << true << QStringLiteral(" \n ") << minutes << int(S::transcriptionFailed) << oldWords
            << oldSummary << QStringLiteral("Transcription failed: No speech was found in the recording.");
        QTest::newRow("blank summary, transcription job")
            << true << QStringLiteral("new words") << QStringLiteral(" \n") << int(S::summarizationFailed)
            << QStringLiteral("new words") << oldSummary
            << QStringLiteral("Summarization failed: Cloud returned an empty summary. Try again or fall back "
                              "to local processing.");
        QTest::newRow("summary job ignores a transcript")
            << false << QStringLiteral("other words") << minutes << int(S::completed) << oldWords << minutes
            << QString();
        QTest::newRow("blank summary, summary job")
            << false << none << QStringLiteral(" \n") << int(S::summarizationFailed) << oldWords << oldSummary
            << QStringLiteral("Summarization failed: Cloud returned an empty summary. Try again or fall back "
                              "to local processing.");
    }
    void relayAnswersReachTheRow()
    {
        QFETCH(bool, transcriptionJob);
        QFETCH(QString, transcript);
        QFETCH(QString, summary);
        QFETCH(int, state);
        QFETCH(QString, storedTranscript);
        QFETCH(QString, storedSummary);
        QFETCH(QString, message);
        CloudRig rig;
        rig.repo.add(QStringLiteral("a"), S::completed, QStringLiteral("old words")).summaryText
            = QStringLiteral("# Old minutes");
        rig.writeSpeakerFile(QStringLiteral("a"));
        rig.cloud.answer.transcript
            = transcript == QLatin1String("<none>") ? std::nullopt : std::optional<QString>(transcript);
        rig.cloud.answer.summary = summary;
        rig.enqueue(transcriptionJob ? ProcessingRequest::everything : ProcessingRequest::summary,
            QStringLiteral("a"));
        rig.settle();
        const RecordingInfo row = rig.repo.rows.value(QStringLiteral("a"));
        QCOMPARE(int(row.state), state);
        QCOMPARE(row.transcriptionText, std::optional<QString>(storedTranscript));
        QCOMPARE(row.summaryText, std::optional<QString>(storedSummary));
        // The relay sends no speakers: the file goes only with a transcript it replaces.
        QCOMPARE(QFile::exists(rig.speakers.fileLocation(QStringLiteral("a"))),
            storedTranscript == QLatin1String("old words"));
        if (message.isEmpty()) {
            QVERIFY(!row.errorMessage);
            QCOMPARE(rig.delegate.results.value(0).transcriptionText, storedTranscript);
        } else {
            QCOMPARE(row.errorMessage, std::optional<QString>(message));
            QCOMPARE(rig.delegate.events.last(), QStringLiteral("fail a ") + message);
        }
    }

    void aLatePhaseTimerNeverOverwritesTheFinalState()
    {
        // The estimate runs out at once and lets the relay answer while the timer's "summarizing"
        // is still being stored.
        CloudRig* rigp = nullptr;
        CloudRig rig([&rigp](double, std::stop_token) -> QCoro::Task<void> {
            rigp->cloud.hold = false;
            co_return;
        });
        rigp = &rig;
        rig.repo.add(QStringLiteral("a"), S::recorded);
        rig.repo.slowState = S::summarizing;
        rig.repo.slowStateDelay = 300ms;
        rig.cloud.hold = true;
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
        QTest::addColumn<bool>("afterEstimate"); // the phase estimate has shown "summarizing"
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("message");
        const QString timedOut = QStringLiteral(
            "Transcription failed: Cloud job timed out — try again or fall back to local processing.");
        QTest::newRow("time-out, transcription job")
            << QStringLiteral("timeout") << true << false << int(S::transcriptionFailed) << timedOut;
        QTest::newRow("time-out after the estimate")
            << QStringLiteral("timeout") << true << true << int(S::transcriptionFailed) << timedOut;
        QTest::newRow("relay error, summary job")
            << QStringLiteral("http") << false << false << int(S::summarizationFailed)
            << QStringLiteral("Summarization failed: Relay error 502: Bad Gateway");
        QTest::newRow("no connection, transcription job")
            << QStringLiteral("network") << true << false << int(S::transcriptionFailed)
            << QStringLiteral("Network error: Connection refused");
        QTest::newRow("no connection after the estimate")
            << QStringLiteral("network") << true << true << int(S::transcriptionFailed)
            << QStringLiteral("Network error: Connection refused");
        QTest::newRow("no connection, summary job")
            << QStringLiteral("network") << false << false << int(S::summarizationFailed)
            << QStringLiteral("Network error: Connection refused");
    }
    void relayFailuresReachTheRow()
    {
        QFETCH(QString, failure);
        QFETCH(bool, transcriptionJob);
        QFETCH(bool, afterEstimate);
        QFETCH(int, state);
        QFETCH(QString, message);
        CloudRig rig(afterEstimate ? noWait : std::function<QCoro::Task<void>(double, std::stop_token)>());
        rig.repo.add(QStringLiteral("a"), transcriptionJob ? S::recorded : S::completed,
            transcriptionJob ? std::nullopt : std::optional<QString>(QStringLiteral("words")));
        if (failure == QLatin1String("timeout"))
            rig.cloud.error = std::make_exception_ptr(CloudError::timedOut());
        else if (failure == QLatin1String("http"))
            rig.cloud.error = std::make_exception_ptr(CloudError::http(502, QStringLiteral("Bad Gateway")));
        else
            rig.cloud.error
                = std::make_exception_ptr(CloudTransferError(QStringLiteral("Connection refused")));
        rig.cloud.hold = afterEstimate;
        rig.enqueue(
            transcriptionJob ? ProcessingRequest::missing : ProcessingRequest::summary, QStringLiteral("a"));
        if (afterEstimate) {
            QVERIFY(
                rig.waitUntil([&] { return rig.repo.states(QStringLiteral("a")).contains(S::summarizing); }));
            rig.cloud.hold = false;
        }
        rig.settle();
        const RecordingInfo row = rig.repo.rows.value(QStringLiteral("a"));
        QCOMPARE(int(row.state), state);
        QCOMPARE(row.errorMessage, std::optional<QString>(message));
        QCOMPARE(rig.delegate.events.last(), QStringLiteral("fail a ") + message);
    }

    void withoutARelayClientJobsRunLocally()
    {
        Rig rig;
        CloudPreferences preferences(withRelay(rig.defaults));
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
