/*
 * Checks how recordings are created, changed, moved and deleted, and which notifications go out
 * with it. Each test gets a new memory store and a repository with a clock made for tests, so
 * times can be compared exactly. The usual course is to create rows, start a NotificationRecorder,
 * run the operation, and compare the fetched rows and the recorded messages. Failures are set on
 * the store with failNthWrite(), and odd rows are planted with raw SQL.
 */
#include "Store/RecordingRepository.h"
#include "StoreFixture.h"

#include <QtTest>

using namespace velquin;
using velquin::test::await;

namespace {
// The recorders listen for both names, so a test about changes also notices a deletion message
// that should not be there.
const QStringList kBoth { kRecordingDidChangeNotification, kRecordingDidDeleteNotification };
}

class TestRecordingRepository : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnvironment> m_env;
    std::unique_ptr<CoreDataManager> m_store;
    std::unique_ptr<RecordingRepository> m_repo;

    // Creates a recording that began an hour before the clock's start, has no microphone file and
    // is named "Zoom", the title that several tests expect to find unchanged. Without a path, the
    // file is named after the id: create("A") gives /rec/A.caf.
    RecordingInfo create(const QString& id, const QString& path = QString())
    {
        return await(m_repo->createRecording(id, test::clockStart().addSecs(-3600),
            QUrl::fromLocalFile(path.isEmpty() ? "/rec/" + id + ".caf" : path), std::nullopt, false,
            QStringLiteral("Zoom")));
    }

private slots:
    void init()
    {
        m_env = std::make_unique<test::TestEnvironment>();
        m_store = std::make_unique<CoreDataManager>(QStringLiteral("VelquinDataModel"), true);
        // The clock is handed in so that the first time stamp is clockStart() and later ones come
        // after it. With the system clock, two quick steps could get equal times and the checks on
        // order would be unreliable.
        m_repo = std::make_unique<RecordingRepository>(*m_store, test::steppingClock());
    }
    void cleanup()
    {
        // The repository goes before the store it refers to, and the environment goes last.
        m_repo.reset();
        m_store.reset();
        m_env.reset();
    }

    void createStoresRecordingStateAndTimesAndAnnouncesNothing()
    {
        // Started before the creation, so that a message sent by it would be recorded.
        test::NotificationRecorder recorder(kBoth);
        const QDateTime start = test::clockStart().addSecs(-60);
        const RecordingInfo created = await(m_repo->createRecording("A", start,
            QUrl::fromLocalFile("/r/A_1.caf"), QUrl::fromLocalFile("/r/A_mic.caf"), true, std::nullopt));
        QCOMPARE(created.id, "A");
        QCOMPARE(created.state, RecordingProcessingState::recording);
        QCOMPARE(created.startDate, start);
        // createdAt and modifiedAt come from the repository's clock, while startDate is the
        // caller's value, here a minute earlier.
        QCOMPARE(created.createdAt, test::clockStart());
        QCOMPARE(created.modifiedAt, test::clockStart());
        QCOMPARE(created.recordingURL, QUrl::fromLocalFile("/r/A_1.caf"));
        QCOMPARE(created.microphoneURL, std::optional(QUrl::fromLocalFile("/r/A_mic.caf")));
        QVERIFY(!created.applicationName);
        // Compares the whole value returned on creation with the one read back, so a field that is
        // lost or rounded on its way to the database shows up.
        QCOMPARE(await(m_repo->fetchRecording("A")), std::optional(created));
        // The column holds a plain path, not a URL with its scheme. Queries that match on the path
        // depend on this form.
        QCOMPARE(test::rawValue(*m_store, "SELECT recordingURL FROM UserRecording").toString(), "/r/A_1.caf");
        QVERIFY(recorder.received().isEmpty());
    }

    // The rows get rising creation times from the test clock, so the newest-first order is well
    // defined: the row made last is listed first.
    void fetchAllIsNewestFirst()
    {
        QVERIFY(await(m_repo->fetchAllRecordings()).isEmpty());
        create("first");
        create("second");
        create("third");
        QStringList ids;
        for (const RecordingInfo& info : await(m_repo->fetchAllRecordings()))
            ids << info.id;
        QCOMPARE(ids, QStringList({ "third", "second", "first" }));
    }

    void missingRowThrowsNotFoundAndAnnouncesNothing_data()
    {
        // Each row of the table holds an operation as a function, so that one test body covers the
        // changing calls that take an id.
        QTest::addColumn<std::function<QCoro::Task<void>(RecordingRepository&)>>("operation");
        using Op = std::function<QCoro::Task<void>(RecordingRepository&)>;
        // The lambda is wrapped in Op because the value has to be of exactly the type declared for
        // the column.
        QTest::newRow("mutate") << Op(
            [](auto& r) { return r.mutateRecording("nope", [](UserRecording&) {}); });
        QTest::newRow("state") << Op(
            [](auto& r) { return r.updateState("nope", RecordingProcessingState::completed); });
        QTest::newRow("endDate") << Op(
            [](auto& r) { return r.updateEndDate("nope", QDateTime::currentDateTimeUtc()); });
        QTest::newRow("transcript") << Op([](auto& r) { return r.updateTranscription("nope", "t"); });
        QTest::newRow("summary") << Op([](auto& r) { return r.updateSummary("nope", "s"); });
        QTest::newRow("files") << Op(
            [](auto& r) { return r.updateFiles("nope", QUrl::fromLocalFile("/x"), std::nullopt); });
        QTest::newRow("title") << Op([](auto& r) { return r.updateTitle("nope", "t"); });
        QTest::newRow("delete") << Op([](auto& r) { return r.deleteRecording("nope"); });
    }
    void missingRowThrowsNotFoundAndAnnouncesNothing()
    {
        QFETCH(std::function<QCoro::Task<void>(RecordingRepository&)>, operation);
        // With another row present, a delete that ignored the id would lower the count checked at
        // the end.
        create("other");
        test::NotificationRecorder recorder(kBoth);
        try {
            // The error arises inside the task and reaches the test when the task is awaited.
            await(operation(*m_repo));
            QFAIL("expected recordingNotFound");
        } catch (const RecordingRepositoryError& error) {
            QCOMPARE(error.errorDescription(), "Recording with ID 'nope' not found");
            QCOMPARE(error.id(), "nope");
        }
        QVERIFY(recorder.received().isEmpty());
        QVERIFY(!await(m_repo->fetchRecording("nope")));
        QCOMPARE(await(m_repo->fetchAllRecordings()).size(), 1);
    }

    void changesAdvanceModifiedAtAndAnnounceEvenWhenNothingChanged()
    {
        // Keeps the times from creation to compare with those after the change.
        const RecordingInfo created = create("A");
        test::NotificationRecorder recorder(kBoth);
        await(m_repo->updateTitle("A", "Zoom")); // the title it already has
        const RecordingInfo after = *await(m_repo->fetchRecording("A"));
        // The strict comparison relies on the test clock moving on between the two calls.
        QVERIFY(after.modifiedAt > created.modifiedAt);
        QCOMPARE(after.createdAt, created.createdAt);
        QCOMPARE(recorder.received(), QStringList { kRecordingDidChangeNotification + " A" });
    }

    // Sends each kind of change to one row and reads the row at the end, so a change that damaged
    // an attribute set before it would be noticed.
    void rowChangesSetTheirAttributes()
    {
        create("A");
        const QDateTime end = test::clockStart().addSecs(120);
        // Sets an error message first, so that the next state change has something to clear.
        await(m_repo->updateState("A", RecordingProcessingState::transcriptionFailed, QString("Boom")));
        QCOMPARE(await(m_repo->fetchRecording("A"))->errorMessage, std::optional<QString>("Boom"));
        await(m_repo->updateState("A", RecordingProcessingState::completed)); // no message clears it
        await(m_repo->updateEndDate("A", end));
        // Holds an accented letter, an emoji that takes two UTF-16 units, a line break, Chinese
        // characters and an e with a separate combining accent. The text must come back unit for
        // unit, without being normalized or cut.
        const QString transcript = QString::fromUtf8("h\u00e9llo \U0001F44B there\n\u6f22\u5b57 e\u0301");
        await(m_repo->updateTranscription("A", transcript));
        await(m_repo->updateSummary("A", "# Notes"));
        await(m_repo->updateTitle("A", "Weekly sync"));
        await(m_repo->updateFiles("A", std::nullopt, QUrl::fromLocalFile("/r/mic.caf")));
        const RecordingInfo info = *await(m_repo->fetchRecording("A"));
        QCOMPARE(info.state, RecordingProcessingState::completed);
        QVERIFY(!info.errorMessage);
        QCOMPARE(info.endDate, std::optional(end));
        QCOMPARE(info.transcriptionText, std::optional(transcript));
        QCOMPARE(info.summaryText, std::optional<QString>("# Notes"));
        QCOMPARE(info.applicationName, std::optional<QString>("Weekly sync"));
        QCOMPARE(info.recordingURL, QUrl::fromLocalFile("/rec/A.caf")); // left out: kept
        QCOMPARE(info.microphoneURL, std::optional(QUrl::fromLocalFile("/r/mic.caf")));
    }

    void concurrentChangesOfDifferentAttributesAllSurvive()
    {
        create("A");
        // Started together, each on its own worker connection; none may undo another.
        std::vector<QCoro::Task<void>> tasks;
        // A QCoro::Task begins to run when the function is called, not when it is awaited, so the
        // six changes are under way before the loop waits for the first.
        tasks.push_back(m_repo->updateTitle("A", "Title"));
        tasks.push_back(m_repo->updateTranscription("A", "Transcript"));
        tasks.push_back(m_repo->updateSummary("A", "Summary"));
        tasks.push_back(m_repo->updateState("A", RecordingProcessingState::transcribed));
        tasks.push_back(m_repo->updateEndDate("A", test::clockStart()));
        tasks.push_back(m_repo->updateFiles("A", std::nullopt, QUrl::fromLocalFile("/m")));
        // A task can be moved but not copied, hence the move into await(). All six must have
        // finished before the row is read.
        for (auto& task : tasks)
            await(std::move(task));
        // A change that wrote back the whole row from an earlier reading would undo its
        // neighbours, and at least one of these values would be the old one.
        const RecordingInfo info = *await(m_repo->fetchRecording("A"));
        QCOMPARE(info.applicationName, std::optional<QString>("Title"));
        QCOMPARE(info.transcriptionText, std::optional<QString>("Transcript"));
        QCOMPARE(info.summaryText, std::optional<QString>("Summary"));
        QCOMPARE(info.state, RecordingProcessingState::transcribed);
        QCOMPARE(info.endDate, std::optional(test::clockStart()));
        QCOMPARE(info.microphoneURL, std::optional(QUrl::fromLocalFile("/m")));

        // Each change is awaited before the next one begins, so their order is fixed and the later
        // title has to win.
        await(m_repo->updateTitle("A", "earlier"));
        await(m_repo->updateTitle("A", "later"));
        QCOMPARE(await(m_repo->fetchRecording("A"))->applicationName, std::optional<QString>("later"));
    }

    void deleteRemovesRowAndAnnounces()
    {
        create("A");
        create("B");
        test::NotificationRecorder recorder(kBoth);
        await(m_repo->deleteRecording("A"));
        QVERIFY(!await(m_repo->fetchRecording("A")));
        // The neighbour must survive, which shows that the deletion is limited to the given id.
        QVERIFY(await(m_repo->fetchRecording("B")));
        // Exactly one message goes out, and it is the one for deletion; no change is announced
        // along with it.
        QCOMPARE(recorder.received(), QStringList { kRecordingDidDeleteNotification + " A" });
    }

    void relocateRewritesOnlyMatchingRecordingPaths()
    {
        create("A", "/old/A.caf");
        create("B", "/old/B.caf");
        await(m_repo->updateFiles(
            "B", std::nullopt, QUrl::fromLocalFile("/old/B.caf"))); // mic path equals an old path
        // Read after the microphone path was set, so that modifiedAt can be compared with its
        // value just before the moves.
        const RecordingInfo before = *await(m_repo->fetchRecording("B"));
        // Started after the preparation, because updateFiles() sends a message of its own.
        test::NotificationRecorder recorder(kBoth);

        // An empty list and a pair that matches no row are both accepted quietly, unlike the calls
        // that take an id and throw when it is missing.
        await(m_repo->relocateRecordingURLs({}));
        await(m_repo->relocateRecordingURLs(
            { { QUrl::fromLocalFile("/nowhere.caf"), QUrl::fromLocalFile("/x.caf") } }));
        await(m_repo->relocateRecordingURLs({
            { QUrl::fromLocalFile("/old/B.caf"), QUrl::fromLocalFile("/new/B.caf") },
            { QUrl::fromLocalFile("/old/B.caf"),
                QUrl::fromLocalFile("/ignored/B.caf") }, // the first pair decides
        }));

        const RecordingInfo after = *await(m_repo->fetchRecording("B"));
        QCOMPARE(after.recordingURL, QUrl::fromLocalFile("/new/B.caf"));
        QCOMPARE(after.microphoneURL, before.microphoneURL);
        // Moving a file is not an edit of the recording: the time of change stays the same, and no
        // notification is sent.
        QCOMPARE(after.modifiedAt, before.modifiedAt);
        QCOMPARE(await(m_repo->fetchRecording("A"))->recordingURL, QUrl::fromLocalFile("/old/A.caf"));
        QVERIFY(recorder.received().isEmpty());
    }

    void relocateHandlesMoreFilesThanOneStatementBinds()
    {
        QList<QPair<QUrl, QUrl>> moves;
        // SQLite limits how many values one statement can bind, 999 by default in older builds. A
        // list of 1200 pairs goes beyond that, so the work must not depend on a single statement
        // that holds them all.
        for (int i = 0; i < 1200; ++i)
            moves.append({ QUrl::fromLocalFile(QStringLiteral("/old/%1.caf").arg(i)),
                QUrl::fromLocalFile(QStringLiteral("/new/%1.caf").arg(i)) });
        // Its pair stands at index 1100, past the first 999, so the row is moved only if the later
        // part of the list is handled too.
        create("late", "/old/1100.caf");
        await(m_repo->relocateRecordingURLs(moves));
        QCOMPARE(await(m_repo->fetchRecording("late"))->recordingURL, QUrl::fromLocalFile("/new/1100.caf"));
    }

    void duplicateIdsActOnTheOldestRowOnly()
    {
        // The id is not unique in the table, so a second recording with the same id is stored as a
        // row of its own.
        create("dup", "/r/first.caf");
        create("dup", "/r/second.caf");
        QCOMPARE(await(m_repo->fetchAllRecordings()).size(), 2);
        QCOMPARE(await(m_repo->fetchRecording("dup"))->recordingURL, QUrl::fromLocalFile("/r/first.caf"));
        await(m_repo->updateTitle("dup", "changed"));
        // Deletes the row that was just renamed, since both calls pick the oldest one with this
        // id.
        await(m_repo->deleteRecording("dup"));
        // The second row was neither changed nor deleted, and is reachable now.
        const RecordingInfo remaining = *await(m_repo->fetchRecording("dup"));
        QCOMPARE(remaining.recordingURL, QUrl::fromLocalFile("/r/second.caf"));
        // Still the title from creation, so the renaming touched the first row alone.
        QCOMPARE(remaining.applicationName, std::optional<QString>("Zoom"));
    }

    void rowWithoutIdGetsOneLastingId()
    {
        // Plants a row whose id is NULL, with a creation time written directly as a number.
        test::rawWrite(
            *m_store, "INSERT INTO UserRecording (recordingURL, createdAt) VALUES ('/r/orphan.caf', 5)");
        const QList<RecordingInfo> first = await(m_repo->fetchAllRecordings());
        const QList<RecordingInfo> second = await(m_repo->fetchAllRecordings());
        QCOMPARE(first.size(), 1);
        QVERIFY(!QUuid::fromString(first[0].id).isNull());
        // The same id in a second listing means that the first one stored it; an id made for each
        // reading would differ.
        QCOMPARE(second[0].id, first[0].id);
        // From here on the new id must work like any other: the row can be changed, fetched and
        // deleted by it.
        await(m_repo->updateTitle(first[0].id, "found again"));
        QCOMPARE(await(m_repo->fetchRecording(first[0].id))->applicationName,
            std::optional<QString>("found again"));
        await(m_repo->deleteRecording(first[0].id));
        QVERIFY(await(m_repo->fetchAllRecordings()).isEmpty());
    }

    void listingSucceedsWhenAnIdCannotBeStored()
    {
        test::rawWrite(
            *m_store, "INSERT INTO UserRecording (recordingURL, createdAt) VALUES ('/r/orphan.caf', 5)");
        create("A");
        // The first write after this point is the one that would store the new id during the
        // listing.
        m_store->failNthWrite(1);
        // Listing is a reading operation for its caller, so it has to return both rows even though
        // the write beside it fails.
        const QList<RecordingInfo> listed = await(m_repo->fetchAllRecordings());
        QCOMPARE(listed.size(), 2);
        // A has a creation time from the test clock, far later than the 5 of the planted row, and
        // so comes first.
        QCOMPARE(listed[0].id, "A");
        QVERIFY(!QUuid::fromString(listed[1].id).isNull());
        // The planted row was the first in a new table and therefore has pk 1. Its id must still
        // be NULL, since the write failed.
        QVERIFY(test::rawValue(*m_store, "SELECT id FROM UserRecording WHERE pk = 1").isNull());
        // The next listing stores the id it hands out.
        const QString lasting = await(m_repo->fetchAllRecordings()).value(1).id;
        QCOMPARE(test::rawValue(*m_store, "SELECT id FROM UserRecording WHERE pk = 1").toString(), lasting);
    }

    void oddStoredValuesReadSafely()
    {
        // Values another version or a repair tool could have left: out-of-range states, text where
        // numbers belong. They read as "recording" and as "now", and the rows stay as they are.
        test::rawWrite(*m_store,
            "INSERT INTO UserRecording (id, state, createdAt, endDate, hasMicrophoneAudio) VALUES "
            "('nine', 9, 4, NULL, 0), ('neg', -1, 3, NULL, 0), ('huge', 70000, 2, NULL, 0), "
            "('text', 'abc', 1, 'yesterday', 'yes')");
        // Taken before the rows are read. No start date was planted, so each row reports the time
        // of reading, which can't lie before this moment.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const QList<RecordingInfo> all = await(m_repo->fetchAllRecordings());
        QCOMPARE(all.size(), 4);
        for (const RecordingInfo& info : all) {
            QCOMPARE(info.state, RecordingProcessingState::recording);
            QVERIFY(!info.endDate);
            QVERIFY(info.startDate >= before);
            // The path is NULL in these rows and reads as the URL of an empty path, not as an
            // error.
            QCOMPARE(info.recordingURL, QUrl::fromLocalFile(QString()));
        }
        // A change writes only what it changed: the unreadable value is not replaced by a default.
        await(m_repo->updateTitle("text", "renamed"));
        QCOMPARE(test::rawValue(*m_store, "SELECT endDate FROM UserRecording WHERE id = 'text'").toString(),
            "yesterday");
        QCOMPARE(test::rawValue(*m_store, "SELECT state FROM UserRecording WHERE id = 'text'").toString(), "abc");
    }

    void failedSaveLeavesRowAsItWasAndAnnouncesNothing()
    {
        create("A", "/old/A.caf");
        create("B", "/old/B.caf");
        // The full rows are kept, with their times, so that even a changed modifiedAt would be
        // noticed after the failures.
        const QList<RecordingInfo> before = await(m_repo->fetchAllRecordings());
        test::NotificationRecorder recorder(kBoth);

        // The hook fires once and is then spent, so it is set again before each attempt.
        m_store->failNthWrite(1);
        QVERIFY_THROWS_EXCEPTION(StoreError, await(m_repo->updateTitle("A", "lost")));
        m_store->failNthWrite(1);
        QVERIFY_THROWS_EXCEPTION(StoreError, await(m_repo->deleteRecording("A")));
        // Two rows to move; the second write fails: the first move must not stay behind.
        m_store->failNthWrite(2);
        QVERIFY_THROWS_EXCEPTION(StoreError,
            await(m_repo->relocateRecordingURLs(
                { { QUrl::fromLocalFile("/old/A.caf"), QUrl::fromLocalFile("/new/A.caf") },
                    { QUrl::fromLocalFile("/old/B.caf"), QUrl::fromLocalFile("/new/B.caf") } })));
        m_store->failNthWrite(1);
        // A failed creation must leave no row either; a stored C would make the next comparison
        // fail.
        QVERIFY_THROWS_EXCEPTION(StoreError, create("C"));

        QCOMPARE(await(m_repo->fetchAllRecordings()), before);
        QVERIFY(recorder.received().isEmpty());
        // The store works again afterwards and nothing failed earlier is written by a later save.
        await(m_repo->updateSummary("B", "kept"));
        QCOMPARE(await(m_repo->fetchRecording("A"))->applicationName, std::optional<QString>("Zoom"));
        // One message in all: the four failed operations sent nothing, neither at once nor
        // together with the later save.
        QCOMPARE(recorder.received(), QStringList { kRecordingDidChangeNotification + " B" });
    }
};

QTEST_GUILESS_MAIN(TestRecordingRepository)
#include "TestRecordingRepository.moc"
