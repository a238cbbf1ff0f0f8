#include "Platform/Defaults.h"
#include "Platform/Paths.h"
#include "Transcription/AsyncLock.h"
#include "Transcription/TranscriptionEngines.h"
#include "Transcription/TranscriptionError.h"

#include "TestEnvironment.h"

#include <QCoroTimer>
#include <QDir>
#include <QTimer>
#include <QtTest>

#include <stdexcept>

using namespace velquin;

namespace {

QCoro::Task<> sleepMs(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}

} // namespace

class TestTranscriptionBasics : public QObject
{
    Q_OBJECT

private slots:
    void lockRunsWaitersInArrivalOrderOneAtATime()
    {
        AsyncLock lock;
        QStringList events;
        int inside = 0;
        int maxInside = 0;
        auto worker = [&](QString name, int ms) -> QCoro::Task<QString> {
            auto task = lock.withLock([&, name, ms]() -> QCoro::Task<QString> {
                ++inside;
                maxInside = std::max(maxInside, inside);
                events << name + QStringLiteral(":start");
                auto nap = sleepMs(ms);
                co_await std::move(nap);
                events << name + QStringLiteral(":end");
                --inside;
                co_return name;
            });
            co_return co_await std::move(task);
        };
        // The first holds the lock while three more ask; the later ones sleep less so that a lock
        // that let anyone in early would show it.
        auto a = worker(QStringLiteral("a"), 30);
        auto b = worker(QStringLiteral("b"), 20);
        auto c = worker(QStringLiteral("c"), 10);
        auto d = worker(QStringLiteral("d"), 0);
        QCOMPARE(lock.waiterCount(), 3);
        QCOMPARE(test::await(std::move(d)), QStringLiteral("d"));
        QCOMPARE(test::await(std::move(a)), QStringLiteral("a"));
        test::await(std::move(b));
        test::await(std::move(c));
        QCOMPARE(maxInside, 1);
        QCOMPARE(events,
            QStringList({ "a:start", "a:end", "b:start", "b:end", "c:start", "c:end", "d:start", "d:end" }));
        QVERIFY(!lock.isLocked());
        QCOMPARE(lock.waiterCount(), 0);
    }

    void throwingBodyReleasesTheLockForTheNextWaiter()
    {
        AsyncLock lock;
        bool secondRan = false;
        auto first = lock.withLock([]() -> QCoro::Task<void> {
            auto nap = sleepMs(5);
            co_await std::move(nap);
            throw TranscriptionError::modelNotAvailable();
        });
        auto second = lock.withLock([&]() -> QCoro::Task<int> {
            secondRan = true;
            co_return 7;
        });
        QVERIFY_THROWS_EXCEPTION(TranscriptionError, test::await(std::move(first)));
        QCOMPARE(test::await(std::move(second)), 7);
        QVERIFY(secondRan);
        QVERIFY(!lock.isLocked());
    }

    void cancelledWaiterStillGetsItsTurn()
    {
        AsyncLock lock;
        std::stop_source stop;
        bool sawCancel = false;
        auto holder = lock.withLock([&]() -> QCoro::Task<void> {
            auto nap = sleepMs(10);
            co_await std::move(nap);
        });
        auto waiter = lock.withLock([&, token = stop.get_token()]() -> QCoro::Task<void> {
            sawCancel = token.stop_requested();
            co_return;
        });
        stop.request_stop();
        test::await(std::move(holder));
        test::await(std::move(waiter));
        QVERIFY(sawCancel);
        QVERIFY(!lock.isLocked());
    }

    void diarizeSwitch_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("expected");
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << true;
        QTest::newRow("false") << QJsonValue(false) << false;
        QTest::newRow("true") << QJsonValue(true) << true;
        QTest::newRow("string") << QJsonValue(QStringLiteral("no")) << true;
        QTest::newRow("zero") << QJsonValue(0) << false;
    }

    void diarizeSwitch()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, expected);
        test::TestEnvironment env;
        Defaults::standard().reload();
        if (stored.isUndefined())
            Defaults::standard().remove(QString::fromLatin1(kDiarizeSpeakersKey));
        else
            QVERIFY(Defaults::standard().setValue(QString::fromLatin1(kDiarizeSpeakersKey), stored));
        QCOMPARE(diarizeSpeakersEnabled(), expected);
        Defaults::standard().remove(QString::fromLatin1(kDiarizeSpeakersKey));
    }

    void modelsDirectoryIsBelowApplicationSupportAndNotCreated()
    {
        test::TestEnvironment env;
        const QString dir = TranscriptionEngines::modelsDirectory(QStringLiteral("cohere-transcribe"));
        QCOMPARE(dir, env.dataHome() + QStringLiteral("/Velquin/Models/cohere-transcribe"));
        QVERIFY(!QDir(dir).exists());
    }

    void errorMessages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("loading") << TranscriptionError::modelLoadingFailed("x").errorDescription()
                                 << "Failed to load Whisper model: x";
        QTest::newRow("failed") << TranscriptionError::transcriptionFailed("boom").errorDescription()
                                << "Transcription failed: boom";
        QTest::newRow("missing") << TranscriptionError::modelNotAvailable().errorDescription()
                                 << "No Whisper model is selected or available";
        QTest::newRow("file") << TranscriptionError::audioFileNotFound().errorDescription()
                              << "Audio file not found at specified path";
        QTest::newRow("format") << TranscriptionError::invalidAudioFormat().errorDescription()
                                << "Invalid audio format for transcription";
    }

    void errorMessages()
    {
        QFETCH(QString, message);
        QFETCH(QString, expected);
        QCOMPARE(message, expected);
    }
};

QTEST_GUILESS_MAIN(TestTranscriptionBasics)
#include "TestTranscriptionBasics.moc"
