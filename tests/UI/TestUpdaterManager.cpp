#include "HttpTestPeer.h"
#include "Platform/Defaults.h"
#include "Platform/InstallationID.h"
#include "TestEnvironment.h"
#include "UI/Common/UpdaterManager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
#include <QUrlQuery>

#include <mutex>

using namespace velquin;
using namespace std::chrono_literals;

namespace {

// The update feed: answers the latest version's JSON, or whatever a case asks for.
class FeedPeer : public test::HttpTestPeer
{
public:
    FeedPeer()
    {
        server().Get("/feed.json", [this](const httplib::Request& request, httplib::Response& response) {
            ++requestCount;
            {
                std::lock_guard lock(m_mutex);
                lastQuery.clear();
                for (const auto& [key, value] : request.params)
                    lastQuery.append({ QString::fromStdString(key), QString::fromStdString(value) });
            }
            if (slow)
                holdAnswer();
            response.status = status;
            response.set_content(body.toStdString(), "application/json");
        });
    }
    ~FeedPeer() { stop(); }

    QString feedURL() const { return baseUrl() + QStringLiteral("/feed.json"); }
    QList<QPair<QString, QString>> query()
    {
        std::lock_guard lock(m_mutex);
        return lastQuery;
    }

    QByteArray body;
    int status = 200;
    bool slow = false;

private:
    std::mutex m_mutex;
    QList<QPair<QString, QString>> lastQuery;
};

QByteArray feed(const QString& version, const QString& url)
{
    QJsonObject o;
    if (!version.isEmpty())
        o.insert(QStringLiteral("version"), version);
    o.insert(QStringLiteral("url"), url);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

const QString page = QStringLiteral("https://example.org/velquin/1.5");

UpdaterManager::Settings settings(std::chrono::milliseconds timeout = 10s)
{
    UpdaterManager::Settings s;
    s.currentVersion = QStringLiteral("1.4.2");
    s.timeout = timeout;
    return s;
}

} // namespace

class TestUpdaterManager : public QObject
{
    Q_OBJECT

private slots:
    // The switch is the user's: a later launch does not turn automatic checks on again.
    void automaticCheckChoiceIsKeptAcrossLaunches()
    {
        test::TestEnvironment env;
        const QString file = env.configHome() + QStringLiteral("/defaults.json");
        {
            Defaults defaults(file);
            UpdaterManager first(defaults, settings());
            QVERIFY(first.automaticallyChecks()); // on when never chosen
            QSignalSpy changed(&first, &UpdaterManager::automaticallyChecksChanged);
            first.setAutomaticallyChecks(false);
            QCOMPARE(changed.size(), 1);
            QVERIFY(!first.automaticallyChecks());
        }
        Defaults defaults(file);
        UpdaterManager next(defaults, settings());
        QVERIFY(!next.automaticallyChecks());
    }

    // Several first launches at once agree on one installation id, made once.
    void installationIDIsMadeOnceAcrossProcesses()
    {
        test::TestEnvironment env;
        const QString file = env.configHome() + QStringLiteral("/defaults.json");
        QList<QProcess*> launches;
        for (int i = 0; i < 6; ++i) {
            auto* p = new QProcess(this);
            QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
            e.insert(QStringLiteral("VELQUIN_TEST_PRINT_IID"), file);
            p->setProcessEnvironment(e);
            launches << p;
        }
        for (QProcess* p : launches)
            p->start(QCoreApplication::applicationFilePath(), {});
        QSet<QString> ids;
        for (QProcess* p : launches) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitCode(), 0);
            ids.insert(QString::fromUtf8(p->readAllStandardOutput()).trimmed());
            delete p;
        }
        QCOMPARE(ids.size(), 1);
        const QString id = *ids.begin();
        QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch(), qPrintable(id));
        Defaults defaults(file);
        QCOMPARE(installationID(defaults), id);
    }

    // The feed hears this machine's real architecture, the system's major.minor, the language and
    // the installation id.
    void feedRequestCarriesTheParameters()
    {
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        FeedPeer peer;
        peer.body = feed("1.4.2", page);
        defaults.setString(UpdaterManager::kFeedURLKey, peer.feedURL());
        UpdaterManager updater(defaults, settings());
        const UpdaterManager::Outcome outcome = test::await(updater.check());
        QVERIFY(!outcome.error);
        const QList<QPair<QString, QString>> query = peer.query();
        QStringList keys;
        for (const auto& [key, value] : query)
            keys << key;
        QCOMPARE(keys.size(), 4);
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()), QSet<QString>({ "os", "arch", "lang", "iid" }));
        for (const auto& [key, value] : query) {
            if (key == "arch") {
                QCOMPARE(value, QSysInfo::currentCpuArchitecture());
#if defined(__x86_64__)
                QCOMPARE(value, QString("x86_64"));
#endif
            } else if (key == "os") {
                QVERIFY2(QRegularExpression("^\\d+\\.\\d+$").match(value).hasMatch(), qPrintable(value));
            } else if (key == "iid") {
                QCOMPARE(value, installationID(defaults));
            }
        }
        QCOMPARE(UpdaterManager::languageCode({ "pt-BR", "en" }), QString("pt"));
        QCOMPARE(UpdaterManager::languageCode({}), QString("und"));
        QCOMPARE(UpdaterManager::systemVersion("15.4.1"), QString("15.4"));
        QCOMPARE(UpdaterManager::systemVersion("12"), QString("12.0"));
    }

    void feedAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("newer"); // empty: no newer version
        QTest::addColumn<QString>("error"); // part of the error, empty: none
        QTest::newRow("newer") << feed("1.5.0", page) << 200 << "1.5.0"
                               << "";
        QTest::newRow("newer patch") << feed("1.4.10", page) << 200 << "1.4.10"
                                     << "";
        QTest::newRow("same") << feed("1.4.2", page) << 200 << ""
                              << "";
        QTest::newRow("older") << feed("1.3.9", page) << 200 << ""
                               << "";
        QTest::newRow("malformed json") << QByteArray("{\"version\": ") << 200 << ""
                                        << "could not be read";
        QTest::newRow("no version") << feed("", page) << 200 << ""
                                    << "could not be read";
        QTest::newRow("page not https") << feed("2.0", "http://example.org/velquin") << 200 << ""
                                        << "no https page";
        QTest::newRow("server error") << QByteArray("oops") << 500 << ""
                                      << "HTTP 500";
    }
    void feedAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, newer);
        QFETCH(QString, error);
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        FeedPeer peer;
        peer.body = body;
        peer.status = status;
        defaults.setString(UpdaterManager::kFeedURLKey, peer.feedURL());
        UpdaterManager updater(defaults, settings());
        QSignalSpy available(&updater, &UpdaterManager::updateAvailable);
        const UpdaterManager::Outcome outcome = test::await(updater.check());
        QCOMPARE(outcome.newerVersion.value_or(QString()), newer);
        QCOMPARE(updater.availableVersion(), newer);
        QCOMPARE(available.size(), newer.isEmpty() ? 0 : 1);
        if (!newer.isEmpty())
            QCOMPARE(updater.availablePage(), QUrl(page));
        if (error.isEmpty())
            QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
        else
            QVERIFY2(
                outcome.error && outcome.error->contains(error), qPrintable(outcome.error.value_or("-")));
        QCOMPARE(peer.requestCount.load(), 1); // the feed only: nothing else is fetched
    }

    void slowFeedTimesOutAndTheNextCheckWorks()
    {
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        FeedPeer peer;
        peer.slow = true;
        peer.body = feed("9.0", page);
        defaults.setString(UpdaterManager::kFeedURLKey, peer.feedURL());
        UpdaterManager updater(defaults, settings(300ms));
        const UpdaterManager::Outcome late = test::await(updater.check());
        QVERIFY(late.error);
        QCOMPARE(*late.error, QString("The update check timed out."));
        QVERIFY(!updater.isChecking());
        peer.releaseSlowAnswers();
        peer.slow = false;
        const UpdaterManager::Outcome next = test::await(updater.check());
        QCOMPARE(next.newerVersion.value_or(QString()), QString("9.0"));
    }

    // Automatic checks run an hour after the last one, also across restarts (soon after start when
    // it is due), and never while switched off or without a feed (no failure the user never asked
    // for).
    void automaticCheckRunsWhenDue_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<qint64>("lastCheckAgo"); // seconds, -1: never
        QTest::addColumn<bool>("hasFeed");
        QTest::addColumn<bool>("checks");
        QTest::newRow("never checked") << true << qint64(-1) << true << true;
        QTest::newRow("last check two hours ago") << true << qint64(7200) << true << true;
        QTest::newRow("last check ten minutes ago") << true << qint64(600) << true << false;
        QTest::newRow("switched off") << false << qint64(-1) << true << false;
        QTest::newRow("no feed set up") << true << qint64(-1) << false << false;
    }
    void automaticCheckRunsWhenDue()
    {
        QFETCH(bool, automatic);
        QFETCH(qint64, lastCheckAgo);
        QFETCH(bool, hasFeed);
        QFETCH(bool, checks);
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        FeedPeer peer;
        peer.body = feed("1.5.0", page);
        if (hasFeed)
            defaults.setString(UpdaterManager::kFeedURLKey, peer.feedURL());
        defaults.setBool(UpdaterManager::kAutomaticChecksKey, automatic);
        if (lastCheckAgo >= 0)
            defaults.setNumber(
                UpdaterManager::kLastCheckKey, double(QDateTime::currentSecsSinceEpoch() - lastCheckAgo));
        UpdaterManager::Settings s = settings();
        s.firstCheckDelay = 0ms;
        UpdaterManager updater(defaults, s);
        QSignalSpy finished(&updater, &UpdaterManager::checkFinished);
        QCOMPARE(finished.wait(checks ? 20000 : 500), checks);
        QCOMPARE(peer.requestCount.load(), checks ? 1 : 0);
        QVERIFY(updater.lastError().isEmpty());
        if (checks) {
            QCOMPARE(updater.availableVersion(), QString("1.5.0"));
            QVERIFY(defaults.numberValue(UpdaterManager::kLastCheckKey).value_or(0)
                >= double(QDateTime::currentSecsSinceEpoch() - 60));
        }
    }

    // Only an https feed (or one on this machine) is ever asked; without one no check runs.
    void feedAddressMustBeSafe_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("used");
        QTest::newRow("absent") << QString() << false;
        QTest::newRow("https") << "https://updates.example.org/feed.json" << true;
        QTest::newRow("plain http") << "http://updates.example.org/feed.json" << false;
        QTest::newRow("loopback http") << "http://127.0.0.1:8080/feed.json" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("garbage") << "not a url" << false;
    }
    void feedAddressMustBeSafe()
    {
        QFETCH(QString, address);
        QFETCH(bool, used);
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/defaults.json"));
        if (!address.isNull())
            defaults.setString(UpdaterManager::kFeedURLKey, address);
        UpdaterManager updater(defaults, settings());
        QCOMPARE(updater.feedURL().has_value(), used);
    }
};

int main(int argc, char* argv[])
{
    // One "first launch" of the installation-id test: print the id and end.
    const QByteArray file = qgetenv("VELQUIN_TEST_PRINT_IID");
    if (!file.isEmpty()) {
        QCoreApplication app(argc, argv);
        velquin::Defaults defaults(QString::fromLocal8Bit(file));
        std::fputs(qPrintable(velquin::installationID(defaults) + QLatin1Char('\n')), stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestUpdaterManager test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestUpdaterManager.moc"
