/*
 * Exercises the table of speech models: marking as downloaded, listing, selecting and deleting.
 * Every test gets a new store and a repository with a stepping clock, and raw SQL adds the rows
 * that the repository's own calls would not produce, such as duplicates or models not downloaded.
 * The central rule is that a successful selection leaves one model selected, and a failed one
 * leaves the earlier choice as it was.
 */
#include "Store/WhisperModelRepository.h"
#include "StoreFixture.h"

#include <QtTest>

using namespace velquin;
using velquin::test::await;

class TestWhisperModelRepository : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnvironment> m_env;
    std::unique_ptr<CoreDataManager> m_store;
    std::unique_ptr<WhisperModelRepository> m_repo;

    // Filters the full list instead of calling fetchSelectedModel, which returns at most one model
    // and so could not reveal a second selected row. Names come in the list's order, sorted by
    // name.
    QStringList selectedNames()
    {
        QStringList names;
        for (const WhisperModelData& m : await(m_repo->fetchAllModels()))
            if (m.isSelected)
                names << m.name;
        return names;
    }

private slots:
    void init()
    {
        m_env = std::make_unique<test::TestEnvironment>();
        m_store = std::make_unique<CoreDataManager>("VelquinDataModel", true);
        m_repo = std::make_unique<WhisperModelRepository>(*m_store, test::steppingClock());
    }
    void cleanup()
    {
        // The repository was built on the store, so it goes first.
        m_repo.reset();
        m_store.reset();
        m_env.reset();
    }

    void emptyTable()
    {
        QVERIFY(await(m_repo->fetchAllModels()).isEmpty());
        QVERIFY(await(m_repo->fetchDownloadedModels()).isEmpty());
        // No selection is an absent value, not an error.
        QVERIFY(!await(m_repo->fetchSelectedModel()));
    }

    void markDownloadedCreatesOrUpdatesKeepingOrReplacingTheSize()
    {
        await(m_repo->markDownloaded("parakeet"));
        // value(0) yields a default model if the list is empty, so a missing row fails the
        // comparisons instead of indexing out of range.
        WhisperModelData m = await(m_repo->fetchAllModels()).value(0);
        QCOMPARE(m.name, "parakeet");
        QVERIFY(m.isDownloaded);
        QVERIFY(!m.isSelected);
        QVERIFY(!m.fileSizeInMB); // stored as 0
        QCOMPARE(m.downloadedAt, std::optional(test::clockStart()));

        await(m_repo->markDownloaded("parakeet", 600));
        // A call without a size keeps the stored 600 but still renews the download time. The three
        // calls read the clock at start, +1 s and +2 s, hence addSecs(2) below.
        await(m_repo->markDownloaded("parakeet"));
        m = await(m_repo->fetchAllModels()).value(0);
        QCOMPARE(m.fileSizeInMB, std::optional<qint64>(600));
        QCOMPARE(m.downloadedAt, std::optional(test::clockStart().addSecs(2)));
        QCOMPARE(await(m_repo->fetchAllModels()).size(), 1);
    }

    void listsAreSortedByNameAndFiltered()
    {
        await(m_repo->markDownloaded("whisper-small"));
        await(m_repo->markDownloaded("cohere"));
        // Inserted directly because markDownloaded would set the flag. The rows go in out of
        // alphabetical order, so the sorting shows.
        test::rawWrite(*m_store, "INSERT INTO WhisperModel (name, isDownloaded) VALUES ('base', 0)");
        QStringList all, downloaded;
        for (const auto& m : await(m_repo->fetchAllModels()))
            all << m.name;
        for (const auto& m : await(m_repo->fetchDownloadedModels()))
            downloaded << m.name;
        QCOMPARE(all, QStringList({ "base", "cohere", "whisper-small" }));
        QCOMPARE(downloaded, QStringList({ "cohere", "whisper-small" }));
    }

    void selectingLeavesExactlyOneSelected()
    {
        await(m_repo->markDownloaded("a"));
        await(m_repo->markDownloaded("b"));
        test::rawWrite(
            *m_store, "UPDATE WhisperModel SET isSelected = 1"); // two selected, as an old bug could leave
        // Must clear "a" as well as keep "b", whatever number of rows was selected before.
        await(m_repo->selectModel("b"));
        QCOMPARE(selectedNames(), QStringList { "b" });
        QCOMPARE(await(m_repo->fetchSelectedModel())->name, "b");
    }

    void failedSelectionKeepsThePreviousSelection_data()
    {
        QTest::addColumn<QString>("name");
        // 0 means the selection is refused because the model is not downloaded; another number
        // says which write of the selection fails.
        QTest::addColumn<int>("failingWrite");
        QTest::newRow("no row") << "missing" << 0;
        QTest::newRow("not downloaded") << "listed" << 0;
        // By the second write the first has already gone through, so the old selection survives
        // only if that one is undone too.
        QTest::newRow("save fails half-way") << "b" << 2;
    }
    void failedSelectionKeepsThePreviousSelection()
    {
        QFETCH(QString, name);
        QFETCH(int, failingWrite);
        await(m_repo->markDownloaded("a"));
        await(m_repo->markDownloaded("b"));
        test::rawWrite(*m_store, "INSERT INTO WhisperModel (name, isDownloaded) VALUES ('listed', 0)");
        await(m_repo->selectModel("a"));
        // Armed after the set-up, because writes are counted from this call on.
        m_store->failNthWrite(failingWrite);
        if (failingWrite) {
            // A failed write surfaces as StoreError, apart from the repository's own error for
            // models that cannot be selected.
            QVERIFY_THROWS_EXCEPTION(StoreError, await(m_repo->selectModel(name)));
        } else {
            try {
                await(m_repo->selectModel(name));
                QFAIL("expected modelNotDownloaded");
            } catch (const WhisperModelRepositoryError& error) {
                // A name with no row and a row not downloaded give the same error case and
                // message.
                QCOMPARE(error.errorCase(), WhisperModelRepositoryError::Case::modelNotDownloaded);
                QCOMPARE(error.errorDescription(), "Model '" + name + "' is not downloaded");
            }
        }
        QCOMPARE(selectedNames(), QStringList { "a" });
        await(m_repo->markDownloaded("c")); // a later save writes nothing left over
        QCOMPARE(selectedNames(), QStringList { "a" });
    }

    void deleteRemovesEveryRowOfTheName()
    {
        // Deleting a name that has no rows is not an error.
        await(m_repo->deleteModel("nothing"));
        await(m_repo->markDownloaded("a"));
        // Adds a second "a" beside the one from markDownloaded; both must go while "b" stays.
        test::rawWrite(*m_store, "INSERT INTO WhisperModel (name) VALUES ('a'), ('b')");
        await(m_repo->deleteModel("a"));
        const QList<WhisperModelData> left = await(m_repo->fetchAllModels());
        QCOMPARE(left.size(), 1);
        QCOMPARE(left[0].name, "b");
    }

    void oddRowsReadSafely()
    {
        test::rawWrite(*m_store,
            "INSERT INTO WhisperModel (variant, downloadedAt, fileSizeInMB, isDownloaded) "
            "VALUES ('v1', 0, -5, 1)");
        // A missing name reads as empty text, and a time of 0 or a negative size reads as absent,
        // while the variant comes through unchanged.
        const WhisperModelData m = await(m_repo->fetchAllModels()).value(0);
        QCOMPARE(m.name, "");
        QVERIFY(!m.downloadedAt);
        QVERIFY(!m.fileSizeInMB);
        QCOMPARE(m.variant, std::optional<QString>("v1"));
    }
};

QTEST_GUILESS_MAIN(TestWhisperModelRepository)
#include "TestWhisperModelRepository.moc"
