/*
 * Exercises the preferences repository against a real store that is rebuilt for every test. Calls
 * go through the repository and are awaited to completion, while raw SQL helpers look at or alter
 * the table without it. That second route matters because fetching preferences creates the row
 * when there is none, so the repository cannot be used to ask whether a row exists. Write failures
 * are armed on the store just before the call that should meet them.
 */
#include "Store/UserPreferencesRepository.h"
#include "StoreFixture.h"

#include <QtTest>

using namespace velquin;
using velquin::test::await;

using Setter = std::function<QCoro::Task<void>(UserPreferencesRepository&)>;
using Check = std::function<bool(const UserPreferencesInfo&)>;

class TestUserPreferencesRepository : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnvironment> m_env;
    std::unique_ptr<CoreDataManager> m_store;
    // Built from the store, so it is declared after it and released before it.
    std::unique_ptr<UserPreferencesRepository> m_repo;

    // Counts with SQL because fetchPreferences would itself insert the row being counted.
    int rowCount() { return test::rawValue(*m_store, "SELECT count(*) FROM UserPreferences").toInt(); }

private slots:
    void init()
    {
        m_env = std::make_unique<test::TestEnvironment>();
        m_store = std::make_unique<CoreDataManager>("VelquinDataModel", true);
        // The stepping clock makes times predictable: its first reading is clockStart, and later
        // readings move forward.
        m_repo = std::make_unique<UserPreferencesRepository>(
            *m_store, kDefaultPreferencesId, test::steppingClock());
    }
    // Releases in the reverse order of init: repository, store, then environment.
    void cleanup()
    {
        m_repo.reset();
        m_store.reset();
        m_env.reset();
    }

    void firstFetchCreatesTheRowWithItsCreationValues()
    {
        const UserPreferencesInfo prefs = await(m_repo->fetchPreferences());
        QCOMPARE(prefs.id, "default-preferences");
        QVERIFY(prefs.autoSummarizeEnabled);
        QCOMPARE(prefs.selectedProvider, LLMProvider::mlx);
        QVERIFY(!prefs.autoDetectMeetings);
        QVERIFY(!prefs.autoStopRecording);
        QVERIFY(!prefs.onboarded);
        QVERIFY(!prefs.selectedLLMModelID);
        QVERIFY(!prefs.summaryPromptTemplate);
        QCOMPARE(prefs.createdAt, test::clockStart());
        QCOMPARE(await(m_repo->fetchPreferences()).createdAt, prefs.createdAt); // read again, not re-created
        QCOMPARE(rowCount(), 1);
    }

    // Each row pairs a setter call with a check on the preferences read back. Several checks also
    // look at a field the setter did not touch, to show that the new row still gets its other
    // creation values.
    void setterOnEmptyStoreCreatesTheRowWithItsValue_data()
    {
        QTest::addColumn<Setter>("setter");
        QTest::addColumn<Check>("check");
        QTest::newRow("auto-summarise off")
            << Setter([](auto& r) { return r.updateAutoSummarizeEnabled(false); })
            << Check([](const auto& p) {
                   // Summarising is on in a fresh row, so reading it as off proves the setter's
                   // value won over the creation value.
                   return !p.autoSummarizeEnabled && p.selectedProvider == LLMProvider::mlx;
               });
        QTest::newRow("openrouter") << Setter([](auto& r) {
            return r.updateSelectedProvider(LLMProvider::openRouter);
        }) << Check([](const auto& p) {
            return p.selectedProvider == LLMProvider::openRouter && p.autoSummarizeEnabled;
        });
        QTest::newRow("model id") << Setter([](auto& r) {
            return r.updateSelectedLLMModelID(QString("m1"));
        }) << Check([](const auto& p) { return p.selectedLLMModelID == QString("m1"); });
        QTest::newRow("auto-detect") << Setter([](auto& r) { return r.updateAutoDetectMeetings(true); })
                                     << Check([](const auto& p) { return p.autoDetectMeetings; });
        QTest::newRow("prompt") << Setter([](auto& r) {
            return r.updateSummaryPromptTemplate(QString("Be brief"));
        }) << Check([](const auto& p) { return p.summaryPromptTemplate == QString("Be brief"); });
        QTest::newRow("onboarded") << Setter([](auto& r) {
            return r.updateOnboarded(true);
        }) << Check([](const auto& p) { return p.onboarded && !p.autoStopRecording; });
    }
    void setterOnEmptyStoreCreatesTheRowWithItsValue()
    {
        QFETCH(Setter, setter);
        QFETCH(Check, check);
        await(setter(*m_repo));
        // Counted before the fetch below, which would create the row and hide a setter that had
        // stored nothing.
        QCOMPARE(rowCount(), 1);
        QVERIFY(check(await(m_repo->fetchPreferences())));
    }

    void settingTheStoredValueStillAdvancesModifiedAt()
    {
        const UserPreferencesInfo before = await(m_repo->fetchPreferences());
        // Writes back the value just read, so modifiedAt is the only thing that can show a save
        // took place.
        await(m_repo->updateAutoSummarizeEnabled(before.autoSummarizeEnabled));
        const UserPreferencesInfo after = await(m_repo->fetchPreferences());
        QVERIFY(after.modifiedAt > before.modifiedAt);
        QCOMPARE(after.createdAt, before.createdAt);
    }

    void absentAndEmptyPromptStayApart()
    {
        // An empty prompt is a stored value and must come back as present; only std::nullopt
        // clears the field.
        await(m_repo->updateSummaryPromptTemplate(QString("")));
        QCOMPARE(await(m_repo->fetchPreferences()).summaryPromptTemplate, std::optional<QString>(""));
        await(m_repo->updateSummaryPromptTemplate(std::nullopt));
        QVERIFY(!await(m_repo->fetchPreferences()).summaryPromptTemplate);
        await(m_repo->updateSelectedLLMModelID(QString("m")));
        await(m_repo->updateSelectedLLMModelID(std::nullopt));
        QVERIFY(!await(m_repo->fetchPreferences()).selectedLLMModelID);
    }

    void unknownProviderTextReadsAsMlxAndIsLeftAlone()
    {
        // Creates the row first, since the UPDATE below would otherwise match nothing.
        await(m_repo->fetchPreferences());
        // Raw SQL is needed here: the setter takes an LLMProvider and so cannot store text outside
        // the enum.
        test::rawWrite(*m_store, "UPDATE UserPreferences SET selectedProvider = 'OpenRouter'");
        QCOMPARE(await(m_repo->fetchPreferences()).selectedProvider, LLMProvider::mlx);
        // Reading falls back to mlx without writing the fallback into the table, so the unknown
        // text survives.
        QCOMPARE(test::rawValue(*m_store, "SELECT selectedProvider FROM UserPreferences").toString(),
            "OpenRouter");
    }

    void failedSaveReportsDataAccessAndIsNeverWrittenLater()
    {
        // With the row already in place, the first write after arming belongs to updateOnboarded
        // and not to the row's creation.
        await(m_repo->fetchPreferences());
        m_store->failNthWrite(1);
        try {
            await(m_repo->updateOnboarded(true));
            QFAIL("the save should fail");
        } catch (const LLMError& error) {
            QCOMPARE(error.errorCase(), LLMError::Case::dataAccessError);
            // Only the start of the message is compared, leaving the rest of the database's text
            // free to vary.
            QVERIFY(error.errorDescription().startsWith("Data access error: disk I/O error"));
        }
        // The fetch must show the stored value, not the change that failed to save.
        QVERIFY(!await(m_repo->fetchPreferences()).onboarded);
        // A later, unrelated save must not carry the failed change with it.
        await(m_repo->updateAutoDetectMeetings(true));
        const UserPreferencesInfo prefs = await(m_repo->fetchPreferences());
        QVERIFY(prefs.autoDetectMeetings);
        QVERIFY(!prefs.onboarded);
    }

    void failedCreationLeavesNoRow()
    {
        // The store is empty, so the write that fails is the one creating the row.
        m_store->failNthWrite(1);
        QVERIFY_THROWS_EXCEPTION(LLMError, await(m_repo->fetchPreferences()));
        QCOMPARE(rowCount(), 0);
        // The armed failure is used up by then, so a plain retry creates the row with its usual
        // values.
        QVERIFY(await(m_repo->fetchPreferences()).autoSummarizeEnabled);
        QCOMPARE(rowCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestUserPreferencesRepository)
#include "TestUserPreferencesRepository.moc"
