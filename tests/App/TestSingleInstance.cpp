#include "App/SingleInstance.h"
#include "LogCapture.h"
#include "TestEnvironment.h"

#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace velquin;
using namespace velquin::test;

namespace {

using Outcome = SingleInstance::Outcome;

// A later start of the program, in a thread of its own: it blocks while it waits for the running
// instance, which answers on this thread's event loop. Its instance goes when the start has ended.
class LaterStart
{
public:
    explicit LaterStart(int quitWaitMs)
        : m_thread([this, quitWaitMs] {
            SingleInstance instance;
            m_outcome = int(instance.claimOrHandOver("show", quitWaitMs));
        })
    {
    }
    ~LaterStart() { m_thread.join(); }
    std::optional<Outcome> outcome() const
    {
        const int value = m_outcome.load();
        return value < 0 ? std::nullopt : std::optional<Outcome>(Outcome(value));
    }

private:
    std::atomic<int> m_outcome { -1 };
    std::thread m_thread;
};

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void laterStartsAreHandedOver()
    {
        TestEnvironment env;
        SingleInstance first;
        QVERIFY(first.claim());
        QSignalSpy received(&first, &SingleInstance::requestReceived);
        LaterStart later(5000);
        QTRY_VERIFY_WITH_TIMEOUT(later.outcome(), 10000);
        QCOMPARE(*later.outcome(), Outcome::handedOver);
        QCOMPARE(received.count(), 1);
        QCOMPARE(received.first().first().toByteArray(), QByteArray("show"));
    }

    // A start during a long quit used to be handed to the quitting instance and lost: it now waits
    // for that instance to let go and runs itself. Likewise once the quitting instance's event loop
    // has ended and nothing listens any more.
    void aStartDuringAQuitTakesOverOnceTheFirstHasGone_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::newRow("quitting") << true;
        QTest::newRow("ending, no longer listening") << false;
    }
    void aStartDuringAQuitTakesOverOnceTheFirstHasGone()
    {
        QFETCH(bool, listening);
        TestEnvironment env;
        auto first = std::make_unique<SingleInstance>();
        QVERIFY(first->claim());
        first->setQuitting();
        if (!listening)
            first->stopListening();
        QSignalSpy received(first.get(), &SingleInstance::requestReceived);
        LogCapture log;
        LaterStart later(30000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Waiting for the running Velquin to end"), 15000);
        QVERIFY(!later.outcome());
        QCOMPARE(received.count(), 0);
        first.reset(); // the quit has ended
        QTRY_VERIFY_WITH_TIMEOUT(later.outcome(), 10000);
        QCOMPARE(*later.outcome(), Outcome::claimed);
    }

    // One that is still finishing after the wait: the start says so instead of vanishing.
    void aStartGivesUpOnAQuitThatDoesNotEnd()
    {
        TestEnvironment env;
        SingleInstance first;
        QVERIFY(first.claim());
        first.setQuitting();
        QSignalSpy received(&first, &SingleInstance::requestReceived);
        LaterStart later(300);
        QTRY_VERIFY_WITH_TIMEOUT(later.outcome(), 10000);
        QCOMPARE(*later.outcome(), Outcome::stillQuitting);
        QCOMPARE(received.count(), 0);
    }
};

QTEST_MAIN(TestSingleInstance)
#include "TestSingleInstance.moc"
