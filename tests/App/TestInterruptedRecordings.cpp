// The launch's repair of recordings that a crash or a forced quit interrupted, over the real store
// and real partial recording files, ahead of the processing queue's own repair.

#include "App/AppDelegate.h"
#include "Audio/RecordingFileManager.h"
#include "Platform/Defaults.h"
#include "Processing/ProcessingCoordinator.h"
#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"
#include "Transcription/RecordingSpeakerStore.h"

#include "../Audio/AudioTestSupport.h"
#include "FakeUserPreferencesRepository.h"
#include "ProcessingFakes.h"
#include "TestEnvironment.h"

#include <QtTest>

using namespace velquin;
using namespace velquin::test;

namespace {

using State = RecordingProcessingState;

} // namespace

class TestInterruptedRecordings : public QObject
{
    Q_OBJECT

private slots:
    // A salvaged partial file's row gets the final file, the time of its last audio, "recorded",
    // and is processed; a row in any other state, or none, is left alone though its file is
    // salvaged; a row with nothing to salvage is failed by the queue's repair once the recovery
    // has ended; a recording started meanwhile keeps running.
    void salvagedRecordingsAreRepairedAndQueued()
    {
        TestEnvironment env;
        CoreDataManager store(QStringLiteral("VelquinDataModel"), false);
        RecordingRepository recordings(store);
        const QString folder = RecordingFileManager::recordingsDirectory();
        QVERIFY(QDir().mkpath(folder));
        const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        const auto partialOf
            = [&](const QString& id) { return folder + "/" + id + "_1700000000.partial.caf"; };
        const auto finalOf = [&](const QString& id) { return folder + "/" + id + "_1700000000.caf"; };
        const auto row = [&](const QString& id, State state, const QString& path) {
            await(recordings.createRecording(id, start, QUrl::fromLocalFile(path), std::nullopt, false, {}));
            if (state != State::recording)
                await(recordings.updateState(id, state));
        };
        row("salvaged", State::recording, partialOf("salvaged"));
        row("done", State::completed, partialOf("done"));
        row("lost", State::recording, folder + "/lost_1700000000.caf");
        row("stale", State::transcribing, folder + "/stale_1700000000.caf");
        for (const QString id : { "salvaged", "done", "orphan" })
            writePartial(partialOf(id), sine(440, 1.0, 0.3f));
        // The last audio was written a minute after the start.
        const QDateTime lastAudio = start.addSecs(60);
        QFile partial(partialOf("salvaged"));
        QVERIFY(partial.open(QIODevice::ReadWrite));
        QVERIFY(partial.setFileTime(lastAudio, QFileDevice::FileModificationTime));
        partial.close();

        Defaults defaults(env.configHome() + "/defaults.json");
        RecordingSpeakerStore speakers(env.dataHome() + "/Speakers");
        FakeTranscriptionService transcription;
        FakeSummarizationService summaries;
        FakeUserPreferencesRepository preferences;
        DelegateRecorder delegate;
        auto queue = startCoordinator(
            recordings, summaries, transcription, preferences, speakers, defaults, [] {}, delegate, false);

        // The queue's repair has noted the rows it will look at once the recovery has ended (the
        // rows it need not wait for are repaired by then).
        QVERIFY(QTest::qWaitFor(
            [&] {
                return await(recordings.fetchRecording(QStringLiteral("stale")))->state
                    == State::transcriptionFailed;
            },
            10'000));
        auto recovery = AppDelegate::recoverInterruptedRecordings(&recordings, queue.get());
        // A recording the user starts while the recovery still runs.
        await(recordings.createRecording(QStringLiteral("new"), QDateTime::currentDateTimeUtc(),
            QUrl::fromLocalFile(folder + "/new_1.caf"), std::nullopt, false, {}));
        await(std::move(recovery));
        await(queue->waitForRepair());
        await(queue->waitUntilIdle());

        const RecordingInfo salvaged = *await(recordings.fetchRecording(QStringLiteral("salvaged")));
        QCOMPARE(salvaged.recordingURL, QUrl::fromLocalFile(finalOf("salvaged")));
        QVERIFY(QFileInfo(finalOf("salvaged")).size() > 0);
        QVERIFY(!QFile::exists(partialOf("salvaged")));
        QCOMPARE(salvaged.endDate, std::optional<QDateTime>(lastAudio));
        QCOMPARE(transcription.paths, QStringList { finalOf("salvaged") });
        QCOMPARE(salvaged.state, State::completed); // processed through to its summary
        QVERIFY(!salvaged.errorMessage);

        const RecordingInfo done = *await(recordings.fetchRecording(QStringLiteral("done")));
        QCOMPARE(done.state, State::completed);
        QCOMPARE(done.recordingURL, QUrl::fromLocalFile(partialOf("done")));
        QVERIFY(QFile::exists(finalOf("done")));
        QVERIFY(QFile::exists(finalOf("orphan")));

        QCOMPARE(await(recordings.fetchRecording(QStringLiteral("lost")))->state, State::transcriptionFailed);
        QCOMPARE(await(recordings.fetchRecording(QStringLiteral("new")))->state, State::recording);
    }

    // Nothing to salvage: no row changes, and the queue's repair goes on.
    void withNothingToSalvageTheRepairGoesOn()
    {
        TestEnvironment env;
        CoreDataManager store(QStringLiteral("VelquinDataModel"), false);
        RecordingRepository recordings(store);
        await(recordings.createRecording(QStringLiteral("lost"), QDateTime::currentDateTimeUtc(),
            QUrl::fromLocalFile(env.root() + "/lost.caf"), std::nullopt, false, {}));
        Defaults defaults(env.configHome() + "/defaults.json");
        RecordingSpeakerStore speakers(env.dataHome() + "/Speakers");
        FakeTranscriptionService transcription;
        FakeSummarizationService summaries;
        FakeUserPreferencesRepository preferences;
        DelegateRecorder delegate;
        auto queue = startCoordinator(
            recordings, summaries, transcription, preferences, speakers, defaults, [] {}, delegate, false);
        await(AppDelegate::recoverInterruptedRecordings(&recordings, queue.get()));
        await(queue->waitForRepair());
        QCOMPARE(await(recordings.fetchRecording(QStringLiteral("lost")))->state, State::transcriptionFailed);
        QCOMPARE(transcription.calls, 0);
    }
};

QTEST_GUILESS_MAIN(TestInterruptedRecordings)
#include "TestInterruptedRecordings.moc"
