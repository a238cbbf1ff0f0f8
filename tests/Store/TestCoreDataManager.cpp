/*
 * Exercises the SQLite store on disk and in memory: creation, file permissions, refusal of files
 * it cannot use, rollback and thread rules. Each test sets up a TestEnvironment before it opens a
 * store, then works through CoreDataManager directly or through a repository built on it, and
 * checks the outcome with raw SQL or by looking at the file. The file tests share one path, so a
 * store has to leave its scope before the next one can show what was really kept on disk. The
 * second constructor argument selects the kind of store: false for the file, true for memory.
 */
#include "Platform/Paths.h"
#include "Store/CoreDataManager.h"
#include "Store/LLMModelRepository.h"
#include "Store/RecordingRepository.h"
#include "Store/WhisperModelRepository.h"
#include "StoreFixture.h"

#include <QtTest>

using namespace velquin;
using velquin::test::await;

namespace {

// The base name equals the first argument that the tests give to CoreDataManager. The first test
// compares this path with storePath(), and the others build on that match when they plant a file
// here.
QString storeFile()
{
    return paths::dataDirectory() + "/VelquinDataModel.sqlite";
}

// An empty result stands for an empty file as well as for one that could not be opened.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Writes an SQLite file with the given statements through a connection of its own.
void makeDatabase(const QString& path, const QStringList& statements)
{
    {
        // The connection has its own name so that it does not replace another one. The handle and
        // the queries on it must be gone before removeDatabase() is called, because Qt warns about
        // a connection still in use; the inner block ends their life in time.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "maker");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        for (const QString& sql : statements) {
            QSqlQuery q(db);
            QVERIFY2(q.exec(sql), qPrintable(sql));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("maker");
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them. A slot whose name ends in
// _data fills the table of rows for the slot of the same name.
class TestCoreDataManager : public QObject
{
    Q_OBJECT

private slots:
    // Writes through one store, lets it close, and reads through a second one on the same file, so
    // the recording can't come from the memory of the first.
    void fileStoreIsCreatedPrivatePersistsAndIsVersioned()
    {
        test::TestEnvironment env;
        {
            CoreDataManager store("VelquinDataModel", false);
            QCOMPARE(store.storePath(), storeFile());
            RecordingRepository repo(store);
            await(repo.createRecording("kept", QDateTime::currentDateTimeUtc(),
                QUrl::fromLocalFile("/r/k.caf"), std::nullopt, false, std::nullopt));
            // user_version is an integer that SQLite keeps in the file header for the application;
            // the store records its schema version there.
            QCOMPARE(test::rawValue(store, "PRAGMA user_version").toInt(), CoreDataManager::kSchemaVersion);
            QCOMPARE(test::rawValue(store, "PRAGMA journal_mode").toString(), "wal");
        }
        // The mask keeps just the listed group and other bits. A file with mode 0600 gives an
        // empty set, while 0644 would leave ReadGroup and ReadOther and fail.
        QCOMPARE(
            QFileInfo(storeFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
            QFileDevice::Permissions());
        CoreDataManager reopened("VelquinDataModel", false);
        RecordingRepository repo(reopened);
        QVERIFY(await(repo.fetchRecording("kept")));
    }

    void storeLeftReadableByOthersIsMadePrivate()
    {
        test::TestEnvironment env;
        QVERIFY(paths::ensureDirectory(paths::dataDirectory()));
        {
            // The object lives for this block alone, so the store is closed before the mode of its
            // file is changed.
            CoreDataManager created("VelquinDataModel", false);
        }
        // This is mode 0664. Opening the store again must take the group and other bits away, not
        // merely set a mode when the file is first created.
        QFile::setPermissions(storeFile(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther);
        CoreDataManager reopened("VelquinDataModel", false);
        QCOMPARE(QFileInfo(storeFile()).permissions()
                & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFileDevice::Permissions());
        // Tightening must not go too far: the owner still has to read and write the file.
        QVERIFY(QFileInfo(storeFile()).permissions().testFlags(QFile::ReadOwner | QFile::WriteOwner));
    }

    void inMemoryStoresStartEmptyAndStayApart()
    {
        test::TestEnvironment env;
        // Held by pointer so that this store can be destroyed halfway through the test while the
        // second one stays open.
        auto first = std::make_unique<CoreDataManager>("VelquinDataModel", true);
        CoreDataManager second("VelquinDataModel", true);
        // The repository named one is built on *first and must not be used after first.reset().
        RecordingRepository one(*first), two(second);
        await(one.createRecording("only-in-first", QDateTime::currentDateTimeUtc(), QUrl::fromLocalFile("/a"),
            std::nullopt, false, std::nullopt));
        QCOMPARE(await(one.fetchAllRecordings()).size(), 1);
        QVERIFY(await(two.fetchAllRecordings()).isEmpty());
        first.reset();
        // Opened after the first store is gone but under the same name: the name must not lead to
        // data of an earlier or a still open memory store.
        CoreDataManager third("VelquinDataModel", true);
        RecordingRepository three(third);
        QVERIFY(await(three.fetchAllRecordings()).isEmpty());
        QVERIFY(!QFileInfo::exists(storeFile()));
    }

    // The kind column tells the test which file to build. The expected column holds a fragment of
    // the message, so the words around it can change without breaking the row.
    void unusableFileIsRefusedAndLeftUntouched_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not a database") << "garbage"
                                        << "file is not a database";
        QTest::newRow("newer schema") << "newer"
                                      << "newer version of Velquin (schema version 7";
        QTest::newRow("another program's database") << "foreign"
                                                    << "database of another program";
        QTest::newRow("text stored as UTF-16") << "utf16"
                                               << "uses the text encoding UTF-16le, not UTF-8";
    }
    // Plants a file, lets the constructor refuse it, and then checks that neither the bytes of the
    // file nor the list of files beside it has changed.
    void unusableFileIsRefusedAndLeftUntouched()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        test::TestEnvironment env;
        QVERIFY(paths::ensureDirectory(paths::dataDirectory()));
        if (kind == "garbage") {
            QFile f(storeFile());
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray bytes(8192, '\0');
            // Fills the file with a fixed pattern, the same in each run: byte 0 is 0, byte 1 is
            // 7919 % 251 = 138, byte 2 is 25. An SQLite file begins with the text "SQLite format
            // 3", so this one can't pass for a database.
            for (int i = 0; i < bytes.size(); ++i)
                bytes[i] = char((i * 7919) % 251);
            f.write(bytes);
        } else if (kind == "newer") {
            // A well-formed database with a table the store knows, so the refusal has to come from
            // the version number 7. The row stands for user data that must survive.
            makeDatabase(storeFile(),
                { "CREATE TABLE UserRecording (pk INTEGER PRIMARY KEY, id TEXT, future TEXT)",
                    "INSERT INTO UserRecording (id, future) VALUES ('r1', 'data')",
                    "PRAGMA user_version = 7" });
        } else if (kind == "utf16") {
            makeDatabase(storeFile(),
                { "PRAGMA encoding = 'UTF-16le'",
                    "CREATE TABLE UserRecording (pk INTEGER PRIMARY KEY, transcriptionText TEXT)",
                    "INSERT INTO UserRecording (transcriptionText) VALUES ('words')",
                    "PRAGMA user_version = 1" });
        } else {
            // user_version stays 0 here, as it is in a new file. The store must therefore judge by
            // the table it finds; compare emptyFileBecomesAStore(), where version 0 without tables
            // is accepted.
            makeDatabase(
                storeFile(), { "CREATE TABLE notes (text TEXT)", "INSERT INTO notes VALUES ('mine')" });
        }
        // Taken after makeDatabase() has closed its connection, so a later difference comes from
        // the attempt to open the store.
        const QByteArray before = readAll(storeFile());
        // The list of names reveals side files, such as a journal or a copy, that a refused open
        // might leave behind.
        const QStringList filesBefore = QDir(paths::dataDirectory()).entryList(QDir::Files);

        try {
            CoreDataManager store("VelquinDataModel", false);
            // Reaching this line means that the constructor accepted the file. The error has to
            // come from construction itself, not from a later query.
            QFAIL("the store must not load");
        } catch (const StoreError& error) {
            const QString message = CoreDataManager::loadFailureMessage(error.errorDescription());
            QVERIFY2(message.startsWith("Failed to load Core Data stack: "), qPrintable(message));
            QVERIFY2(message.contains(expected), qPrintable(message));
        }
        QCOMPARE(readAll(storeFile()), before);
        QCOMPARE(QDir(paths::dataDirectory()).entryList(QDir::Files), filesBefore);
    }

    void emptyFileBecomesAStore()
    {
        test::TestEnvironment env;
        QVERIFY(paths::ensureDirectory(paths::dataDirectory()));
        // Creates a file of length zero, which the temporary object closes at the end of the
        // statement. SQLite takes such a file for a new database, so the store has to fill it
        // rather than refuse it.
        QFile(storeFile()).open(QIODevice::WriteOnly);
        CoreDataManager store("VelquinDataModel", false);
        QCOMPARE(test::rawValue(store, "PRAGMA user_version").toInt(), CoreDataManager::kSchemaVersion);
    }

    void failedWriteRollsBackTheWholeTransaction()
    {
        test::TestEnvironment env;
        CoreDataManager store("VelquinDataModel", true);
        StoreContext& context = store.viewContext();
        // Makes the third write fail: the inserts for i = 0 and i = 1 go through, the one for i =
        // 2 throws, and the two finished rows must vanish with the transaction.
        store.failNthWrite(3);
        QVERIFY_THROWS_EXCEPTION(StoreError, context.write([&] {
            for (int i = 0; i < 5; ++i)
                context.execWrite("INSERT INTO WhisperModel (name) VALUES (?)", { QString::number(i) });
        }));
        // A transaction left open would take in the writes that follow, and they would be lost if
        // it were never committed.
        QVERIFY(!context.inTransaction());
        QCOMPARE(test::rawValue(store, "SELECT count(*) FROM WhisperModel").toInt(), 0);
        // The hook fired once; the connection works on.
        test::rawWrite(store, "INSERT INTO WhisperModel (name) VALUES ('after')");
        QCOMPARE(test::rawValue(store, "SELECT count(*) FROM WhisperModel").toInt(), 1);
    }

    void mainConnectionRefusesOtherThreads()
    {
        test::TestEnvironment env;
        CoreDataManager store("VelquinDataModel", true);
        WhisperModelRepository whisperModels(store);
        LLMModelRepository summaryModels(store);
        QString whisperError, summaryError;
        // The lambda writes to the two strings by reference. They are read after wait() has
        // returned, so the threads don't touch them at the same time.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            // The errors are caught inside the worker, because an exception that leaves a thread's
            // function ends the whole program.
            try {
                async::waitFor(whisperModels.markDownloaded("tiny"));
            } catch (const StoreError& error) {
                whisperError = error.errorDescription();
            }
            try {
                async::waitFor(summaryModels.fetchAllModels());
            } catch (const LLMError& error) {
                summaryError = error.errorDescription();
            }
        }));
        worker->start();
        QVERIFY(worker->wait(10000));
        QCOMPARE(whisperError, "The store's main connection was used off the main thread");
        // The model repository wraps the store's error in its own type: its prefix comes first,
        // then the same text.
        QCOMPARE(summaryError, "Data access error: " + whisperError);
        // The main thread can still use the store after the refusals, and the empty list shows
        // that markDownloaded() left no row behind.
        QVERIFY(await(whisperModels.fetchAllModels()).isEmpty());
    }

    void backgroundWorkRunsOffTheCallingThreadOnItsOwnConnection()
    {
        test::TestEnvironment env;
        CoreDataManager store("VelquinDataModel", false);
        const QString viewName = store.viewContext().connectionName();
        // The work hands back plain values, not the context, whose connection is closed when the
        // work ends. The thread pointer is compared but not dereferenced.
        const auto [thread, name] = await(store.performBackgroundTask([](StoreContext& context) {
            return std::pair(QThread::currentThread(), context.connectionName());
        }));
        QVERIFY(thread != QThread::currentThread());
        QVERIFY(name != viewName);
        QVERIFY(!QSqlDatabase::contains(name)); // closed when the work ended
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCoreDataManager)
#include "TestCoreDataManager.moc"
