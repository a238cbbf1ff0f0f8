#include "Platform/HttpTransfer.h"
#include "Platform/JsonDecoding.h"

#include "HttpTestPeer.h"
#include "TestEnvironment.h"

#include <QNetworkAccessManager>
#include <QtTest>

#include <stop_token>

using namespace velquin;
using namespace velquin::test;
using namespace std::chrono_literals;

namespace {

QNetworkRequest requestTo(const HttpTestPeer& peer, const char* path)
{
    QNetworkRequest request(QUrl(peer.baseUrl() + QLatin1String(path)));
    request.setRawHeader("Authorization", "Bearer sk-secret");
    return request;
}

http::Outcome sendTo(QNetworkAccessManager& manager, const HttpTestPeer& peer, const char* path,
    http::Timeouts timeouts = { 5s, 10s }, qint64 maxBytes = 1 << 20, std::stop_token stop = {})
{
    return await(http::send(manager, requestTo(peer, path), "GET", {}, timeouts, maxBytes, stop));
}

} // namespace

class TestHttpTransfer : public QObject
{
    Q_OBJECT

private slots:
    void serviceAddresses_data();
    void serviceAddresses();
    void everyStatusComesBackWithBodyAndHeaders();
    void redirectIsReturnedNotFollowed();
    void transportFailures_data();
    void transportFailures();
    void stopTokenAndCancelAllEndAsCancelled();
    void retryAfterWait_data();
    void retryAfterWait();
    void errorTextCuts_data();
    void errorTextCuts();

    void strictJsonReading_data();
    void strictJsonReading();
};

void TestHttpTransfer::serviceAddresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https") << "https://api.example.com/v1" << true;
    QTest::newRow("http loopback v4") << "http://127.0.0.1:8080/v1" << true;
    QTest::newRow("http loopback v6") << "http://[::1]:8080/v1" << true;
    QTest::newRow("http localhost") << "http://LocalHost:1/x" << true;
    QTest::newRow("http elsewhere") << "http://api.example.com/v1" << false;
    QTest::newRow("http private address") << "http://192.168.1.2/v1" << false;
    QTest::newRow("loopback-looking host name") << "http://127.0.0.1.example.com/v1" << false;
    QTest::newRow("other scheme") << "ftp://api.example.com/v1" << false;
    QTest::newRow("no host") << "https:///v1" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
}

void TestHttpTransfer::serviceAddresses()
{
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    QCOMPARE(http::isAcceptableServiceUrl(QUrl(url)), accepted);
}

void TestHttpTransfer::everyStatusComesBackWithBodyAndHeaders()
{
    HttpTestPeer peer;
    peer.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 429;
        response.set_header("Retry-After", "17");
        response.set_content(R"({"error":"slow down"})", "application/json");
    });
    QNetworkAccessManager manager;
    const http::Outcome outcome = sendTo(manager, peer, "/missing");
    QVERIFY(outcome.response);
    QCOMPARE(outcome.response->status, 429);
    QCOMPARE(outcome.response->body, QByteArray(R"({"error":"slow down"})"));
    QCOMPARE(outcome.response->header("retry-after"), QByteArray("17"));
    QCOMPARE(outcome.response->header("X-Absent"), QByteArray());
}

void TestHttpTransfer::redirectIsReturnedNotFollowed()
{
    HttpTestPeer elsewhere;
    std::atomic<bool> reached { false };
    elsewhere.server().Get("/steal", [&reached](const httplib::Request&, httplib::Response& response) {
        reached = true;
        response.set_content("got it", "text/plain");
    });
    HttpTestPeer peer;
    const std::string target = (elsewhere.baseUrl() + "/steal").toStdString();
    peer.server().Get("/moved", [target](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(target, 302);
    });
    QNetworkAccessManager manager;
    const http::Outcome outcome = sendTo(manager, peer, "/moved");
    QVERIFY(outcome.response);
    QCOMPARE(outcome.response->status, 302);
    QVERIFY(!reached); // the key never left for the other host
}

void TestHttpTransfer::transportFailures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("requestMs");
    QTest::addColumn<int>("resourceMs");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description"); // empty: any text

    using Kind = http::TransportFailure::Kind;
    QTest::newRow("no byte within the request limit")
        << "/hang" << 300 << 10'000 << 1024 << int(Kind::timedOut) << "The request timed out.";
    QTest::newRow("trickle past the whole-exchange limit")
        << "/trickle" << 5'000 << 600 << 1024 << int(Kind::timedOut) << "The request timed out.";
    QTest::newRow("answer over the cap")
        << "/big" << 5'000 << 10'000 << 1024 << int(Kind::tooLarge) << "The answer was larger than expected.";
    QTest::newRow("dropped mid-body") << "/drop" << 5'000 << 10'000 << 1024 << int(Kind::network) << "";
}

void TestHttpTransfer::transportFailures()
{
    QFETCH(QString, path);
    QFETCH(int, requestMs);
    QFETCH(int, resourceMs);
    QFETCH(int, maxBytes);
    QFETCH(int, kind);
    QFETCH(QString, description);

    HttpTestPeer peer;
    peer.server().Get("/hang", [&peer](const httplib::Request&, httplib::Response& response) {
        peer.holdAnswer();
        response.set_content("late", "text/plain");
    });
    peer.server().Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 40 || !sink.is_writable())
                return false; // the client gave up long before
            std::this_thread::sleep_for(100ms);
            sink.write("x", 1);
            return true;
        });
    });
    peer.server().Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(64 * 1024, 'x'), "text/plain");
    });
    peer.server().Get("/drop", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0)
                sink.write("half", 4);
            return offset == 0;
        });
    });
    QNetworkAccessManager manager;
    const http::Outcome outcome = sendTo(manager, peer, qPrintable(path),
        { std::chrono::milliseconds(requestMs), std::chrono::milliseconds(resourceMs) }, maxBytes);
    peer.releaseSlowAnswers();
    QVERIFY(!outcome.response);
    QCOMPARE(int(outcome.failure.kind), kind);
    if (!description.isEmpty())
        QCOMPARE(outcome.failure.description, description);
    QVERIFY(!outcome.failure.description.isEmpty());
    QVERIFY(!outcome.failure.description.contains("sk-secret"));
}

void TestHttpTransfer::stopTokenAndCancelAllEndAsCancelled()
{
    HttpTestPeer peer;
    peer.server().Get("/hang", [&peer](const httplib::Request&, httplib::Response& response) {
        ++peer.requestCount;
        peer.holdAnswer();
        response.set_content("late", "text/plain");
    });
    QNetworkAccessManager manager;

    // A stop requested from another thread.
    std::stop_source source;
    std::thread stopper([&source, &peer] {
        while (peer.requestCount < 1)
            std::this_thread::sleep_for(5ms);
        source.request_stop();
    });
    const http::Outcome stopped = sendTo(manager, peer, "/hang", { 10s, 10s }, 1024, source.get_token());
    stopper.join();
    QVERIFY(!stopped.response);
    QCOMPARE(stopped.failure.kind, http::TransportFailure::Kind::cancelled);

    // The owner ending every transfer of its manager.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &manager, [&manager, &peer] {
        if (peer.requestCount >= 2)
            http::cancelAll(manager);
    });
    poll.start(5);
    const http::Outcome cancelled = sendTo(manager, peer, "/hang", { 10s, 10s });
    poll.stop();
    QVERIFY(!cancelled.response);
    QCOMPARE(cancelled.failure.kind, http::TransportFailure::Kind::cancelled);
    QCOMPARE(cancelled.failure.description, QStringLiteral("The request was cancelled."));

    // A refused connection is a network failure, not a cancel.
    int closedPort = 0;
    {
        HttpTestPeer closed;
        closedPort = closed.port();
    }
    QNetworkRequest refused(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort)));
    const http::Outcome outcome = await(http::send(manager, refused, "GET", {}, { 5s, 5s }, 1024));
    QVERIFY(!outcome.response);
    QCOMPARE(outcome.failure.kind, http::TransportFailure::Kind::network);
}

void TestHttpTransfer::retryAfterWait_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("arrivalMs"); // the answer arrived at 07:28:00 and this many milliseconds
    QTest::addColumn<int>("seconds"); // -1: no wait known
    QTest::newRow("seconds") << QByteArray("120") << 0 << 120;
    QTest::newRow("padded") << QByteArray(" 7 ") << 0 << 7;
    QTest::newRow("http date") << QByteArray("Wed, 21 Oct 2026 07:28:30 GMT") << 0 << 30;
    // 29.7 s is a wait of 30, never 29: a retry before the date is refused again.
    QTest::newRow("http date, rounded up") << QByteArray("Wed, 21 Oct 2026 07:28:30 GMT") << 300 << 30;
    QTest::newRow("date in the past") << QByteArray("Wed, 21 Oct 2026 07:27:00 GMT") << 0 << 0;
    QTest::newRow("negative") << QByteArray("-5") << 0 << -1;
    QTest::newRow("garbage") << QByteArray("soon") << 0 << -1;
    QTest::newRow("absent") << QByteArray() << 0 << -1;
}

void TestHttpTransfer::retryAfterWait()
{
    QFETCH(QByteArray, header);
    QFETCH(int, arrivalMs);
    QFETCH(int, seconds);
    http::Response response;
    response.status = 429;
    if (!header.isNull())
        response.headers.append({ "Retry-After", header });
    const QDateTime now(QDate(2026, 10, 21), QTime(7, 28, 0, arrivalMs), Qt::UTC);
    const auto wait = http::retryAfter(response, now);
    QCOMPARE(wait ? int(wait->count()) : -1, seconds);
}

void TestHttpTransfer::errorTextCuts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QString>("cut");
    QTest::newRow("short enough") << QStringLiteral("caf\u00e9") << 5 << QStringLiteral("caf\u00e9");
    QTest::newRow("before a two-byte letter") << QStringLiteral("caf\u00e9") << 4 << QStringLiteral("caf");
    // An emoji is a surrogate pair of four bytes; a letter with a combining accent is one character.
    QTest::newRow("before an emoji") << QStringLiteral("ok \U0001F600!") << 5 << QStringLiteral("ok ");
    QTest::newRow("before an accented letter") << QStringLiteral("ne\u0301e") << 2 << QStringLiteral("n");
    QTest::newRow("nothing fits") << QStringLiteral("\u00e9") << 1 << QString();
}

void TestHttpTransfer::errorTextCuts()
{
    QFETCH(QString, text);
    QFETCH(int, maxBytes);
    QFETCH(QString, cut);
    QCOMPARE(http::cutToUtf8Bytes(text, maxBytes), cut);
    QCOMPARE(http::htmlPageTitle(QStringLiteral("<html><TITLE lang=\"en\">\n 504 Gateway Time-out </TITLE>")),
        std::optional<QString>(QStringLiteral("504 Gateway Time-out")));
    QCOMPARE(http::htmlPageTitle(QStringLiteral("plain text")), std::nullopt);
}

void TestHttpTransfer::strictJsonReading_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected"); // what was read, or the error's detail

    QTest::newRow("all present") << QByteArray(R"({"s":"x","n":3,"b":true,"o":{"s":"y"},"a":[{"s":"z"}]})")
                                 << "x 3 true y z";
    QTest::newRow("optional members null or absent")
        << QByteArray(R"({"s":"x","n":null,"o":null,"a":[]})") << "x - - - ";
    QTest::newRow("required missing") << QByteArray(R"({"a":[]})") << "missing value for \"s\"";
    QTest::newRow("required null") << QByteArray(R"({"s":null,"a":[]})") << "missing value for \"s\"";
    QTest::newRow("required of another type") << QByteArray(R"({"s":1,"a":[]})") << "\"s\" is not a string";
    QTest::newRow("optional of another type")
        << QByteArray(R"({"s":"x","b":"yes","a":[]})") << "\"b\" is not a Boolean";
    QTest::newRow("fraction for a whole number")
        << QByteArray(R"({"s":"x","n":1.5,"a":[]})") << "\"n\" is not a whole number";
    QTest::newRow("nested path named")
        << QByteArray(R"({"s":"x","o":{"s":2},"a":[]})") << "\"o.s\" is not a string";
    QTest::newRow("element not an object")
        << QByteArray(R"({"s":"x","a":[1]})") << "\"a[0]\" is not an object";
    QTest::newRow("array where an object is expected") << QByteArray("[]") << "expected an object";
    QTest::newRow("not JSON") << QByteArray("<html>") << "not valid JSON*";
    // An escape that names no character becomes U+FFFD and takes nothing after it with it.
    const QString rest = QStringLiteral(" - - - ");
    const QString fffd(QChar(0xFFFD));
    auto withS = [](const char* s) { return QByteArray(R"({"s":")") + s + R"(","a":[]})"; };
    QTest::newRow("lone high surrogate, then a space") << withS(R"(a\ud800 b)") << "a" + fffd + " b" + rest;
    QTest::newRow("lone high surrogate, upper case") << withS(R"(\uD83D x)") << fffd + " x" + rest;
    QTest::newRow("lone high surrogate at the end") << withS(R"(a\ud83d)") << "a" + fffd + rest;
    QTest::newRow("high surrogate before another escape") << withS(R"(\ud83d\u0041)") << fffd + "A" + rest;
    QTest::newRow("two high surrogates")
        << withS(R"(\ud83d\ud83d\ude00)") << fffd + QString::fromUtf8("\xf0\x9f\x98\x80") + rest;
    QTest::newRow("lone low surrogate") << withS(R"(\udc00x)") << fffd + "x" + rest;
    QTest::newRow("a pair stands") << withS(R"(\ud83d\ude00!)")
                                   << QString::fromUtf8("\xf0\x9f\x98\x80!") + rest;
    QTest::newRow("NUL") << withS(R"(a\u0000b)") << "a" + fffd + "b" + rest;
    QTest::newRow("escaped backslash, then u") << withS(R"(\\ud800)") << "\\ud800" + rest;
    QTest::newRow("key with a lone surrogate") << QByteArray(R"({"s":"x","\ud800":1,"a":[]})") << "x" + rest;
}

void TestHttpTransfer::strictJsonReading()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QString read;
    try {
        const QJsonObject root = json::parseObject(body);
        auto orDash = [](auto value, auto show) { return value ? show(*value) : QStringLiteral("-"); };
        read = json::requiredString(root, "s", {});
        read += ' '
            + orDash(json::optionalInteger(root, "n", {}), [](qint64 n) { return QString::number(n); });
        read += ' '
            + orDash(json::optionalBool(root, "b", {}), [](bool b) { return QString(b ? "true" : "false"); });
        const auto object = json::optionalObject(root, "o", {});
        read += ' ' + orDash(object, [](const QJsonObject& o) { return json::requiredString(o, "s", "o"); });
        read += ' ';
        const QJsonArray array = json::requiredArray(root, "a", {});
        for (int i = 0; i < array.size(); ++i)
            read += json::requiredString(
                json::elementObject(array.at(i), QStringLiteral("a[%1]").arg(i)), "s", {});
    } catch (const JSONDecodingError& error) {
        const QString prefix
            = QStringLiteral("The data couldn't be read because it isn't in the correct format (");
        QVERIFY(error.errorDescription().startsWith(prefix));
        read = error.errorDescription().mid(prefix.size()).chopped(2);
    }
    if (expected.endsWith('*'))
        QVERIFY2(read.startsWith(expected.chopped(1)), qPrintable(read));
    else
        QCOMPARE(read, expected);
}

QTEST_GUILESS_MAIN(TestHttpTransfer)
#include "TestHttpTransfer.moc"
