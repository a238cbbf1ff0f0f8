/*
 * Checks how lists of models are saved, matched by id and read back, on a memory store made anew
 * for each test. init() and cleanup() build and take down the environment, the store and the
 * repository; the tests then go through the repository and use raw SQL for states it can't produce
 * or show. A save can carry several entries and must take effect as a whole or not at all.
 */
#include "Store/LLMModelRepository.h"
#include "StoreFixture.h"

#include <QtTest>

using namespace velquin;
using velquin::test::await;

namespace {
// Leaves keepAliveMinutes and temperature without a value, the two numbers for which the
// repository has to supply defaults.
LLMModelInfo model(const QString& id, const QString& name, qint32 maxTokens = 4096)
{
    return LLMModelInfo { id, name, QStringLiteral("openrouter"), std::nullopt, std::nullopt, maxTokens };
}
} // namespace

class TestLLMModelRepository : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnvironment> m_env;
    std::unique_ptr<CoreDataManager> m_store;
    std::unique_ptr<LLMModelRepository> m_repo;

private slots:
    void init()
    {
        m_env = std::make_unique<test::TestEnvironment>();
        m_store = std::make_unique<CoreDataManager>("VelquinDataModel", true);
        m_repo = std::make_unique<LLMModelRepository>(*m_store);
    }
    void cleanup()
    {
        // The reverse of the order in init(): the repository is built on the store, and the store
        // was opened inside the environment.
        m_repo.reset();
        m_store.reset();
        m_env.reset();
    }

    // A value absent from the entry comes back as a real number, 0 minutes and a temperature of
    // 0.7, so what is read differs from what was passed in.
    void absentNumbersAreStoredAsDefaults()
    {
        await(m_repo->saveModels({ model("m1", "One") }));
        const LLMModelInfo stored = *await(m_repo->fetchModel("m1"));
        QCOMPARE(stored.keepAliveMinutes, std::optional<qint32>(0));
        QCOMPARE(stored.temperature, std::optional<double>(0.7));
        QCOMPARE(stored.maxTokens, 4096);
        QCOMPARE(stored.provider, "openrouter");
        QVERIFY(!await(m_repo->fetchModel("unknown")));
    }

    void savingUpdatesByIdAndKeepsUnlistedModels()
    {
        LLMModelInfo custom = model("m2", "Two");
        custom.keepAliveMinutes = 5;
        custom.temperature = 0.2;
        await(m_repo->saveModels({ model("m1", "One"), custom }));
        // m2 appears twice in one list. The entries count in their order, so the last one wins
        // with maxTokens 2, and the row is updated instead of being added again.
        await(m_repo->saveModels(
            { model("m2", "Two old", 1), model("m3", "Three"), model("m2", "Two new", 2) }));
        // An empty list changes nothing; it doesn't mean that the stored models should be removed.
        await(m_repo->saveModels({}));
        const QList<LLMModelInfo> all = await(m_repo->fetchAllModels());
        QStringList names;
        for (const auto& m : all)
            names << m.name;
        // The list is sorted by name, not by id or time of saving: m3 stands before m2 because
        // "Three" comes before "Two new".
        QCOMPARE(names, QStringList({ "One", "Three", "Two new" }));
        const LLMModelInfo two = *await(m_repo->fetchModel("m2"));
        QCOMPARE(two.maxTokens, 2);
        QCOMPARE(two.temperature, std::optional<double>(0.7)); // the entry's absent value, filled in
        QCOMPARE(test::rawValue(*m_store, "SELECT count(*) FROM LLMModel WHERE id = 'm2'").toInt(), 1);
    }

    void rowsWithMissingTextReadSafelyAndKeepOneId()
    {
        // Leaves id, name and provider NULL, a row that raw SQL can plant directly.
        test::rawWrite(*m_store, "INSERT INTO LLMModel (maxTokens) VALUES (10)");
        const LLMModelInfo first = await(m_repo->fetchAllModels()).value(0);
        QCOMPARE(first.name, "");
        QCOMPARE(first.provider, "mlx");
        // A second reading has to give the same id, and fetchModel() must find the row by it, so
        // an id made up afresh on each read would not do.
        QCOMPARE(await(m_repo->fetchAllModels()).value(0).id, first.id);
        QCOMPARE(await(m_repo->fetchModel(first.id))->maxTokens, 10);
    }

    void failedSaveStoresNoEntryNowOrLater()
    {
        await(m_repo->saveModels({ model("m1", "Original") }));
        // The renaming of m1 is the first write and succeeds; the one for m2 fails. The renaming
        // must be undone although it had gone through.
        m_store->failNthWrite(2);
        try {
            await(m_repo->saveModels({ model("m1", "Renamed"), model("m2", "Two"), model("m3", "Three") }));
            QFAIL("the save should fail");
        } catch (const LLMError& error) {
            QCOMPARE(error.errorCase(), LLMError::Case::dataAccessError);
        }
        // If the failed entries were still pending somewhere, this save would carry them into the
        // store.
        await(m_repo->saveModels({})); // a later successful save
        const QList<LLMModelInfo> all = await(m_repo->fetchAllModels());
        QCOMPARE(all.size(), 1);
        QCOMPARE(all[0].name, "Original");
    }
};

QTEST_GUILESS_MAIN(TestLLMModelRepository)
#include "TestLLMModelRepository.moc"
