#include "LogCapture.h"
#include "PanelRig.h"

#include "Audio/RecordingFileManager.h"
#include "Platform/Defaults.h"
#include "Platform/NotificationHub.h"
#include "Processing/TranscriptionProgressTracker.h"
#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"
#include "Store/StoreContext.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "Transcription/VoicePrintStore.h"
#include "UI/Common/RecordingController.h"
#include "UI/Panel/RecordingListModel.h"
#include "UI/Panel/RecordingSearch.h"
#include "UI/Panel/TopicStore.h"
#include "UI/Panel/VelquinViewModel.h"
#include "UI/Recording/SummaryViewModel.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>

using namespace velquin;
using namespace velquin::test;

namespace {

// The real store, whose background connections open only when the test lets them (or after a
// second), and which counts the readers still opening one.
class GatedStore : public velquin::CoreDataManagerType
{
public:
    explicit GatedStore(velquin::CoreDataManagerType& inner)
        : m_inner(inner)
    {
    }
    std::atomic<int> inside { 0 };
    QSemaphore open;

    velquin::StoreContext& viewContext() override { return m_inner.viewContext(); }
    std::unique_ptr<velquin::StoreContext> newBackgroundContext() override
    {
        ++inside;
        open.tryAcquire(1, 1000);
        std::unique_ptr<velquin::StoreContext> context = m_inner.newBackgroundContext();
        --inside;
        return context;
    }

private:
    velquin::CoreDataManagerType& m_inner;
};

} // namespace

class TestVelquinViewModel : public QObject
{
    Q_OBJECT

private slots:
    void listFollowsTheStoreWithoutLoadingTexts()
    {
        Rig rig;
        for (int i = 0; i < 21; ++i)
            rig.add(QString("R%1").arg(i, 2, 10, QChar('0')), 1000 + i, QString("Meeting %1").arg(i),
                QString(5000, QChar('x')), QString("Attendees: Ana, Ben\n# Notes"));
        rig.reload();
        QCOMPARE(rig.vm->currentRecordings().size(), 21);
        QCOMPARE(rig.vm->displayedRecordings().size(), 20); // the 20 newest without a filter
        QCOMPARE(rig.vm->displayedRecordings().first().id, QString("R20"));
        QCOMPARE(rig.vm->listHeader(), QString("Recent"));
        const RecordingListing& first = rig.vm->currentRecordings().first();
        QVERIFY(first.hasTranscript && first.hasSummary);
        // Neither transcript nor summary is read to list them. (Checked on a load of its own: a
        // row the store announced late as changed is re-read whole, summary included.)
        const QList<RecordingListing> listed = await(RecordingListSource(rig.store).fetchListing());
        QCOMPARE(listed.size(), 21);
        QVERIFY(std::none_of(listed.begin(), listed.end(),
            [](const RecordingListing& r) { return r.summaryHead.has_value(); }));
        QVERIFY(std::all_of(
            listed.begin(), listed.end(), [](const RecordingListing& r) { return r.hasSummary; }));
        rig.vm->recordings()->get(0); // drawing a row asks for its summary's first lines
        QTRY_COMPARE(rig.vm->recordings()->get(0).value("people").toString(), QString("Ana, Ben"));

        // A change re-reads that row; a deletion removes it without a read.
        await(rig.repository.updateTitle("R05", "Renamed elsewhere"));
        QTRY_VERIFY_WITH_TIMEOUT(
            std::any_of(rig.vm->currentRecordings().begin(), rig.vm->currentRecordings().end(),
                [](const RecordingListing& r) { return r.applicationName == QString("Renamed elsewhere"); }),
            5000);
        await(rig.repository.deleteRecording("R20"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.vm->currentRecordings().size(), 20, 5000);
        QCOMPARE(rig.vm->displayedRecordings().first().id, QString("R19"));
        // A change for a row the list lacks reloads the whole list.
        rig.add("NEW", 5000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.vm->currentRecordings().first().id, QString("NEW"), 5000);
    }

    void searchAndTopicFilter()
    {
        Rig rig;
        rig.add("A", 1000, QString("Budget review"), QString("we talked about hiring"));
        rig.add(
            "B", 1001, std::nullopt, QString("Nothing here.\nThe BUDGET for Q3 is tight"), QString("sum"));
        rig.add("C", 1002, QString("Standup"), std::nullopt, QString("Budget mentioned in summary"));
        rig.add("D", 1003);
        rig.reload();

        rig.search("   ");
        QVERIFY(!rig.vm->trimmedSearchQuery());
        QCOMPARE(rig.vm->listHeader(), QString("Recent"));

        rig.search("  budGET ");
        QCOMPARE(rig.displayedIDs(), QStringList({ "C", "B", "A" })); // list order, every field, any case
        QCOMPARE(rig.vm->listHeader(), QString("3 results"));
        QCOMPARE(rig.vm->snippetFor("B"), QString("Nothing here. The BUDGET for Q3 is tight"));
        QCOMPARE(rig.vm->snippetFor("A"), QString()); // a title hit has no excerpt
        QCOMPARE(rig.vm->snippetFor("C"), QString("Budget mentioned in summary"));

        const Topic sales = *rig.topics.createTopic("Sales");
        rig.topics.assign(sales.id, "B");
        rig.topics.assign(sales.id, "D");
        rig.vm->setSelectedTopicID(sales.id);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.vm->isSearching(), 5000);
        QCOMPARE(rig.displayedIDs(), QStringList({ "B" })); // the topic and the query
        QCOMPARE(rig.vm->listHeader(), QString("1 result"));

        rig.search("");
        QCOMPARE(rig.displayedIDs(), QStringList({ "D", "B" }));
        rig.search("quarterly");
        QVERIFY(rig.displayedIDs().isEmpty());
        QCOMPARE(rig.vm->noMatchMessage(), QString("No matches for “quarterly”"));
        rig.search("");
        rig.vm->setSelectedTopicID(rig.topics.createTopic("Empty")->id);
        QCOMPARE(rig.vm->noMatchMessage(), QString("No recordings labeled “Empty”"));

        // A row that changes is searched with its new text; typing on narrows the last result.
        rig.vm->setSelectedTopicID(std::nullopt);
        rig.search("hiring");
        QCOMPARE(rig.displayedIDs(), QStringList({ "A" }));
        await(rig.repository.updateTranscription("D", "Hiring plan"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.vm->currentRecordings().first().hasTranscript, 5000);
        rig.search("hiring p");
        QCOMPARE(rig.displayedIDs(), QStringList({ "D" }));

        // Letters beyond ASCII match in either case; a match never spans title and transcript.
        rig.add("E", 1004, QString("Ops"), QString("Réunion avec MÜLLER"));
        rig.reload();
        rig.search("müller");
        QCOMPARE(rig.displayedIDs(), QStringList({ "E" }));
        QCOMPARE(rig.vm->snippetFor("E"), QString("Réunion avec MÜLLER"));
        rig.search("RÉUNION");
        QCOMPARE(rig.displayedIDs(), QStringList({ "E" }));
        rig.search("opsréunion");
        QVERIFY(rig.displayedIDs().isEmpty());
    }

    // Excerpts are made with the search for the first rows, and for the others when they are drawn.
    void excerptsOfLaterRowsOnDemand()
    {
        Rig rig;
        const int count = RecordingSearch::kSnippetCount + 6;
        for (int i = 0; i < count; ++i)
            rig.add(QString("R%1").arg(i, 2, 10, QChar('0')), 1000 + i, std::nullopt,
                QString("Item %1 of the agenda").arg(i));
        rig.reload();
        rig.search("agenda");
        QCOMPARE(rig.vm->displayedRecordings().size(), count);
        const QString last = rig.vm->displayedRecordings().last().id;
        QVERIFY(!rig.vm->snippetFor(rig.vm->displayedRecordings().first().id).isEmpty());
        QVERIFY(rig.vm->snippetFor(last).isEmpty());
        QCOMPARE(rig.vm->recordings()->get(count - 1).value("snippet").toString(), QString());
        QTRY_COMPARE(rig.vm->recordings()->get(count - 1).value("snippet").toString(),
            QString("Item 0 of the agenda"));
    }

    // Quitting while excerpts were being read used to free the store under the reader: the search
    // must not let go before every excerpt read has left the store.
    void excerptReadersEndBeforeTheSearchGoes()
    {
        Rig rig;
        rig.add("A", 1000, std::nullopt, QString("the agenda"));
        GatedStore gated(rig.store);
        auto search = std::make_unique<RecordingSearch>(gated);
        search->requestExcerpts("agenda", { "A" });
        QTRY_VERIFY_WITH_TIMEOUT(gated.inside.load() == 1, 5000); // the reader is opening the store
        search.reset();
        QCOMPARE(gated.inside.load(), 0);
        gated.open.release(1);
        QThreadPool::globalInstance()->waitForDone();
    }

    // Only the newest query's result reaches the list: an older search is cancelled by the next.
    void newerQueryWins()
    {
        Rig rig;
        rig.add("A", 1000, QString("alpha"));
        rig.add("B", 1001, QString("beta"));
        rig.reload();
        QList<QStringList> shown;
        connect(rig.vm.get(), &VelquinViewModel::displayedRecordingsChanged, this, [&] {
            if (!rig.vm->isSearching())
                shown << rig.displayedIDs();
        });
        rig.vm->setSearchQuery("alp");
        rig.vm->setSearchQuery("bet");
        QTRY_VERIFY_WITH_TIMEOUT(!rig.vm->isSearching(), 5000);
        QCOMPARE(rig.displayedIDs(), QStringList({ "B" }));
        for (const QStringList& ids : shown)
            QVERIFY(!ids.contains("A"));
    }

    void startStopQueuesTheRecording()
    {
        Rig rig;
        rig.vm->setMicrophoneEnabled(true);
        QCOMPARE(rig.defaults.boolValue("microphoneEnabled"), std::optional<bool>(true));
        rig.vm->startRecording();
        QVERIFY(rig.vm->isRecording()); // at once, before the capture runs
        rig.settle();
        const QString id = rig.controller->currentRecordingIDText();
        QVERIFY(!id.isEmpty());
        QCOMPARE(rig.vm->currentRecordings().first().id, id); // at the front at once
        QCOMPARE(rig.row(id)->state, RecordingProcessingState::recording);
        QVERIFY(rig.row(id)->hasMicrophoneAudio);

        rig.session->pipeline->system = 0.2f;
        rig.session->pipeline->mic = 0.7f;
        rig.session->pipeline->systemProblem = "System audio is silent.";
        rig.controller->updateLevels();
        QCOMPARE(rig.controller->microphoneLevel(), 0.7f);
        QCOMPARE(rig.controller->sourceProblem(), QString("System audio is silent."));
        for (int i = 0; i < 65; ++i)
            rig.controller->tickDuration();
        QCOMPARE(formatDuration(rig.controller->duration()), QString("1:05"));

        rig.vm->stopRecording();
        QVERIFY(!rig.vm->isRecording());
        QCOMPARE(rig.controller->duration(), 0.0);
        rig.settle();
        const RecordingInfo row = *rig.row(id);
        QCOMPARE(row.state, RecordingProcessingState::recorded);
        QVERIFY(row.endDate);
        QVERIFY(QFile::exists(row.recordingURL.toLocalFile()));
        QCOMPARE(rig.processing.enqueued.size(), 1);
        QCOMPARE(rig.processing.enqueued.first().recordingID, id);
        QCOMPARE(rig.processing.enqueued.first().request, ProcessingRequest::missing);
        LogCapture log;
        await(rig.controller->stopRecording());
        QVERIFY(log.contains("stopRecording called while isRecording is already false"));
    }

    // A stop or discard pressed while the capture is still starting used to leave it running with
    // nothing able to stop it.
    void stopOrDiscardWhileStarting_data()
    {
        QTest::addColumn<bool>("discard");
        QTest::newRow("stop") << false;
        QTest::newRow("discard") << true;
    }
    void stopOrDiscardWhileStarting()
    {
        QFETCH(bool, discard);
        Rig rig;
        rig.session->holdStart = true;
        rig.vm->startRecording();
        QTRY_COMPARE_WITH_TIMEOUT(rig.session->sessions, 1, 5000);
        const QString id = rig.controller->currentRecordingIDText();
        if (discard)
            rig.vm->discardRecording();
        else
            rig.vm->stopRecording();
        QVERIFY(!rig.vm->isRecording());
        rig.vm->startRecording(); // ignored until the pending start has settled
        rig.session->holdStart = false;
        rig.settle();
        QCOMPARE(rig.session->sessions, 1);
        QCOMPARE(rig.coordinator.state().kind, RecordingState::Kind::idle);
        QCOMPARE(rig.session->pipeline->stops, 1);
        if (discard) {
            QVERIFY(!rig.row(id));
            QVERIFY(!QFile::exists(rig.session->pipeline->finalPath));
            QVERIFY(!QFile::exists(rig.session->pipeline->partialPath));
            QVERIFY(rig.processing.enqueued.isEmpty());
        } else {
            QCOMPARE(rig.row(id)->state, RecordingProcessingState::recorded);
            QCOMPARE(rig.processing.enqueued.size(), 1);
        }
    }

    // Flags out of step with a capture already running: the start adopts it (its id is in its file
    // name) instead of leaving it unstoppable; its stop gives the audio a row.
    void startAdoptsARunningCapture()
    {
        Rig rig;
        RecordingConfiguration configuration;
        configuration.id = "ORPHAN-1";
        configuration.baseURL = rig.coordinator.fileManager()->recordingURL("ORPHAN-1");
        rig.coordinator.fileManager()->ensureRecordingsDirectory();
        await(rig.coordinator.startRecording(configuration));
        rig.vm->startRecording();
        rig.settle();
        QVERIFY(rig.vm->isRecording());
        QCOMPARE(rig.session->sessions, 1); // no second recording
        QCOMPARE(rig.controller->currentRecordingIDText(), QString("ORPHAN-1"));
        rig.vm->stopRecording();
        rig.settle();
        QCOMPARE(rig.coordinator.state().kind, RecordingState::Kind::idle);
        QCOMPARE(rig.row("ORPHAN-1")->state, RecordingProcessingState::recorded);
        QCOMPARE(rig.processing.enqueued.size(), 1);
    }

    // The row of a recording whose audio is (or will be) on disk is never deleted: it is marked
    // failed with the reason, which the user sees.
    void unfinishedRecordingKeepsItsRow_data()
    {
        QTest::addColumn<int>("failure"); // 0 final file not written, 1 store write fails
        QTest::newRow("final file not written") << 0;
        QTest::newRow("store write after transcode fails") << 1;
    }
    void unfinishedRecordingKeepsItsRow()
    {
        QFETCH(int, failure);
        Rig rig;
        rig.vm->startRecording();
        rig.settle();
        const QString id = rig.controller->currentRecordingIDText();
        if (failure == 0)
            rig.session->pipeline->stopError = "Disk full";
        else
            rig.store.failNthWrite(3); // end date, state, then the file URL after the transcode
        rig.vm->stopRecording();
        rig.settle();
        rig.store.failNthWrite(0);
        const std::optional<RecordingInfo> row = rig.row(id);
        QVERIFY(row);
        QCOMPARE(row->state, RecordingProcessingState::transcriptionFailed);
        QVERIFY(row->errorMessage && !row->errorMessage->isEmpty());
        QVERIFY(rig.vm->showErrorToast());
        QVERIFY(!rig.vm->errorMessage().isEmpty());
        QVERIFY(rig.processing.enqueued.isEmpty());
        QVERIFY(QFile::exists(
            failure == 0 ? rig.session->pipeline->partialPath : rig.session->pipeline->finalPath));
        QTRY_COMPARE_WITH_TIMEOUT(
            rig.vm->currentRecordings().first().state, RecordingProcessingState::transcriptionFailed, 5000);
    }

    void failedRowCreationLeavesNothing()
    {
        Rig rig;
        rig.store.failNthWrite(1);
        rig.vm->startRecording();
        rig.settle();
        rig.store.failNthWrite(0);
        QVERIFY(!rig.vm->isRecording());
        QCOMPARE(rig.coordinator.state().kind, RecordingState::Kind::idle);
        QVERIFY(!QFile::exists(rig.session->pipeline->finalPath));
        QVERIFY(!QFile::exists(rig.session->pipeline->partialPath));
        QVERIFY(rig.vm->showErrorToast());
        QVERIFY(rig.vm->currentRecordings().isEmpty());
    }

    void startFailuresRaiseTheRightAlert_data()
    {
        QTest::addColumn<int>("error"); // 0 screen, 1 microphone, 2 other
        QTest::newRow("Screen in capitals") << 0;
        QTest::newRow("microphone denied") << 1;
        QTest::newRow("other") << 2;
    }
    void startFailuresRaiseTheRightAlert()
    {
        QFETCH(int, error);
        Rig rig;
        rig.session->failWith = error == 0 ? AudioCaptureError::coreAudioError("Screen Recording not allowed")
            : error == 1                   ? AudioCaptureError::microphonePermissionDenied()
                                           : AudioCaptureError::coreAudioError("No such device");
        rig.vm->startRecording();
        rig.settle();
        QVERIFY(!rig.vm->isRecording());
        QCOMPARE(rig.vm->showScreenPermissionAlert(), error == 0);
        QCOMPARE(rig.vm->showMicPermissionAlert(), error == 1);
        QCOMPARE(rig.vm->showErrorToast(), error == 2);
        QVERIFY(rig.vm->currentRecordings().isEmpty());
        if (error == 1) {
            rig.session->failWith.reset();
            rig.vm->recordWithoutMicrophone();
            rig.settle();
            QVERIFY(rig.vm->isRecording());
            QVERIFY(!rig.row(rig.controller->currentRecordingIDText())->hasMicrophoneAudio);
        }
    }

    void discardRemovesEverything()
    {
        Rig rig;
        rig.vm->startRecording();
        rig.settle();
        const QString id = rig.controller->currentRecordingIDText();
        rig.topics.assign(rig.topics.createTopic("Ops")->id, id);
        rig.vm->discardRecording();
        rig.settle();
        QVERIFY(!rig.row(id));
        QVERIFY(!QFile::exists(rig.session->pipeline->finalPath));
        QVERIFY(!rig.topics.topicForRecording(id));
        QVERIFY(rig.vm->currentRecordings().isEmpty());
    }

    // A discard whose row cannot be deleted used to leave a phantom "recording" whose audio was gone.
    void failedDiscardKeepsRowAndAudio()
    {
        Rig rig;
        rig.vm->startRecording();
        rig.settle();
        const QString id = rig.controller->currentRecordingIDText();
        rig.store.failNthWrite(1);
        rig.vm->discardRecording();
        rig.settle();
        rig.store.failNthWrite(0);
        const std::optional<RecordingInfo> row = rig.row(id);
        QVERIFY(row);
        QCOMPARE(row->state, RecordingProcessingState::transcriptionFailed);
        QVERIFY(QFile::exists(row->recordingURL.toLocalFile()));
        QVERIFY(rig.vm->errorMessage().startsWith("Couldn't discard recording: "));
        QVERIFY(rig.vm->showErrorToast());
    }

    // A recording deleted while its stop was still writing the final file used to come back with a
    // new row and be queued, its audio sent to the provider. Both deletes (the list and the recording
    // screen) are tried in that window: the recording stays deleted and its audio goes.
    void deleteWhileStopping_data()
    {
        QTest::addColumn<bool>("fromRecordingScreen");
        QTest::newRow("home list") << false;
        QTest::newRow("recording screen") << true;
    }
    void deleteWhileStopping()
    {
        QFETCH(bool, fromRecordingScreen);
        Rig rig;
        TranscriptionProgressTracker tracker;
        VoicePrintStore voices { rig.env.dataHome() + "/Velquin/voiceprints.json" };
        SummaryViewModel::Dependencies d;
        d.recordingRepository = &rig.repository;
        d.processingCoordinator = &rig.processing;
        d.transcriptionProgressTracker = &tracker;
        d.speakerStore = &rig.speakers;
        d.voicePrintStore = &voices;
        d.topicStore = &rig.topics;
        d.defaults = &rig.defaults;
        d.copyToClipboard = [](const QString&) {};
        SummaryViewModel screen(d);

        rig.vm->startRecording();
        rig.settle();
        const QString id = rig.controller->currentRecordingIDText();
        rig.session->pipeline->holdStop = true;
        QSignalSpy stopped(rig.controller.get(), &RecordingController::recordingStopped);
        rig.vm->stopRecording();
        QTRY_COMPARE_WITH_TIMEOUT(rig.session->pipeline->stops, 1, 5000); // the final file is being written
        QCOMPARE(rig.row(id)->state, RecordingProcessingState::recorded);

        if (fromRecordingScreen) {
            await(screen.loadTask(id));
            QVERIFY(await(screen.deleteRecording()));
        } else {
            await(rig.vm->deleteRecording(id));
        }
        QVERIFY(!rig.row(id));
        rig.session->pipeline->holdStop = false;
        QVERIFY(stopped.wait(5000));
        rig.settle();

        QVERIFY(!rig.row(id));
        QVERIFY(rig.processing.enqueued.isEmpty());
        QVERIFY(!QFile::exists(rig.session->pipeline->finalPath));
        QVERIFY(!QFile::exists(rig.session->pipeline->partialPath));
        QVERIFY(rig.vm->errorMessage().isEmpty());
        rig.reload();
        QVERIFY(!rig.displayedIDs().contains(id));
    }

    void deleteRecording()
    {
        Rig rig;
        const RecordingInfo a = rig.add("A", 1000, QString("A"));
        rig.add("B", 1001);
        rig.reload();
        rig.topics.assign(rig.topics.createTopic("Ops")->id, "A");
        // A failed delete leaves everything, processing included, as it was.
        rig.store.failNthWrite(1);
        await(rig.vm->deleteRecording("A"));
        rig.store.failNthWrite(0);
        QVERIFY(rig.vm->errorMessage().startsWith("Couldn't delete recording: "));
        QVERIFY(rig.processing.stopped.isEmpty());
        QVERIFY(rig.row("A"));
        QVERIFY(QFile::exists(a.recordingURL.toLocalFile()));

        await(rig.vm->deleteRecording("A"));
        QCOMPARE(rig.processing.stopped, QStringList({ "A" }));
        QVERIFY(!rig.row("A"));
        QVERIFY(!QFile::exists(a.recordingURL.toLocalFile()));
        QVERIFY(!rig.topics.topicForRecording("A"));
        QCOMPARE(rig.vm->currentRecordings().size(), 1);

        // Deleting the recording being captured stops the capture first.
        rig.vm->startRecording();
        rig.settle();
        const QString live = rig.controller->currentRecordingIDText();
        await(rig.vm->deleteRecording(live));
        rig.settle();
        QVERIFY(!rig.vm->isRecording());
        QCOMPARE(rig.coordinator.state().kind, RecordingState::Kind::idle);
        QVERIFY(!rig.row(live));
        QVERIFY(!QFile::exists(rig.session->pipeline->finalPath));
    }

    void renameTrimsAndIgnoresBlank()
    {
        Rig rig;
        rig.add("A", 1000, QString("Old"));
        rig.reload();
        await(rig.vm->renameRecording("A", "  New name \n"));
        QCOMPARE(rig.row("A")->applicationName, std::optional<QString>("New name"));
        QCOMPARE(rig.vm->currentRecordings().first().applicationName, std::optional<QString>("New name"));
        LogCapture log;
        await(rig.vm->renameRecording("A", "   "));
        QCOMPARE(rig.row("A")->applicationName, std::optional<QString>("New name"));
        await(rig.vm->renameRecording("MISSING", "x"));
        QCOMPARE(rig.vm->errorMessage(),
            QString("Couldn't rename recording: Recording with ID 'MISSING' not found"));
    }

    void processingFailuresAreShown()
    {
        Rig rig;
        rig.processing.m_delegate->processingDidFail("A", ProcessingError::networkError("offline"));
        QVERIFY(rig.vm->showErrorToast());
        QVERIFY(rig.vm->errorMessage().endsWith(". You can retry from the recordings list."));
        rig.processing.m_delegate->processingDidFail("A", ProcessingError::cancelled());
        QCOMPARE(rig.vm->errorMessage(), ProcessingError::cancelled().errorDescription());
        rig.processing.receiver({ { "A", ProcessingActivity { ProcessingPhase::transcribing, true } } });
        QVERIFY(rig.vm->processingActivities().contains("A"));
    }

    // Switching automatic detection on in the settings used to need a restart.
    void meetingDetectionFollowsThePreference()
    {
        Rig rig;
        QCOMPARE(rig.detection.starts, 0);
        rig.preferences.preferences.autoDetectMeetings = true;
        QSignalSpy followed(rig.vm.get(), &VelquinViewModel::meetingDetectionFollowed);
        NotificationHub::instance().post(kPreferencesDidChangeNotification);
        QTRY_COMPARE_WITH_TIMEOUT(followed.size(), 1, 5000);
        QCOMPARE(rig.detection.starts, 1);
        rig.detection.publish(
            MeetingState::active({ "Zoom", "Zoom Meeting", MeetingConfidence::high }, std::nullopt));
        QCOMPARE(rig.controller->detectedMeetingApp(), QString("Zoom"));
        rig.preferences.preferences.autoDetectMeetings = false;
        NotificationHub::instance().post(kPreferencesDidChangeNotification);
        QTRY_COMPARE_WITH_TIMEOUT(followed.size(), 2, 5000);
        QCOMPARE(rig.detection.stops, 1);
        QVERIFY(!rig.controller->meetingDetected());
        // Without window titles detection is not started.
        rig.permissions->screen = false;
        rig.preferences.preferences.autoDetectMeetings = true;
        LogCapture log;
        NotificationHub::instance().post(kOnboardingDidCompleteNotification);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Meeting detection permission denied"), 5000);
        QCOMPARE(rig.detection.starts, 1);
    }
};

QTEST_MAIN(TestVelquinViewModel)
#include "TestVelquinViewModel.moc"
