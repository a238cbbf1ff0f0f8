#include "Platform/Defaults.h"
#include "Platform/JsonDecoding.h"
#include "Processing/ProcessingCoordinator.h"
#include "Transcription/RecordingSpeakerStore.h"

#include "LogCapture.h"
#include "ProcessingRig.h"

#include <QFile>
#include <QtTest>

using namespace velquin;
using namespace velquin::test;
using namespace std::chrono_literals;
using S = RecordingProcessingState;

class TestProcessingCoordinator : public QObject
{
    Q_OBJECT

private slots:
    void localJobStoresTranscriptSpeakersSummaryAndTitle()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("a"), S::recorded).hasMicrophoneAudio = true;
        rig.transcription.speakers = RecordingSpeakerSet {};
        ProcessingCoordinatorType& coordinator = rig.start();
        QList<ProcessingActivities> published;
        QObject subscriber;
        coordinator.subscribeToActivities(
            &subscriber, [&](const ProcessingActivities& map) { published << map; });
        test::LogCapture log;
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        rig.settle();

        QCOMPARE(rig.repo.states(QStringLiteral("a")),
            states({ S::transcribing, S::transcribed, S::summarizing, S::completed }));
        const RecordingInfo row = rig.repo.rows.value(QStringLiteral("a"));
        QCOMPARE(row.transcriptionText, std::optional<QString>(rig.transcription.text));
        QCOMPARE(row.summaryText, std::optional<QString>(rig.summaries.reply));
        QCOMPARE(row.applicationName, std::optional<QString>(QStringLiteral("Weekly sync")));
        QVERIFY(!row.errorMessage);
        QVERIFY(QFile::exists(rig.speakers.fileLocation(QStringLiteral("a"))));
        // Transcript stored before "transcribed"; summary and title before "completed".
        QCOMPARE(rig.repo.log.indexOf(QStringLiteral("a transcript")) + 1,
            rig.repo.log.indexOf(QStringLiteral("a state=3")));
        QVERIFY(rig.repo.log.indexOf(QStringLiteral("a title"))
            < rig.repo.log.indexOf(QStringLiteral("a state=5")));

        QCOMPARE(rig.delegate.events.first(), QStringLiteral("start a"));
        // Subscribers saw: queued, running with its phases, then empty; never the same map twice.
        for (int i = 1; i < published.size(); ++i)
            QVERIFY(published[i] != published[i - 1]);
        QCOMPARE(published.first(), ProcessingActivities {});
        // The summary phase has a start of its own, no earlier than the transcription's.
        const auto running = [&](ProcessingPhase phase) {
            for (const ProcessingActivities& map : published) {
                const ProcessingActivity a = map.value(QStringLiteral("a"), { phase, true });
                if (map.size() == 1 && a.phase == phase && !a.isWaiting)
                    return a.phaseStartedAt;
            }
            return QDateTime();
        };
        QVERIFY(running(ProcessingPhase::transcribing).isValid());
        QVERIFY(running(ProcessingPhase::summarizing) >= running(ProcessingPhase::transcribing));
        QCOMPARE(published.last(), ProcessingActivities {});
        QCOMPARE(rig.delegate.events.last(), QStringLiteral("done a"));
        QCOMPARE(rig.delegate.results.first().summaryText, rig.summaries.reply);
        const auto& request = rig.summaries.requests.first();
        QCOMPARE(request.metadata->participants,
            (QStringList { QStringLiteral("User"), QStringLiteral("System Audio") }));
        QCOMPARE(request.metadata->duration, 30.0);
        QVERIFY(!rig.tracker.recordingID() && !rig.tracker.modelRecordingID());
        QCOMPARE(rig.transcription.unloads, 1);
        QCOMPARE(log.messages().filter(QStringLiteral("Idle: models unloaded")).size(), 1);
        QVERIFY(rig.coordinator->activities().isEmpty());
        QVERIFY(rig.coordinator->currentProcessingState().isIdle());
        // The summary pass calibrated the local summary keys (no model: no model part).
        QVERIFY(rig.defaults.contains(QStringLiteral("ProcessingEstimator.summarization.local.base")));
    }

    void summaryPassFollowsRequestAndPreference_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<bool>("autoSummarize");
        QTest::addColumn<bool>("preferencesReadable");
        QTest::addColumn<QList<S>>("stored");
        QTest::newRow("missing, summaries off") << int(ProcessingRequest::missing) << false << true
                                                << states({ S::transcribing, S::transcribed, S::completed });
        QTest::newRow("missing, preferences unreadable")
            << int(ProcessingRequest::missing) << false << false
            << states({ S::transcribing, S::transcribed, S::summarizing, S::completed });
        QTest::newRow("summary on a transcript, summaries off")
            << int(ProcessingRequest::summary) << false << true << states({ S::summarizing, S::completed });
    }
    void summaryPassFollowsRequestAndPreference()
    {
        QFETCH(int, request);
        QFETCH(bool, autoSummarize);
        QFETCH(bool, preferencesReadable);
        QFETCH(QList<S>, stored);
        Rig rig;
        const bool hasTranscript = request == int(ProcessingRequest::summary);
        rig.repo.add(QStringLiteral("a"), hasTranscript ? S::completed : S::recorded,
            hasTranscript ? std::optional<QString>(QStringLiteral("old words")) : std::nullopt);
        rig.preferences.preferences.autoSummarizeEnabled = autoSummarize;
        rig.preferences.failReads = !preferencesReadable;
        rig.start();
        rig.enqueue(static_cast<ProcessingRequest>(request), QStringLiteral("a"));
        rig.settle();
        QCOMPARE(rig.repo.states(QStringLiteral("a")), stored);
        QCOMPARE(rig.delegate.results.size(), 1);
        if (!stored.contains(S::summarizing))
            QVERIFY(rig.delegate.results.first().summaryText.isEmpty());
        if (hasTranscript)
            QCOMPARE(rig.transcription.calls, 0);
    }

    // A failed pass never replaces what the recording has: the transcript and speaker file stay
    // unless a transcript came, the summary stays, and the row can be retried.
    void failuresReachTheRowAndTheDelegate_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("message");
        const QString noSpeech
            = QStringLiteral("Transcription failed: No speech was found in the recording.");
        QTest::newRow("transcription")
            << QStringLiteral("transcription") << int(S::transcriptionFailed)
            << QStringLiteral("Transcription failed: No transcription model is selected.");
        QTest::newRow("empty transcript")
            << QStringLiteral("empty") << int(S::transcriptionFailed) << noSpeech;
        QTest::newRow("silence") << QStringLiteral(" \n ") << int(S::transcriptionFailed) << noSpeech;
        QTest::newRow("language model") << QStringLiteral("llm") << int(S::summarizationFailed)
                                        << QStringLiteral("Summarization failed: API error: bad key");
        QTest::newRow("unreadable answer") << QStringLiteral("decode") << int(S::summarizationFailed)
                                           << QStringLiteral("Summarization failed: ")
                + JSONDecodingError(QStringLiteral("content is null")).errorDescription();
        QTest::newRow("blank reply")
            << QStringLiteral("blank") << int(S::summarizationFailed)
            << QStringLiteral(
                   "Summarization failed: The LLM returned an empty summary. The model may have refused, hit "
                   "a rate limit, or run out of context. Try again or pick a different model.");
    }
    void failuresReachTheRowAndTheDelegate()
    {
        QFETCH(QString, what);
        QFETCH(int, state);
        QFETCH(QString, message);
        Rig rig;
        RecordingInfo& added = rig.repo.add(QStringLiteral("a"), S::recorded, QStringLiteral("old words"));
        added.summaryText = QStringLiteral("# Earlier minutes");
        rig.speakers.save(RecordingSpeakerSet {}, QStringLiteral("a"));
        if (what == QLatin1String("transcription"))
            rig.transcription.error
                = std::make_exception_ptr(Error(QStringLiteral("No transcription model is selected.")));
        else if (what == QLatin1String("empty"))
            rig.transcription.text.clear();
        else if (what.trimmed().isEmpty())
            rig.transcription.text = what;
        else if (what == QLatin1String("llm"))
            rig.summaries.error = std::make_exception_ptr(LLMError::apiError(QStringLiteral("bad key")));
        else if (what == QLatin1String("decode"))
            rig.summaries.error
                = std::make_exception_ptr(JSONDecodingError(QStringLiteral("content is null")));
        else
            rig.summaries.reply = QStringLiteral("  \n\n ");
        rig.start();
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"), QStringLiteral("Spell it Zoë"));
        rig.settle();
        const RecordingInfo row = rig.repo.rows.value(QStringLiteral("a"));
        QCOMPARE(int(row.state), state);
        QCOMPARE(row.errorMessage, std::optional<QString>(message));
        QCOMPARE(rig.delegate.events.last(), QStringLiteral("fail a ") + message);
        QVERIFY(rig.delegate.events.contains(QStringLiteral("state a %1").arg(state)));
        // Instructions stay for the next try; the summary and the title stay untouched.
        QCOMPARE(rig.coordinator->pendingInstructions(QStringLiteral("a")),
            std::optional<QString>(QStringLiteral("Spell it Zoë")));
        QCOMPARE(row.summaryText, std::optional<QString>(QStringLiteral("# Earlier minutes")));
        QVERIFY(!rig.repo.log.contains(QStringLiteral("a title")));
        const bool transcribed = state == int(S::summarizationFailed);
        QCOMPARE(row.transcriptionText,
            std::optional<QString>(transcribed ? rig.transcription.text : QStringLiteral("old words")));
        QCOMPARE(QFile::exists(rig.speakers.fileLocation(QStringLiteral("a"))), !transcribed);
        if (!transcribed)
            QVERIFY(rig.summaries.requests.isEmpty());
    }

    void requestsForAWaitingRecordingMerge()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("busy"), S::recorded);
        rig.repo.add(QStringLiteral("a"), S::completed, QStringLiteral("words"));
        rig.transcription.hold = true;
        auto& coordinator = rig.start();
        QVERIFY(rig.enqueueUntilTranscribing(ProcessingRequest::missing, QStringLiteral("busy")));

        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        QCOMPARE(coordinator.waitingJobs().size(), 1);
        QCOMPARE(coordinator.waitingJobs().first().firstPhase, ProcessingPhase::summarizing);
        rig.enqueue(ProcessingRequest::everything, QStringLiteral("a"));
        QCOMPARE(coordinator.waitingJobs().first().request, ProcessingRequest::everything);
        QCOMPARE(coordinator.waitingJobs().first().firstPhase, ProcessingPhase::transcribing);
        rig.enqueue(ProcessingRequest::summary, QStringLiteral("a"));
        QCOMPARE(coordinator.waitingJobs().size(), 1);
        QCOMPARE(coordinator.waitingJobs().first().request, ProcessingRequest::everything);
        QCOMPARE(coordinator.waitingJobs().first().firstPhase, ProcessingPhase::transcribing);
        QCOMPARE(coordinator.activities().value(QStringLiteral("a")),
            (ProcessingActivity { ProcessingPhase::transcribing, true }));
        const ProcessingActivity busy = coordinator.activities().value(QStringLiteral("busy"));
        QCOMPARE(busy.phase, ProcessingPhase::transcribing);
        QVERIFY(!busy.isWaiting);
        QVERIFY(busy.phaseStartedAt.isValid() && busy.phaseStartedAt <= QDateTime::currentDateTimeUtc());

        // Stopping a waiting recording removes it and stores nothing.
        test::await(coordinator.stop(QStringLiteral("a")));
        QVERIFY(coordinator.waitingJobs().isEmpty());
        QVERIFY(rig.repo.states(QStringLiteral("a")).isEmpty());
        rig.transcription.hold = false;
        rig.settle();
    }

    // A stop that comes while the enqueue still waits on the store (or on the model's name) wins.
    void aStopRightAfterAnEnqueueDropsIt_data()
    {
        QTest::addColumn<int>("request");
        QTest::newRow("missing") << int(ProcessingRequest::missing);
        QTest::newRow("everything") << int(ProcessingRequest::everything);
    }
    void aStopRightAfterAnEnqueueDropsIt()
    {
        QFETCH(int, request);
        Rig rig;
        rig.repo.add(QStringLiteral("a"), S::completed, QStringLiteral("words"));
        auto& coordinator = rig.start();
        rig.settle();
        auto enqueueing = coordinator.enqueue(
            static_cast<ProcessingRequest>(request), QStringLiteral("a"), QStringLiteral("Names"));
        auto stopping = coordinator.stop(QStringLiteral("a"));
        test::await(std::move(enqueueing));
        test::await(std::move(stopping));
        rig.settle();
        QCOMPARE(rig.transcription.calls, 0);
        QVERIFY(rig.repo.log.isEmpty());
        QVERIFY(!coordinator.pendingInstructions(QStringLiteral("a")));
        QVERIFY(coordinator.activities().isEmpty());
        // A later request runs as usual.
        rig.enqueue(static_cast<ProcessingRequest>(request), QStringLiteral("a"));
        rig.settle();
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::completed);
        QVERIFY(!rig.repo.log.isEmpty());
    }

    void stoppingATranscriptionLeavesItRetryable()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("a"), S::recorded);
        rig.transcription.hold = true;
        auto& coordinator = rig.start();
        test::LogCapture log;
        QVERIFY(rig.enqueueUntilTranscribing(ProcessingRequest::missing, QStringLiteral("a")));
        test::await(coordinator.stop(QStringLiteral("a")));
        rig.settle();
        RecordingInfo row = rig.repo.rows.value(QStringLiteral("a"));
        QCOMPARE(row.state, S::transcriptionFailed);
        QCOMPARE(row.errorMessage, std::optional<QString>(QStringLiteral("Processing was stopped")));
        QVERIFY(log.contains(QStringLiteral("[Queue] a stopped")));
        QVERIFY(!rig.delegate.events.join(QLatin1Char('\n')).contains(QStringLiteral("fail a")));
        QVERIFY(rig.delegate.events.contains(QStringLiteral("state a %1").arg(int(S::transcriptionFailed))));
        QVERIFY(!row.transcriptionText); // the stopped pass stored nothing after the stop

        // The retry is a pass of its own: the screens count its time from its own start.
        const QDateTime retried = QDateTime::currentDateTimeUtc();
        QVERIFY(rig.enqueueUntilTranscribing(ProcessingRequest::missing, QStringLiteral("a")));
        const ProcessingActivity retry = coordinator.activities().value(QStringLiteral("a"));
        QVERIFY(!retry.isWaiting);
        QVERIFY2(
            retry.phaseStartedAt >= retried, qPrintable(retry.phaseStartedAt.toString(Qt::ISODateWithMs)));
        rig.transcription.hold = false;
        rig.settle();
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::completed);
    }

    void aStopWhoseStateCannotBeStoredIsNotReported()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("a"), S::recorded);
        rig.transcription.hold = true;
        auto& coordinator = rig.start();
        QVERIFY(rig.enqueueUntilTranscribing(ProcessingRequest::missing, QStringLiteral("a")));
        rig.repo.failStateWrites = true;
        test::await(coordinator.stop(QStringLiteral("a")));
        rig.settle();
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::transcribing);
        QVERIFY(!rig.delegate.events.contains(QStringLiteral("state a %1").arg(int(S::transcriptionFailed))));
    }

    void summaryRequestDuringTranscriptionIsKeptWhenTheJobWouldNotSummarise()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("a"), S::recorded);
        rig.preferences.preferences.autoSummarizeEnabled = false;
        rig.transcription.hold = true;
        auto& coordinator = rig.start();
        QVERIFY(rig.enqueueUntilTranscribing(ProcessingRequest::missing, QStringLiteral("a")));
        rig.enqueue(ProcessingRequest::summary, QStringLiteral("a"), QStringLiteral("Use first names"));
        QCOMPARE(coordinator.waitingJobs().size(), 1);
        rig.transcription.hold = false;
        rig.settle();
        QCOMPARE(rig.summaries.requests.size(), 1);
        QCOMPARE(rig.summaries.requests.first().additionalInstructions,
            std::optional<QString>(QStringLiteral("Use first names")));
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::completed);
        QVERIFY(!coordinator.pendingInstructions(QStringLiteral("a")));
    }

    void summaryRequestDuringTranscriptionIsCoveredWhenTheJobSummarises()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("a"), S::recorded);
        rig.transcription.hold = true;
        auto& coordinator = rig.start();
        test::LogCapture log;
        QVERIFY(rig.enqueueUntilTranscribing(ProcessingRequest::missing, QStringLiteral("a")));
        rig.enqueue(ProcessingRequest::summary, QStringLiteral("a"));
        QVERIFY(coordinator.waitingJobs().isEmpty());
        QVERIFY(log.contains(QStringLiteral("already covered by the running pass")));
        // Switching summaries off meanwhile does not drop the summary that was asked for.
        rig.preferences.preferences.autoSummarizeEnabled = false;
        rig.transcription.hold = false;
        rig.settle();
        QCOMPARE(rig.summaries.requests.size(), 1);
        QCOMPARE(rig.transcription.calls, 1);
    }

    void replacementRules()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("a"), S::recorded);
        rig.repo.add(QStringLiteral("b"), S::recorded);
        rig.summaries.hold = true;
        auto& coordinator = rig.start();
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("b"));
        QVERIFY(rig.waitUntil([&] { return rig.summaries.requests.size() == 1; }));
        // A summary request while "a" summarises replaces it and goes first.
        rig.enqueue(ProcessingRequest::summary, QStringLiteral("a"));
        QCOMPARE(coordinator.waitingJobs().first().recordingID, QStringLiteral("a"));
        QCOMPARE(coordinator.waitingJobs().first().request, ProcessingRequest::summary);
        // A request while the running job is stopping goes to the end.
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        QCOMPARE(coordinator.waitingJobs().size(), 2);
        rig.summaries.hold = false;
        rig.settle();
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::completed);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("b")).state, S::completed);
    }

    void everythingIsCoveredOnlyBySameModel()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("a"), S::completed, QStringLiteral("old"));
        rig.transcription.hold = true;
        auto& coordinator = rig.start();
        test::LogCapture log;
        QVERIFY(rig.enqueueUntilTranscribing(ProcessingRequest::everything, QStringLiteral("a")));
        rig.enqueue(ProcessingRequest::everything, QStringLiteral("a"));
        QVERIFY(coordinator.waitingJobs().isEmpty());
        rig.transcription.model = QStringLiteral("whisper-large");
        rig.enqueue(ProcessingRequest::everything, QStringLiteral("a"));
        QCOMPARE(coordinator.waitingJobs().size(), 1);
        QVERIFY(log.contains(QStringLiteral("[Queue] a everything replaces the running pass")));
        rig.transcription.hold = false;
        rig.settle();
        QCOMPARE(rig.transcription.calls, 2);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::completed);
    }

    void aRecordingThatIsGoneIsSkipped()
    {
        Rig rig;
        rig.start();
        test::LogCapture log;
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("ghost"));
        rig.settle();
        QVERIFY(log.contains(QStringLiteral("[Queue] ghost is gone, skipping")));
        QCOMPARE(rig.delegate.events, QStringList { QStringLiteral("start ghost") });
        QVERIFY(rig.repo.log.isEmpty());
    }

    void repairOfInterruptedWork()
    {
        Rig rig;
        QFile audio(rig.env.root() + QStringLiteral("/salvaged.caf"));
        QVERIFY(audio.open(QIODevice::WriteOnly));
        audio.write("not empty");
        audio.close();
        rig.repo.add(QStringLiteral("t"), S::transcribing);
        rig.repo.add(QStringLiteral("d"), S::transcribed, QStringLiteral("x"));
        rig.repo.add(QStringLiteral("s"), S::summarizing, QStringLiteral("x"));
        // A relay job's estimate shows "summarizing" before its transcript is back.
        rig.repo.add(QStringLiteral("relay"), S::summarizing);
        rig.repo.add(QStringLiteral("c"), S::completed, QStringLiteral("x"));
        rig.repo.add(QStringLiteral("q"), S::recorded); // stopped, never processed
        rig.repo.add(QStringLiteral("file"), S::recording, {}, audio.fileName()).endDate.reset();
        rig.repo.add(QStringLiteral("lost"), S::recording);
        // A recording the launch's recovery has just salvaged: its file is new, its end is not.
        rig.repo.add(QStringLiteral("recovered"), S::recording, {}, audio.fileName()).endDate.reset();
        const QDateTime recoveredEnd = rig.repo.rows.value(QStringLiteral("recovered")).startDate.addSecs(42);
        rig.preferences.preferences.autoSummarizeEnabled = false;
        auto& coordinator = rig.start(false);
        QVERIFY(rig.waitUntil(
            [&] { return rig.repo.rows.value(QStringLiteral("s")).state == S::summarizationFailed; }));
        // A recording the user starts now, before the launch's recovery has ended, is left alone.
        test::await(rig.repo.createRecording(
            QStringLiteral("new"), QDateTime::currentDateTime(), QUrl(), {}, false, {}));
        QTest::qWait(30);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("lost")).state, S::recording);
        QVERIFY(rig.repo.states(QStringLiteral("q")).isEmpty());

        coordinator.recordingRecoveryFinished({ { QStringLiteral("recovered"), recoveredEnd } });
        rig.settle();
        const QString interrupted = QStringLiteral("Processing was interrupted (app was closed)");
        QCOMPARE(rig.repo.rows.value(QStringLiteral("t")).state, S::transcriptionFailed);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("t")).errorMessage, std::optional<QString>(interrupted));
        QCOMPARE(rig.repo.rows.value(QStringLiteral("d")).state, S::summarizationFailed);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("s")).errorMessage, std::optional<QString>(interrupted));
        QCOMPARE(rig.repo.rows.value(QStringLiteral("relay")).state, S::transcriptionFailed);
        QCOMPARE(
            rig.repo.rows.value(QStringLiteral("relay")).errorMessage, std::optional<QString>(interrupted));
        QVERIFY(rig.repo.states(QStringLiteral("c")).isEmpty());
        QCOMPARE(rig.repo.rows.value(QStringLiteral("lost")).state, S::transcriptionFailed);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("lost")).errorMessage,
            std::optional<QString>(
                QStringLiteral("Recording was interrupted before it could be saved (app was closed)")));
        QCOMPARE(rig.repo.rows.value(QStringLiteral("new")).state, S::recording);
        // The salvaged row gets the file's time as its end, then "recorded", and is processed.
        const RecordingInfo salvaged = rig.repo.rows.value(QStringLiteral("file"));
        QCOMPARE(salvaged.endDate, std::optional<QDateTime>(QFileInfo(audio.fileName()).lastModified()));
        QCOMPARE(rig.repo.states(QStringLiteral("file")).first(), S::recorded);
        QCOMPARE(salvaged.state, S::completed);
        QCOMPARE(
            rig.repo.rows.value(QStringLiteral("recovered")).endDate, std::optional<QDateTime>(recoveredEnd));
        QCOMPARE(rig.repo.rows.value(QStringLiteral("recovered")).state, S::completed);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("q")).state, S::completed);
        QVERIFY(!rig.delegate.events.join(QLatin1Char('\n')).contains(QStringLiteral("state t")));
    }

    void eachRowIsRepairedOnItsOwn()
    {
        Rig rig;
        QFile audio(rig.env.root() + QStringLiteral("/salvaged.caf"));
        QVERIFY(audio.open(QIODevice::WriteOnly));
        audio.write("not empty");
        audio.close();
        rig.repo.add(QStringLiteral("q"), S::recorded);
        rig.repo.add(QStringLiteral("t"), S::transcribing);
        rig.repo.add(QStringLiteral("lost"), S::recording);
        rig.repo.add(QStringLiteral("file"), S::recording, {}, audio.fileName());
        // The newest rows, repaired first, cannot be changed.
        rig.repo.add(QStringLiteral("stuck-file"), S::recording, {}, audio.fileName());
        rig.repo.add(QStringLiteral("stuck"), S::transcribing);
        rig.repo.failStateWritesOf = { QStringLiteral("stuck"), QStringLiteral("stuck-file") };
        test::LogCapture log;
        rig.start();
        rig.settle();
        QCOMPARE(rig.repo.rows.value(QStringLiteral("stuck")).state, S::transcribing);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("stuck-file")).state, S::recording);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("t")).state, S::transcriptionFailed);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("lost")).state, S::transcriptionFailed);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("file")).state, S::completed);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("q")).state, S::completed);
        QCOMPARE(rig.transcription.calls, 2); // "file" and "q"; the row that stayed "recording" is not queued
        QVERIFY(log.contains(
            QStringLiteral("Failed to recover the processing state of stuck: database is locked")));
        QVERIFY(log.contains(
            QStringLiteral("Failed to recover the processing state of stuck-file: database is locked")));
    }

    void aFailedRepairStillLetsJobsRun()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("a"), S::recorded);
        rig.repo.add(QStringLiteral("r"), S::recording);
        rig.repo.failFetchAll = true;
        test::LogCapture log;
        rig.start(false);
        rig.enqueue(ProcessingRequest::missing, QStringLiteral("a"));
        rig.settle(); // the repair ended without waiting for the recovery's signal
        QVERIFY(log.contains(QStringLiteral("Failed to recover stale processing states: disk I/O error")));
        QCOMPARE(rig.repo.rows.value(QStringLiteral("a")).state, S::completed);
        QCOMPARE(rig.repo.rows.value(QStringLiteral("r")).state, S::recording);
    }

    void aFailedRecoveryStillSignals()
    {
        Rig rig;
        rig.repo.add(QStringLiteral("lost"), S::recording);
        auto& coordinator = rig.start(false);
        try {
            RecordingRecoveryNotice notice(&coordinator);
            throw std::runtime_error("transcoding failed");
        } catch (const std::exception&) {
        }
        rig.settle();
        QCOMPARE(rig.repo.rows.value(QStringLiteral("lost")).state, S::transcriptionFailed);
    }
};

QTEST_GUILESS_MAIN(TestProcessingCoordinator)
#include "TestProcessingCoordinator.moc"
