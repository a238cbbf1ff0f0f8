#include "Platform/AvailabilityHelper.h"

#include <QPointer>
#include <QtTest>

#include <QCoroSignal>

using namespace velquin;

namespace {

// A check whose answers the test hands out one by one.
class Answers : public QObject
{
    Q_OBJECT
public:
    QCoro::Task<bool> next()
    {
        ++asked;
        if (!pending.isEmpty())
            co_return pending.takeFirst();
        co_await qCoro(this, &Answers::released);
        co_return releasedValue;
    }
    void release(bool value)
    {
        releasedValue = value;
        emit released();
    }
    QList<bool> pending;
    int asked = 0;
    bool releasedValue = false;
signals:
    void released();
};

} // namespace

class TestAvailabilityHelper : public QObject
{
    Q_OBJECT

private slots:
    void publishesEveryAnswer();
    void slowChecksOverlapAndStillPublish();
    void releasedHelperStopsChecking();
};

void TestAvailabilityHelper::publishesEveryAnswer()
{
    Answers answers;
    answers.pending = { true, true, false };
    AvailabilityHelper helper(0.02, [&answers] { return answers.next(); });
    QList<bool> published;
    helper.subscribe(this, [&](bool value) { published.append(value); });

    helper.startMonitoring();
    QCOMPARE(helper.isAvailable(), false); // the first answer arrives later
    QCOMPARE(published, QList<bool> { false });
    QTRY_COMPARE_WITH_TIMEOUT(published.size(), 4, 5000);
    // Equal answers are published too.
    QCOMPARE(published, (QList<bool> { false, true, true, false }));
    helper.stopMonitoring();
    const int asked = answers.asked;
    QTest::qWait(100);
    QVERIFY(answers.asked <= asked + 1); // at most one check already under way
    // A check under way waits for an answer that is never handed out: it ends before the test.
    answers.release(false);
    QTest::qWait(10);
}

void TestAvailabilityHelper::slowChecksOverlapAndStillPublish()
{
    Answers answers; // every check waits for a release
    AvailabilityHelper helper(0.02, [&answers] { return answers.next(); });
    QList<bool> published;
    helper.subscribe(this, [&](bool value) { published.append(value); });
    helper.startMonitoring();
    QTRY_VERIFY_WITH_TIMEOUT(answers.asked >= 3, 5000); // firings do not wait for earlier checks
    helper.stopMonitoring();
    const int inFlight = answers.asked;
    answers.release(true);
    // Every check that was running still publishes its answer after monitoring stopped.
    QTRY_COMPARE_WITH_TIMEOUT(published.size(), 1 + inFlight, 5000);
    QVERIFY(helper.isAvailable());
}

void TestAvailabilityHelper::releasedHelperStopsChecking()
{
    Answers answers;
    answers.pending = QList<bool>(100, true);
    auto* helper = new AvailabilityHelper(0.02, [&answers] { return answers.next(); });
    helper->startMonitoring();
    QTRY_VERIFY_WITH_TIMEOUT(answers.asked >= 2, 5000);
    delete helper;
    const int asked = answers.asked;
    QTest::qWait(100);
    QCOMPARE(answers.asked, asked);

    // A helper released while its check runs drops the answer quietly.
    Answers slow;
    QPointer<AvailabilityHelper> doomed = new AvailabilityHelper(3600, [&slow] { return slow.next(); });
    doomed->startMonitoring();
    QTRY_COMPARE_WITH_TIMEOUT(slow.asked, 1, 5000);
    delete doomed.data();
    slow.release(true);
    QCoreApplication::processEvents();
    QVERIFY(!doomed);
}

QTEST_GUILESS_MAIN(TestAvailabilityHelper)
#include "TestAvailabilityHelper.moc"
