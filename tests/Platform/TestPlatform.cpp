#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Log.h"
#include "Platform/NotificationHub.h"
#include "Platform/Paths.h"

#include "LogCapture.h"
#include "SlowDisk.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <condition_variable>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

using namespace velquin;


class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    // Paths
    void privateTemporaryFolderIsCreatedPrivate();
    void privateTemporaryFolderRefusesALink();
    void privateTemporaryFolderTightensLoosePermissions();
    void relativeXdgVariablesAreIgnored();

    // Defaults
    void defaultsKeepTypesApart();
    void defaultsPersistAtomicallyAndAbsentStaysAbsent();
    void defaultsSwitchFallsBackWhenNotABoolean();
    void unreadableDefaultsFileIsKeptAside();
    void defaultsChangesNeverWaitOnTheDisk();
    void defaultsWriteFailureIsReportedAndRetried();

    // Notification hub
    void notificationsReachObserversOnTheirOwnThread();
    void observerGoesAwayWithItsContext();
    void removedObserverIsNotCalledByAPostAlreadyUnderWay();
    void contextsDeletedWhilePostsAreDeliveredAreSafe();

    // Async
    void backgroundWorkRunsOffTheMainThreadAndRethrows();

    // Test support
    void nestedLogCapturesEachSeeTheirMessages();
};

void TestPlatform::privateTemporaryFolderIsCreatedPrivate()
{
    test::TestEnvironment env;
    const QString nested = env.root() + QStringLiteral("/fresh-tmp");
    qputenv("VELQUIN_TMPDIR", QFile::encodeName(nested));
    const QString dir = paths::privateTemporaryDirectory();
    QCOMPARE(dir, nested);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(dir).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
    QCOMPARE(st.st_uid, ::getuid());
}

void TestPlatform::privateTemporaryFolderRefusesALink()
{
    test::TestEnvironment env;
    const QString target = env.root() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(target));
    const QString link = env.root() + QStringLiteral("/planted-link");
    QVERIFY(QFile::link(target, link));
    qputenv("VELQUIN_TMPDIR", QFile::encodeName(link));
    test::LogCapture log;
    QCOMPARE(paths::privateTemporaryDirectory(), QString());
    QVERIFY(log.contains(QStringLiteral("Refusing the temporary folder")));
}

void TestPlatform::privateTemporaryFolderTightensLoosePermissions()
{
    test::TestEnvironment env;
    const QString loose = env.root() + QStringLiteral("/loose");
    QVERIFY(QDir().mkpath(loose));
    QCOMPARE(::chmod(QFile::encodeName(loose).constData(), 0777), 0);
    qputenv("VELQUIN_TMPDIR", QFile::encodeName(loose));
    QCOMPARE(paths::privateTemporaryDirectory(), loose);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(loose).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
}

void TestPlatform::relativeXdgVariablesAreIgnored()
{
    test::TestEnvironment env;
    qputenv("XDG_DATA_HOME", "relative/data");
    QCOMPARE(paths::applicationSupportDirectory(), QDir::homePath() + QStringLiteral("/.local/share"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(env.dataHome()));
    QCOMPARE(paths::dataDirectory(), env.dataHome() + QStringLiteral("/Velquin"));
    QCOMPARE(paths::configDirectory(), env.configHome() + QStringLiteral("/Velquin"));
}

void TestPlatform::defaultsKeepTypesApart()
{
    test::TestEnvironment env;
    Defaults defaults(env.configHome() + QStringLiteral("/Velquin/defaults.json"));
    QVERIFY(defaults.setBool(QStringLiteral("flag"), false));
    QVERIFY(defaults.setNumber(QStringLiteral("threshold"), 0.45));
    QVERIFY(defaults.setString(QStringLiteral("language"), QStringLiteral("en")));

    // A Boolean false is not "absent", and no type reads as another.
    QCOMPARE(defaults.boolValue(QStringLiteral("flag")), std::optional<bool>(false));
    QCOMPARE(defaults.numberValue(QStringLiteral("flag")), std::nullopt);
    QCOMPARE(defaults.numberValue(QStringLiteral("threshold")), std::optional<double>(0.45));
    QCOMPARE(defaults.boolValue(QStringLiteral("threshold")), std::nullopt);
    QCOMPARE(defaults.stringValue(QStringLiteral("language")), std::optional<QString>(QStringLiteral("en")));
    QCOMPARE(defaults.stringValue(QStringLiteral("missing")), std::nullopt);
    QVERIFY(!defaults.contains(QStringLiteral("missing")));
}

void TestPlatform::defaultsPersistAtomicallyAndAbsentStaysAbsent()
{
    test::TestEnvironment env;
    const QString path = env.configHome() + QStringLiteral("/Velquin/defaults.json");
    {
        Defaults defaults(path);
        QCOMPARE(defaults.boolOr(QStringLiteral("velquin.launchAtLogin"), true), true);
        QVERIFY(!QFile::exists(path)); // reading a default writes nothing back
        QVERIFY(defaults.setBool(QStringLiteral("microphoneEnabled"), true));
        QVERIFY(defaults.setNumber(QStringLiteral("velquin.mlx.contextWindowTokens"), 8192));
        QVERIFY(defaults.remove(QStringLiteral("velquin.mlx.contextWindowTokens")));
    }
    Defaults reopened(path);
    QCOMPARE(reopened.boolValue(QStringLiteral("microphoneEnabled")), std::optional<bool>(true));
    QVERIFY(!reopened.contains(QStringLiteral("velquin.mlx.contextWindowTokens")));
    QVERIFY(!reopened.contains(QStringLiteral("velquin.launchAtLogin")));
    // No temporary files are left beside the saved one.
    QCOMPARE(QDir(env.configHome() + QStringLiteral("/Velquin")).entryList(QDir::Files),
             QStringList { QStringLiteral("defaults.json") });
}

void TestPlatform::defaultsSwitchFallsBackWhenNotABoolean()
{
    test::TestEnvironment env;
    Defaults defaults(env.configHome() + QStringLiteral("/d.json"));
    QVERIFY(defaults.setString(QStringLiteral("velquin.transcription.diarizeSpeakers"), QStringLiteral("false")));
    QCOMPARE(defaults.boolOr(QStringLiteral("velquin.transcription.diarizeSpeakers"), true), true);
    QVERIFY(defaults.setBool(QStringLiteral("velquin.transcription.diarizeSpeakers"), false));
    QCOMPARE(defaults.boolOr(QStringLiteral("velquin.transcription.diarizeSpeakers"), true), false);
}

void TestPlatform::unreadableDefaultsFileIsKeptAside()
{
    test::TestEnvironment env;
    const QString folder = env.configHome() + QStringLiteral("/Velquin");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/defaults.json");
    const QByteArray damaged = "{\"microphoneEnabled\": true, \"velquin.cloud"; // cut mid-write
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(damaged);
    }

    test::LogCapture log;
    Defaults defaults(path);
    QCOMPARE(defaults.boolValue(QStringLiteral("microphoneEnabled")), std::nullopt);
    QVERIFY(defaults.setBool(QStringLiteral("velquin.cloud.useCloud"), true));
    QVERIFY(log.contains(QStringLiteral("could not be read")));

    // The damaged file is still there, byte for byte, beside the new one.
    const QStringList aside = QDir(folder).entryList({ QStringLiteral("defaults.json.unreadable-*") }, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QFile kept(folder + QLatin1Char('/') + aside.first());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), damaged);

    Defaults reopened(path);
    QCOMPARE(reopened.boolValue(QStringLiteral("velquin.cloud.useCloud")), std::optional<bool>(true));
}

// A change is seen at once and returns without waiting for the disk; the file ends with the last
// value of each key, and flush() waits for it.
void TestPlatform::defaultsChangesNeverWaitOnTheDisk()
{
    test::TestEnvironment env;
    const QString path = env.configHome() + QStringLiteral("/Velquin/defaults.json");
    Defaults defaults(path);
    const QString tokens = QStringLiteral("velquin.mlx.contextWindowTokens");
    slowdisk::hold();
    std::mutex mutex;
    std::condition_variable doneCondition;
    bool done = false;
    std::thread changing([&] {
        for (int i = 0; i < 10; ++i)
            defaults.setNumber(tokens, 1000 + i);
        defaults.setBool(QStringLiteral("microphoneEnabled"), false);
        defaults.remove(QStringLiteral("microphoneEnabled"));
        defaults.setBool(QStringLiteral("microphoneEnabled"), true);
        std::lock_guard lock(mutex);
        done = true;
        doneCondition.notify_all();
    });
    bool returned = false;
    {
        std::unique_lock lock(mutex);
        returned = doneCondition.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    }
    if (!returned) {
        slowdisk::release();
        changing.join();
        QFAIL("a settings change waited for the disk");
    }
    const std::optional<double> seen = defaults.numberValue(tokens);
    const bool diskWasAsked = QTest::qWaitFor([] { return slowdisk::waiting() > 0; }, 20000);
    slowdisk::release();
    changing.join();
    QVERIFY(diskWasAsked);
    QCOMPARE(seen, std::optional<double>(1009));

    QVERIFY(defaults.flush());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(stored.value(tokens).toDouble(), 1009.0);
    QCOMPARE(stored.value(QStringLiteral("microphoneEnabled")), QJsonValue(true));
    // Another store of the file opened in this process sees every change.
    defaults.setNumber(tokens, 2048);
    Defaults reopened(path);
    QCOMPARE(reopened.numberValue(tokens), std::optional<double>(2048));
}

// A write that fails is logged; the next change is tried on the caller's thread and reports
// whether it is kept; once the folder can be written, every change kept so far reaches the file.
void TestPlatform::defaultsWriteFailureIsReportedAndRetried()
{
    test::TestEnvironment env;
    const QString blocker = env.configHome() + QStringLiteral("/Velquin");
    QVERIFY(QDir().mkpath(env.configHome()));
    {
        QFile file(blocker); // a file where the settings folder should be
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString path = blocker + QStringLiteral("/defaults.json");
    test::LogCapture log;
    Defaults defaults(path);
    QVERIFY(defaults.setBool(QStringLiteral("microphoneEnabled"), false));
    QVERIFY(!defaults.flush());
    QVERIFY(log.contains(QStringLiteral("could not be saved")));
    QVERIFY(!defaults.setBool(QStringLiteral("velquin.cloud.useCloud"), true));
    QVERIFY(!defaults.contains(QStringLiteral("velquin.cloud.useCloud")));

    QVERIFY(QFile::remove(blocker));
    QVERIFY(defaults.setBool(QStringLiteral("velquin.cloud.useCloud"), true));
    Defaults reopened(path);
    QCOMPARE(reopened.boolValue(QStringLiteral("microphoneEnabled")), std::optional<bool>(false));
    QCOMPARE(reopened.boolValue(QStringLiteral("velquin.cloud.useCloud")), std::optional<bool>(true));
}

void TestPlatform::notificationsReachObserversOnTheirOwnThread()
{
    QThread worker;
    worker.start();
    QObject onWorker;
    onWorker.moveToThread(&worker);
    QObject onMain;

    QThread* deliveredOnWorker = nullptr;
    QThread* deliveredOnMain = nullptr;
    QVariantMap received;
    auto& hub = NotificationHub::instance();
    const auto t1 = hub.addObserver(QStringLiteral("velquin.test.ping"), &onWorker,
                                    [&](const QVariantMap&) { deliveredOnWorker = QThread::currentThread(); });
    const auto t2 = hub.addObserver(QStringLiteral("velquin.test.ping"), &onMain, [&](const QVariantMap& info) {
        deliveredOnMain = QThread::currentThread();
        received = info;
    });
    const auto t3 = hub.addObserver(QStringLiteral("velquin.test.other"), &onMain, [](const QVariantMap&) {
        QFAIL("an observer of another name was called");
    });

    // Post from a third thread.
    QThread* poster = QThread::create([] {
        NotificationHub::instance().post(QStringLiteral("velquin.test.ping"), { { QStringLiteral("id"), QStringLiteral("A1") } });
    });
    poster->start();
    QVERIFY(poster->wait(5000));
    delete poster;

    QTRY_VERIFY_WITH_TIMEOUT(deliveredOnWorker != nullptr && deliveredOnMain != nullptr, 5000);
    QCOMPARE(deliveredOnWorker, &worker);
    QCOMPARE(deliveredOnMain, QThread::currentThread());
    QCOMPARE(received.value(QStringLiteral("id")).toString(), QStringLiteral("A1"));

    hub.removeObserver(t1);
    hub.removeObserver(t2);
    hub.removeObserver(t3);
    worker.quit();
    worker.wait();
}

void TestPlatform::observerGoesAwayWithItsContext()
{
    int calls = 0;
    {
        QObject context;
        NotificationHub::instance().addObserver(QStringLiteral("velquin.test.scoped"), &context,
                                                [&](const QVariantMap&) { ++calls; });
        NotificationHub::instance().post(QStringLiteral("velquin.test.scoped"));
        QCOMPARE(calls, 1);
    }
    NotificationHub::instance().post(QStringLiteral("velquin.test.scoped"));
    QCoreApplication::processEvents();
    QCOMPARE(calls, 1);
}

void TestPlatform::removedObserverIsNotCalledByAPostAlreadyUnderWay()
{
    // A post from another thread is queued to the observer's thread; the observer is removed
    // before that queue runs. Its handler may capture what its owner destroys right after removing it.
    QObject context;
    int calls = 0;
    auto& hub = NotificationHub::instance();
    const auto token = hub.addObserver(
        QStringLiteral("velquin.test.removed"), &context, [&](const QVariantMap&) { ++calls; });
    std::thread poster([] { NotificationHub::instance().post(QStringLiteral("velquin.test.removed")); });
    poster.join();
    hub.removeObserver(token);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    QCOMPARE(calls, 0);
}

void TestPlatform::contextsDeletedWhilePostsAreDeliveredAreSafe()
{
    // A view closing on the main thread while a recording is saved on another: contexts are
    // created and deleted as fast as posts arrive. Under the address sanitizer a post that used a
    // context after its deletion fails here.
    std::atomic<bool> stop { false };
    std::atomic<int> posts { 0 };
    std::thread poster([&] {
        while (!stop.load()) {
            NotificationHub::instance().post(QStringLiteral("velquin.test.race"));
            ++posts;
        }
    });
    int delivered = 0;
    QElapsedTimer timer;
    timer.start();
    int rounds = 0;
    while (timer.elapsed() < 1500 || posts.load() < 1000) {
        std::vector<std::unique_ptr<QObject>> contexts;
        for (int i = 0; i < 8; ++i) {
            contexts.push_back(std::make_unique<QObject>());
            NotificationHub::instance().addObserver(QStringLiteral("velquin.test.race"),
                contexts.back().get(), [&](const QVariantMap&) { ++delivered; });
        }
        QCoreApplication::processEvents();
        contexts.clear();
        ++rounds;
    }
    stop = true;
    poster.join();
    QCoreApplication::processEvents();
    QVERIFY(rounds > 10);
    QVERIFY(delivered > 0);
}

void TestPlatform::backgroundWorkRunsOffTheMainThreadAndRethrows()
{
    QThread* main = QThread::currentThread();
    const int value = test::await(async::runInBackground([main] {
        if (QThread::currentThread() == main)
            throw std::logic_error("ran on the main thread");
        return 42;
    }));
    QCOMPARE(value, 42);

    bool caught = false;
    try {
        test::await(async::runInBackground([]() -> int { throw std::runtime_error("disk gone"); }));
    } catch (const std::runtime_error& e) {
        caught = QByteArray(e.what()) == "disk gone";
    }
    QVERIFY(caught);

    caught = false;
    try {
        test::await(async::runInBackground([] { throw std::runtime_error("void work failed"); }));
    } catch (const std::runtime_error&) {
        caught = true;
    }
    QVERIFY(caught);
}

void TestPlatform::nestedLogCapturesEachSeeTheirMessages()
{
    test::LogCapture outer;
    qCInfo(logCategory("Test")) << "before";
    {
        test::LogCapture inner;
        qCInfo(logCategory("Test")) << "during";
        QCOMPARE(inner.messages(), QStringList { QStringLiteral("com.velquin.audio.Test: during") });
    }
    qCInfo(logCategory("Test")) << "after";
    QCOMPARE(outer.messages(),
        QStringList({ QStringLiteral("com.velquin.audio.Test: before"),
            QStringLiteral("com.velquin.audio.Test: during"),
            QStringLiteral("com.velquin.audio.Test: after") }));
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "TestPlatform.moc"
