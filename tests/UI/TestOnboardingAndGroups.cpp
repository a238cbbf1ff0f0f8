#include "FakeUserPreferencesRepository.h"
#include "LogCapture.h"
#include "PanelFakes.h"
#include "TestEnvironment.h"

#include "Store/CoreDataManager.h"
#include "Store/RecordingRepository.h"
#include "UI/Panel/OnboardingViewModel.h"
#include "UI/Panel/PreviousMinutesViewModel.h"

#include <QSignalSpy>
#include <QtTest>

using namespace velquin;
using namespace velquin::test;

namespace {

struct CountingDelegate : OnboardingDelegate
{
    int completions = 0;
    void onboardingDidComplete() override { ++completions; }
};

// Fails the n-th preference write (1-based) and records the order of the writes.
class ScriptedPreferences : public FakeUserPreferencesRepository
{
public:
    int failAt = 0;
    QStringList writes;
    QCoro::Task<void> updateOnboarded(bool v) override
    {
        co_await step("onboarded", [&] { preferences.onboarded = v; });
    }
    QCoro::Task<void> updateAutoDetectMeetings(bool v) override
    {
        co_await step("autoDetectMeetings", [&] { preferences.autoDetectMeetings = v; });
    }
    QCoro::Task<void> updateAutoSummarizeEnabled(bool v) override
    {
        co_await step("autoSummarizeEnabled", [&] { preferences.autoSummarizeEnabled = v; });
    }

private:
    QCoro::Task<void> step(const QString& name, std::function<void()> apply)
    {
        writes << name;
        if (writes.size() == failAt)
            throw LLMError::dataAccessError("disk full");
        apply();
        co_return;
    }
};

RecordingListing at(const QString& id, const QDateTime& created)
{
    RecordingListing item;
    item.id = id;
    item.createdAt = created;
    return item;
}

} // namespace

class TestOnboardingAndGroups : public QObject
{
    Q_OBJECT

private slots:
    void switchesFollowThePermissions()
    {
        ScriptedPreferences preferences;
        auto permissions = std::make_shared<FakePermissions>();
        OnboardingViewModel vm(permissions, preferences);
        QTRY_VERIFY(vm.hasRequiredPermissions());
        QVERIFY(vm.isAutoDetectMeetingsEnabled() && vm.isMicrophoneEnabled());
        await(vm.requestScreenRecording(false));
        QVERIFY(!vm.isAutoDetectMeetingsEnabled());
        QVERIFY(vm.hasRequiredPermissions());
        await(vm.requestScreenRecording(true));
        QVERIFY(vm.isAutoDetectMeetingsEnabled());
        QCOMPARE(permissions->screenRequests, 0); // allowed already: no request

        // Not allowed: one request, then an explanation instead of asking again.
        permissions->screen = false;
        await(vm.requestScreenRecording(true));
        QCOMPARE(permissions->screenRequests, 1);
        QVERIFY(!vm.isAutoDetectMeetingsEnabled());
        await(vm.requestScreenRecording(true));
        QCOMPARE(permissions->screenRequests, 1);
        QVERIFY(!vm.hasRequiredPermissions());
        QVERIFY(vm.showErrorToast());

        permissions->microphone = false;
        await(vm.requestMicrophone(true));
        QVERIFY(!vm.isMicrophoneEnabled());
    }

    void completionStoresTheChoicesInOrder()
    {
        ScriptedPreferences preferences;
        auto permissions = std::make_shared<FakePermissions>();
        OnboardingViewModel vm(permissions, preferences);
        await(vm.refreshPermissions());
        await(vm.requestScreenRecording(false));
        QVERIFY(await(vm.complete())); // no delegate: stored, nobody told
        CountingDelegate delegate;
        vm.setDelegate(&delegate);
        preferences.writes.clear();
        QVERIFY(await(vm.complete()));
        QCOMPARE(
            preferences.writes, QStringList({ "onboarded", "autoDetectMeetings", "autoSummarizeEnabled" }));
        QVERIFY(preferences.preferences.onboarded);
        QVERIFY(!preferences.preferences.autoDetectMeetings);
        QVERIFY(preferences.preferences.autoSummarizeEnabled);
        QCOMPARE(delegate.completions, 1);
    }

    // A failed save used to be dropped silently.
    void failedSaveIsLoggedAndShown()
    {
        ScriptedPreferences preferences;
        auto permissions = std::make_shared<FakePermissions>();
        OnboardingViewModel vm(permissions, preferences);
        CountingDelegate delegate;
        vm.setDelegate(&delegate);
        preferences.failAt = 2;
        LogCapture log;
        QVERIFY(!await(vm.complete()));
        QCOMPARE(
            preferences.writes, QStringList({ "onboarded", "autoDetectMeetings" })); // the third is not tried
        QVERIFY(preferences.preferences.onboarded);
        QCOMPARE(delegate.completions, 0);
        QVERIFY(vm.showErrorToast());
        QVERIFY(vm.errorMessage().startsWith(OnboardingViewModel::kSaveFailedMessage));
        QVERIFY(vm.errorMessage().contains("disk full"));
        QVERIFY(log.contains("Failed to save onboarding preferences"));
    }

    void groupsByDay_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QStringList>("todayIDs");
        QTest::addColumn<QStringList>("weekIDs");
        QTest::addColumn<QStringList>("otherIDs");
        // Recordings: T1 today 09:00, T2 today 10:00, Y yesterday, W three days ago, O ten days ago,
        // F tomorrow.
        QTest::newRow("Thursday, weeks from Monday")
            << QDate(2024, 5, 16) << QLocale(QLocale::German) << QStringList { "T2", "T1" }
            << QStringList { "Y", "W" } << QStringList { "F", "O" };
        QTest::newRow("Monday, first day of the week")
            << QDate(2024, 5, 13) << QLocale(QLocale::German) << QStringList { "T2", "T1" } << QStringList {}
            << QStringList { "F", "Y", "W", "O" };
        QTest::newRow("Monday, weeks from Sunday")
            << QDate(2024, 5, 13) << QLocale(QLocale::English, QLocale::UnitedStates)
            << QStringList { "T2", "T1" } << QStringList { "Y" } << QStringList { "F", "W", "O" };
    }
    void groupsByDay()
    {
        QFETCH(QDate, today);
        QFETCH(QLocale, locale);
        QFETCH(QStringList, todayIDs);
        QFETCH(QStringList, weekIDs);
        QFETCH(QStringList, otherIDs);
        const QDateTime now(today, QTime(12, 0));
        const QList<RecordingListing> recordings = { at("O", now.addDays(-10)),
            at("T1", QDateTime(today, QTime(9, 0))), at("W", now.addDays(-3)),
            at("T2", QDateTime(today, QTime(10, 0))), at("Y", now.addDays(-1)), at("F", now.addDays(1)) };
        const GroupedRecordings grouped = PreviousMinutesViewModel::groupRecordings(recordings, now, locale);
        auto ids = [](const QList<RecordingListing>& list) {
            QStringList out;
            for (const RecordingListing& r : list)
                out << r.id;
            return out;
        };
        QCOMPARE(ids(grouped.todayRecordings), todayIDs);
        QCOMPARE(ids(grouped.thisWeekRecordings), weekIDs);
        QCOMPARE(ids(grouped.allRecordings), otherIDs);
    }

    void loadsFromTheStoreAndRefreshes()
    {
        TestEnvironment env;
        CoreDataManager store("VelquinDataModel", false);
        RecordingRepository repository(store);
        await(repository.createRecording("A", QDateTime::currentDateTimeUtc(), QUrl::fromLocalFile("/a.caf"),
            std::nullopt, false, std::nullopt));
        PreviousMinutesViewModel vm(store);
        QVERIFY(vm.groupedRecordings().todayRecordings.isEmpty()); // nothing until asked
        await(vm.loadRecordings());
        QCOMPARE(vm.groupedRecordings().todayRecordings.size(), 1);
        vm.startAutoRefresh();
        vm.startAutoRefresh();
        QVERIFY(vm.isRefreshing());
        vm.stopAutoRefresh();
        QVERIFY(!vm.isRefreshing());
    }
};

QTEST_GUILESS_MAIN(TestOnboardingAndGroups)
#include "TestOnboardingAndGroups.moc"
