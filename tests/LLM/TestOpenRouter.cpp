#include "FakeKeychainService.h"
#include "HttpTestPeer.h"
#include "LogCapture.h"
#include "TaskErrors.h"
#include "TestEnvironment.h"

#include "LLM/MonitoredLLMProvider.h"
#include "LLM/OpenRouterAPIClient.h"
#include "LLM/OpenRouterProvider.h"
#include "Platform/JsonDecoding.h"
#include "Store/LLMError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <QSet>
#include <QThread>

#include <mutex>

using namespace velquin;
using namespace velquin::test;
using namespace std::chrono_literals;

namespace {

const char* kModelList = R"({"data":[
  {"id":"openai/gpt-4o","name":"GPT-4o","description":"d","pricing":{"prompt":"0.1","completion":null},
   "context_length":128000,"architecture":{"modality":"text","tokenizer":"x","instruct_type":null},
   "top_provider":{"max_completion_tokens":16384,"is_moderated":true},"extra":{"ignored":[1,2]}},
  {"id":"meta/llama","name":"Llama","context_length":null,"top_provider":{"is_moderated":false}},
  {"id":"tiny/one","name":"Tiny"},
  {"id":"huge/ctx","name":"Huge","context_length":9999999999}
]})";

// A provider whose availability check runs `answer`, which may throw.
class ScriptedProvider : public MonitoredLLMProvider
{
public:
    explicit ScriptedProvider(std::function<bool()> answer)
    {
        startAvailabilityMonitoring(3600, [answer]() -> QCoro::Task<bool> {
            const std::function<bool()> ask = answer;
            co_return ask();
        });
    }
    QString name() const override { return QStringLiteral("Scripted"); }
    QCoro::Task<QList<LLMModelRef>> availableModels() override { co_return {}; }
    QCoro::Task<QString> generate(QString, QList<LLMMessage>, LLMOptions) override { co_return {}; }
};

// What the peer saw of the last request.
struct Seen
{
    std::mutex mutex;
    std::string body;
    httplib::Headers headers;
    void record(const httplib::Request& request)
    {
        std::lock_guard lock(mutex);
        body = request.body;
        headers = request.headers;
    }
    bool has(const char* name)
    {
        std::lock_guard lock(mutex);
        return headers.count(name) > 0;
    }
    QString header(const char* name)
    {
        std::lock_guard lock(mutex);
        auto it = headers.find(name);
        return it == headers.end() ? QString() : QString::fromStdString(it->second);
    }
    QJsonObject json()
    {
        std::lock_guard lock(mutex);
        return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    }
};

// One fixed answer for /api/v1/chat/completions and /api/v1/models.
struct Answer
{
    int status = 200;
    std::string body;
    std::string retryAfter;
    // slow: held until the test ends; late: the first byte after 600 ms.
    enum class Mode { normal, slow, late, dropMidBody } mode = Mode::normal;
};

std::shared_ptr<Answer> makeAnswer(
    int status, std::string body, std::string retryAfter = {}, Answer::Mode mode = Answer::Mode::normal)
{
    return std::make_shared<Answer>(Answer { status, std::move(body), std::move(retryAfter), mode });
}

void serve(HttpTestPeer& peer, Seen& seen, std::shared_ptr<Answer> answer, const char* path)
{
    auto handler = [&peer, &seen, answer](const httplib::Request& request, httplib::Response& response) {
        ++peer.requestCount;
        seen.record(request);
        if (answer->mode == Answer::Mode::slow)
            peer.holdAnswer();
        if (answer->mode == Answer::Mode::late)
            std::this_thread::sleep_for(600ms);
        response.status = answer->status;
        if (!answer->retryAfter.empty())
            response.set_header("Retry-After", answer->retryAfter);
        if (answer->mode == Answer::Mode::dropMidBody) {
            const std::string body = answer->body;
            response.set_content_provider(
                body.size() * 2, "application/json", [body](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0)
                        sink.write(body.data(), body.size() / 2);
                    return offset == 0; // then drop the connection
                });
            return;
        }
        response.set_content(answer->body, "application/json");
    };
    peer.server().Post(path, handler);
    peer.server().Get(path, handler);
}

// Generous for answers that come, so a loaded machine does not turn them into time-outs; the
// slow-answer case uses its own short limit.
http::Timeouts shortTimeouts()
{
    return { 5s, 10s };
}

QList<LLMMessage> someMessages()
{
    return { { LLMMessage::Role::system, QStringLiteral("Be brief.") },
        { LLMMessage::Role::user, QStringLiteral("Transcript:\nhello") } };
}

} // namespace

class TestOpenRouter : public QObject
{
    Q_OBJECT

private slots:
    void chatRequestCarriesOnlyTheSentOptions_data();
    void chatRequestCarriesOnlyTheSentOptions();
    void headersWithAndWithoutKey();
    void chatAnswersMapToTheirErrors_data();
    void chatAnswersMapToTheirErrors();
    void modelListAnswers_data();
    void modelListAnswers();
    void modelListDecodesOptionalFields();
    void refusesBadOrInsecureBaseUrls_data();
    void refusesBadOrInsecureBaseUrls();
    void refusedConnectionIsANetworkError();
    void keyNeverReachesAnErrorText();
    void clientGoneEndsRequestAsCancelled();

    void providerMapsModels();
    void providerKeySources();
    void providerUnavailableMakesNoRequest();
    void availabilityIsALightCheck_data();
    void availabilityIsALightCheck();
    void failedChecksAreLoggedOncePerReason();
    void unreadableModelListDoesNotStopSummaries();
    void keyIsReadOffTheMainThread();
    void providerRefusesEmptyMessagesWithoutRequest();
};

void TestOpenRouter::chatRequestCarriesOnlyTheSentOptions_data()
{
    QTest::addColumn<LLMOptions>("options");
    QTest::addColumn<QStringList>("keys");

    LLMOptions plain;
    plain.temperature = 0.3;
    QTest::newRow("temperature only") << plain << QStringList { "messages", "model", "temperature" };

    LLMOptions full;
    full.temperature = 0.7;
    full.maxTokens = 2000;
    full.topP = 0.9;
    full.topK = 40;
    full.repeatPenalty = 1.1;
    full.keepAliveMinutes = 5;
    full.seed = 7;
    full.stopSequences = QStringList { "END" };
    QTest::newRow("everything") << full
                                << QStringList { "max_tokens", "messages", "model", "stop", "temperature",
                                       "top_p" };
}

void TestOpenRouter::chatRequestCarriesOnlyTheSentOptions()
{
    QFETCH(LLMOptions, options);
    QFETCH(QStringList, keys);
    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})"),
        "/api/v1/chat/completions");
    OpenRouterAPIClient client(
        peer.baseUrl() + "/api/v1", [] { return std::optional<QString>("k"); }, shortTimeouts());

    QCOMPARE(await(client.chatCompletion("openai/gpt-4o", someMessages(), options)), QStringLiteral("ok"));
    const QJsonObject body = seen.json();
    QStringList actual = body.keys();
    actual.sort();
    QCOMPARE(actual, keys);
    QCOMPARE(body["model"].toString(), QStringLiteral("openai/gpt-4o"));
    const QJsonArray messages = body["messages"].toArray();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0].toObject()["role"].toString(), QStringLiteral("system"));
    QCOMPARE(messages[1].toObject()["content"].toString(), QStringLiteral("Transcript:\nhello"));
    if (options.maxTokens)
        QCOMPARE(body["max_tokens"].toInt(), *options.maxTokens);
}

void TestOpenRouter::headersWithAndWithoutKey()
{
    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(200, R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})"),
        "/api/v1/chat/completions");

    OpenRouterAPIClient keyed(
        peer.baseUrl() + "/api/v1", [] { return std::optional<QString>("sk-or-123"); }, shortTimeouts());
    await(keyed.chatCompletion("m", someMessages(), {}));
    QCOMPARE(seen.header("Authorization"), QStringLiteral("Bearer sk-or-123"));
    QCOMPARE(seen.header("HTTP-Referer"), QStringLiteral("Velquin/1.0"));
    QCOMPARE(seen.header("X-Title"), QStringLiteral("Velquin"));
    QCOMPARE(seen.header("Content-Type"), QStringLiteral("application/json"));

    OpenRouterAPIClient keyless(
        peer.baseUrl() + "/api/v1", [] { return std::optional<QString>(); }, shortTimeouts());
    await(keyless.chatCompletion("m", someMessages(), {}));
    QVERIFY(!seen.has("Authorization"));
    QCOMPARE(seen.header("HTTP-Referer"), QStringLiteral("Velquin/1.0"));
    QCOMPARE(seen.header("X-Title"), QStringLiteral("Velquin"));
}

void TestOpenRouter::chatAnswersMapToTheirErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("retryAfter");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("expected"); // reply text, or the error text (prefix match when it ends in "*")

    const int normal = int(Answer::Mode::normal);
    QTest::newRow("reply kept untrimmed")
        << 200
        << R"({"id":"x","choices":[{"message":{"role":"assistant","content":"  # Title\n"},"finish_reason":"stop"}]})"
        << "" << normal << "  # Title\n";
    QTest::newRow("first choice empty")
        << 200
        << R"({"choices":[{"message":{"role":"assistant","content":""}},{"message":{"role":"assistant","content":"later"}}]})"
        << "" << normal << "Received invalid response from LLM provider.";
    QTest::newRow("no choice") << 200 << R"({"choices":[]})"
                               << "" << normal << "Received invalid response from LLM provider.";
    QTest::newRow("malformed json") << 200 << R"({"choices":[{"message":)"
                                    << "" << normal << "Received invalid response from LLM provider.";
    QTest::newRow("content null") << 200 << R"({"choices":[{"message":{"role":"assistant","content":null}}]})"
                                  << "" << normal << "Received invalid response from LLM provider.";
    QTest::newRow("only white space")
        << 200 << R"({"choices":[{"message":{"role":"assistant","content":" \n\t "}}]})"
        << "" << normal << "Received invalid response from LLM provider.";
    QTest::newRow("200 carrying an error object")
        << 200 << R"({"error":{"message":"Provider returned error","code":502,"metadata":{"raw":"x"}}})"
        << "" << normal << "API error: Provider returned error";
    QTest::newRow("401 with string code")
        << 401 << R"({"error":{"message":"No auth credentials found","code":"unauthorized"}})"
        << "" << normal << "API error: No auth credentials found";
    QTest::newRow("401 with numeric code") << 401 << R"({"error":{"message":"User not found.","code":401}})"
                                           << "" << normal << "API error: User not found.";
    QTest::newRow("401 empty body") << 401 << ""
                                    << "" << normal << "API error: HTTP 401";
    // The service's message is cut between characters: it is stored with the recording and logged.
    QTest::newRow("400 with a 2 MB message")
        << 400 << R"({"error":{"message":")" + QString(2 * 1024 * 1024, QChar(0x0436)) + R"(","code":400}})"
        << "" << normal << "API error: " + QString(150, QChar(0x0436));
    QTest::newRow("402 credits") << 402 << R"({"error":{"message":"Insufficient credits","code":402}})"
                                 << "" << normal << "API error: Insufficient credits";
    QTest::newRow("429 waits seconds")
        << 429 << R"({"error":{"message":"Rate limit exceeded: free-models-per-min","code":429}})"
        << "20" << normal << "Rate limit exceeded. Please try again in 20 seconds.";
    QTest::newRow("429 waits minutes")
        << 429 << R"({"error":{"message":"slow down","code":429}})"
        << "600" << normal << "Rate limit exceeded. Please try again in 10 minutes.";
    QTest::newRow("429 without hint or body")
        << 429 << ""
        << "" << normal << "Rate limit exceeded. Please try again later.";
    QTest::newRow("500 html") << 500 << "<html>oops</html>"
                              << "" << normal << "API error: HTTP 500";
    QTest::newRow("503 numeric code") << 503 << R"({"error":{"message":"down","code":503}})"
                                      << "" << normal << "API error: down";
    QTest::newRow("first byte after the per-byte limit")
        << 200 << R"({"choices":[{"message":{"role":"assistant","content":"late but whole"}}]})"
        << "" << int(Answer::Mode::late) << "late but whole";
    QTest::newRow("no answer within the overall limit")
        << 200 << "{}"
        << "" << int(Answer::Mode::slow) << "Network error: The request timed out.";
    QTest::newRow("dropped mid-body")
        << 200 << R"({"choices":[{"message":{"role":"assistant","content":"long reply"}}]})"
        << "" << int(Answer::Mode::dropMidBody) << "Network error: *";
}

void TestOpenRouter::chatAnswersMapToTheirErrors()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, retryAfter);
    QFETCH(int, mode);
    QFETCH(QString, expected);

    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(status, body.toStdString(), retryAfter.toStdString(), Answer::Mode(mode)),
        "/api/v1/chat/completions");
    // A short per-byte limit for every row: a chat waits for its first byte up to the overall limit.
    OpenRouterAPIClient client(
        peer.baseUrl() + "/api/v1", [] { return std::optional<QString>("k"); },
        http::Timeouts { 300ms, 2500ms, std::nullopt });

    QString outcome;
    try {
        outcome = await(client.chatCompletion("m", someMessages(), {}));
    } catch (const Error& error) {
        outcome = error.errorDescription();
    }
    if (expected.endsWith('*'))
        QVERIFY2(outcome.startsWith(expected.chopped(1)), qPrintable(outcome));
    else
        QCOMPARE(outcome, expected);
    peer.releaseSlowAnswers();
}

void TestOpenRouter::modelListAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");

    QTest::newRow("204") << 204 << ""
                         << "API error: HTTP 204";
    QTest::newRow("401 with message") << 401 << R"({"error":{"message":"bad key"}})"
                                      << "API error: HTTP 401";
    QTest::newRow("entry without name") << 200 << R"({"data":[{"id":"a","name":"A"},{"id":"b"}]})"
                                        << "The data couldn't be read*";
    QTest::newRow("price as number") << 200 << R"({"data":[{"id":"a","name":"A","pricing":{"prompt":0.1}}]})"
                                     << "The data couldn't be read*";
    QTest::newRow("fractional context") << 200 << R"({"data":[{"id":"a","name":"A","context_length":1.5}]})"
                                        << "The data couldn't be read*";
    QTest::newRow("truncated") << 200 << R"({"data":[{"id":"a","na)"
                               << "The data couldn't be read*";
    QTest::newRow("no data") << 200 << R"({"models":[]})"
                             << "The data couldn't be read*";
}

void TestOpenRouter::modelListAnswers()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, expected);
    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(status, body.toStdString()), "/api/v1/models");
    OpenRouterAPIClient client(peer.baseUrl() + "/api/v1", {}, shortTimeouts());
    const QString outcome = errorOf(client.fetchModels());
    if (expected.endsWith('*'))
        QVERIFY2(outcome.startsWith(expected.chopped(1)), qPrintable(outcome));
    else
        QCOMPARE(outcome, expected);
}

void TestOpenRouter::modelListDecodesOptionalFields()
{
    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(200, kModelList), "/api/v1/models");
    OpenRouterAPIClient client(peer.baseUrl() + "/api/v1", {}, shortTimeouts());
    const QList<OpenRouterAPIModel> models = await(client.fetchModels());
    QCOMPARE(models.size(), 4);
    QCOMPARE(models[0].id, QStringLiteral("openai/gpt-4o"));
    QCOMPARE(models[0].pricing->prompt, std::optional<QString>("0.1"));
    QVERIFY(!models[0].pricing->completion);
    QCOMPARE(models[0].topProvider->maxCompletionTokens, std::optional<qint64>(16384));
    QVERIFY(!models[1].contextLength);
    QVERIFY(!models[1].topProvider->maxCompletionTokens);
    QVERIFY(!models[2].topProvider);
}

void TestOpenRouter::refusesBadOrInsecureBaseUrls_data()
{
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QString>("expected");
    QTest::newRow("not a url") << "::not a url"
                               << "Configuration error: Invalid base URL";
    QTest::newRow("plain http elsewhere") << "http://openrouter.example/api/v1"
                                          << "Configuration error: Insecure base URL: only https is accepted";
    QTest::newRow("other scheme") << "ftp://openrouter.example/api/v1"
                                  << "Configuration error: Insecure base URL: only https is accepted";
}

void TestOpenRouter::refusesBadOrInsecureBaseUrls()
{
    QFETCH(QString, baseUrl);
    QFETCH(QString, expected);
    OpenRouterAPIClient client(
        baseUrl, [] { return std::optional<QString>("secret"); }, shortTimeouts());
    QCOMPARE(errorOf(client.fetchModels()), expected);
    QCOMPARE(errorOf(client.chatCompletion("m", someMessages(), {})), expected);
}

void TestOpenRouter::refusedConnectionIsANetworkError()
{
    int port = 0;
    {
        HttpTestPeer closed;
        port = closed.port();
    }
    OpenRouterAPIClient client(QStringLiteral("http://127.0.0.1:%1/api/v1").arg(port), {}, shortTimeouts());
    const QString outcome = errorOf(client.fetchModels());
    QVERIFY2(outcome.startsWith("Network error: "), qPrintable(outcome));
}

void TestOpenRouter::keyNeverReachesAnErrorText()
{
    // A peer that echoes the Authorization header into its error message.
    HttpTestPeer peer;
    peer.server().Post(
        "/api/v1/chat/completions", [](const httplib::Request& request, httplib::Response& response) {
            response.status = 400;
            response.set_content(
                "{\"error\":{\"message\":\"bad header " + request.get_header_value("Authorization") + "\"}}",
                "application/json");
        });
    const QString key = QStringLiteral("sk-or-v1-topsecret");
    OpenRouterAPIClient client(
        peer.baseUrl() + "/api/v1", [key] { return std::optional<QString>(key); }, shortTimeouts());
    const QString outcome = errorOf(client.chatCompletion("m", someMessages(), {}));
    QVERIFY2(outcome.startsWith("API error: bad header Bearer "), qPrintable(outcome));
    QVERIFY(!outcome.contains(key));
}

void TestOpenRouter::clientGoneEndsRequestAsCancelled()
{
    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(200, "{}", {}, Answer::Mode::slow), "/api/v1/chat/completions");
    auto* client = new OpenRouterAPIClient(peer.baseUrl() + "/api/v1", {}, { 10s, 10s });
    std::stop_source caller;
    LLMOptions options;
    options.stop = caller.get_token();
    QString outcome;
    bool done = false;
    auto task = [](OpenRouterAPIClient* c, LLMOptions o, QString& text, bool& finished) -> QCoro::Task<void> {
        try {
            auto pending = c->chatCompletion("m", someMessages(), o);
            co_await std::move(pending);
        } catch (const Error& error) {
            text = error.errorDescription();
        }
        finished = true;
    }(client, options, outcome, done);
    QTRY_COMPARE_WITH_TIMEOUT(int(peer.requestCount), 1, 5000);
    // The caller's stop ends the request in flight at once.
    caller.request_stop();
    QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
    QCOMPARE(outcome, QStringLiteral("Task was cancelled."));

    done = false;
    outcome.clear();
    auto second = [](OpenRouterAPIClient* c, QString& text, bool& finished) -> QCoro::Task<void> {
        try {
            auto pending = c->chatCompletion("m", someMessages(), {});
            co_await std::move(pending);
        } catch (const Error& error) {
            text = error.errorDescription();
        }
        finished = true;
    }(client, outcome, done);
    QTRY_COMPARE_WITH_TIMEOUT(int(peer.requestCount), 2, 5000);
    delete client; // the request in flight ends now, as cancelled, instead of waiting forever
    QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
    QCOMPARE(outcome, QStringLiteral("Task was cancelled."));
    peer.releaseSlowAnswers();
}

void TestOpenRouter::providerMapsModels()
{
    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(200, kModelList), "/api/v1/models");
    OpenRouterProvider provider(std::nullopt, nullptr, { peer.baseUrl() + "/api/v1", shortTimeouts(), 3600 });
    QVERIFY(await(provider.checkAvailability()));
    const QList<OpenRouterModel> models = await(provider.openRouterModels());
    QCOMPARE(models.size(), 4);
    QCOMPARE(models[0].id(), QStringLiteral("openrouter-openai/gpt-4o"));
    QCOMPARE(models[0].name(), QStringLiteral("openai/gpt-4o"));
    QCOMPARE(models[0].provider(), QStringLiteral("openrouter"));
    QCOMPARE(models[0].contextLength(), std::optional<qint32>(128000));
    QCOMPARE(models[0].maxCompletionTokens, std::optional<qint32>(16384));
    QVERIFY(!models[1].contextLength() && !models[1].maxCompletionTokens);
    QVERIFY(!models[2].contextLength() && !models[2].maxCompletionTokens);
    // Out of the 32-bit range: clamped.
    QCOMPARE(models[3].contextLength(), std::optional<qint32>(std::numeric_limits<qint32>::max()));
}

void TestOpenRouter::providerKeySources()
{
    FakeKeychainService keychain;
    const QByteArray savedEnv = qgetenv("OPENROUTER_API_KEY");
    const bool hadEnv = qEnvironmentVariableIsSet("OPENROUTER_API_KEY");
    qunsetenv("OPENROUTER_API_KEY");

    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(200, R"({"data":{"count":0}})"), "/api/v1/models/count");
    OpenRouterProvider provider(
        std::nullopt, &keychain, { peer.baseUrl() + "/api/v1", shortTimeouts(), 3600 });
    // Let the check that starts with the provider finish, so only the test's requests follow.
    QTRY_VERIFY_WITH_TIMEOUT(provider.isAvailable(), 5000);

    // Nothing anywhere: no header.
    QCOMPARE(provider.resolveAPIKey(), std::nullopt);
    await(provider.checkAvailability());
    QVERIFY(!seen.has("Authorization"));

    // Environment only.
    qputenv("OPENROUTER_API_KEY", "env-key");
    QCOMPARE(provider.resolveAPIKey(), std::optional<QString>("env-key"));

    // A stored key wins over the environment; it is trimmed.
    keychain.items.insert(kOpenRouterKeychainAccount, QStringLiteral("  stored-key\n"));
    await(provider.checkAvailability());
    QCOMPARE(seen.header("Authorization"), QStringLiteral("Bearer stored-key"));

    // Blank stored key and an unreadable keychain both fall back to the environment.
    keychain.items.insert(kOpenRouterKeychainAccount, QStringLiteral(" \t\n"));
    QCOMPARE(provider.resolveAPIKey(), std::optional<QString>("env-key"));
    keychain.items.insert(kOpenRouterKeychainAccount, QStringLiteral("stored-key"));
    keychain.failRetrieve = true;
    QCOMPARE(provider.resolveAPIKey(), std::optional<QString>("env-key"));
    keychain.failRetrieve = false;

    // After the item is deleted, requests carry the environment's value.
    keychain.deleteItem(kOpenRouterKeychainAccount);
    await(provider.checkAvailability());
    QCOMPARE(seen.header("Authorization"), QStringLiteral("Bearer env-key"));

    // A key given at construction wins over both.
    OpenRouterProvider explicitKey(
        QStringLiteral("given"), &keychain, { peer.baseUrl() + "/api/v1", shortTimeouts(), 3600 });
    QCOMPARE(explicitKey.resolveAPIKey(), std::optional<QString>("given"));

    if (hadEnv)
        qputenv("OPENROUTER_API_KEY", savedEnv);
    else
        qunsetenv("OPENROUTER_API_KEY");
}

void TestOpenRouter::providerUnavailableMakesNoRequest()
{
    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(500, ""), "/api/v1/models/count");
    serve(peer, seen, makeAnswer(200, R"({"choices":[{"message":{"role":"assistant","content":"x"}}]})"),
        "/api/v1/chat/completions");
    OpenRouterProvider provider(std::nullopt, nullptr, { peer.baseUrl() + "/api/v1", shortTimeouts(), 3600 });
    QVERIFY(!await(provider.checkAvailability()));
    QTRY_COMPARE_WITH_TIMEOUT(
        int(peer.requestCount), 2, 5000); // with the check that starts with the provider
    const int before = peer.requestCount;
    // The service and the network are named: there is nothing to install.
    const QString notAvailable = QStringLiteral(
        "Network error: OpenRouter could not be reached. Check the internet connection and try again.");
    QCOMPARE(errorOf(provider.availableModels()), notAvailable);
    QCOMPARE(errorOf(provider.generate("m", someMessages(), {})), notAvailable);
    QCOMPARE(int(peer.requestCount), before);
}

void TestOpenRouter::providerRefusesEmptyMessagesWithoutRequest()
{
    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(200, R"({"data":[]})"), "/api/v1/models");
    OpenRouterProvider provider(std::nullopt, nullptr, { peer.baseUrl() + "/api/v1", shortTimeouts(), 3600 });
    // The monitoring check that starts with the provider makes it available.
    QTRY_VERIFY_WITH_TIMEOUT(provider.isAvailable(), 5000);
    const int before = peer.requestCount;
    QCOMPARE(errorOf(provider.generate("m", {}, {})), QStringLiteral("Invalid prompt provided."));
    QCOMPARE(int(peer.requestCount), before);
}

void TestOpenRouter::availabilityIsALightCheck_data()
{
    QTest::addColumn<int>("status"); // 0: the connection is dropped
    QTest::addColumn<bool>("available");
    QTest::newRow("200") << 200 << true;
    QTest::newRow("401 without a key") << 401 << true;
    QTest::newRow("404") << 404 << true;
    QTest::newRow("429") << 429 << true;
    QTest::newRow("302 elsewhere") << 302 << false;
    QTest::newRow("500") << 500 << false;
    QTest::newRow("502") << 502 << false;
    QTest::newRow("dropped") << 0 << false;
}

void TestOpenRouter::availabilityIsALightCheck()
{
    QFETCH(int, status);
    QFETCH(bool, available);
    HttpTestPeer peer;
    std::atomic<int> checks { 0 };
    std::atomic<int> listings { 0 };
    peer.server().Get("/api/v1/models/count", [&](const httplib::Request&, httplib::Response& response) {
        ++checks;
        if (status == 0) {
            response.set_content_provider(
                100, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }
        response.status = status;
        if (status == 302)
            response.set_header("Location", "http://192.0.2.1/");
        response.set_content(R"({"data":{"count":350}})", "application/json");
    });
    peer.server().Get("/api/v1/models", [&](const httplib::Request&, httplib::Response& response) {
        ++listings;
        response.set_content(kModelList, "application/json");
    });
    // Checks every 50 ms: several run while the test waits.
    OpenRouterProvider provider(std::nullopt, nullptr, { peer.baseUrl() + "/api/v1", shortTimeouts(), 0.05 });
    QTRY_VERIFY_WITH_TIMEOUT(checks >= 3, 5000);
    QCOMPARE(await(provider.checkAvailability()), available);
    QCOMPARE(provider.isAvailable(), available);
    QCOMPARE(int(listings), 0); // the whole model list is fetched only when asked for
}

void TestOpenRouter::failedChecksAreLoggedOncePerReason()
{
    const QString secret = QStringLiteral("sk-or-v1-0123456789abcdef");
    int failure = 0; // 0: answer yes; 1: an exception of no known type; 2: one of ours
    LogCapture log;
    ScriptedProvider provider([&]() -> bool {
        if (failure == 1)
            throw std::runtime_error(("key " + secret).toStdString());
        if (failure == 2)
            throw LLMError::networkError(QStringLiteral("Connection refused"));
        return true;
    });
    auto failures = [&] {
        QStringList lines;
        for (const QString& line : log.messages())
            if (line.contains(QLatin1String("Scripted is not available:")))
                lines.append(line);
        return lines;
    };

    QVERIFY(await(provider.checkAvailability()));
    failure = 1;
    for (int i = 0; i < 3; ++i)
        QVERIFY(!await(provider.checkAvailability()));
    QCOMPARE(failures().size(), 1);
    QVERIFY2(failures().last().contains(QLatin1String("unexpected error (std::runtime_error)")),
        qPrintable(failures().last()));
    failure = 2;
    QVERIFY(!await(provider.checkAvailability()));
    QVERIFY(!await(provider.checkAvailability()));
    QCOMPARE(failures().size(), 2);
    QVERIFY(failures().last().contains(QLatin1String("Connection refused")));
    // After a success the same reason is worth saying again.
    failure = 0;
    QVERIFY(await(provider.checkAvailability()));
    failure = 2;
    QVERIFY(!await(provider.checkAvailability()));
    QCOMPARE(failures().size(), 3);
    QVERIFY(!log.contains(secret));
}

void TestOpenRouter::unreadableModelListDoesNotStopSummaries()
{
    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(200, R"({"data":[{"id":"a","name":"A","pricing":{"prompt":0.1}}]})"),
        "/api/v1/models");
    serve(peer, seen, makeAnswer(200, R"({"data":{"count":1}})"), "/api/v1/models/count");
    serve(peer, seen,
        makeAnswer(200, R"({"choices":[{"message":{"role":"assistant","content":"# Notes"}}]})"),
        "/api/v1/chat/completions");
    OpenRouterProvider provider(std::nullopt, nullptr, { peer.baseUrl() + "/api/v1", shortTimeouts(), 3600 });
    QVERIFY(await(provider.checkAvailability()));
    QVERIFY(errorOf(provider.availableModels()).startsWith("The data couldn't be read"));
    QCOMPARE(await(provider.generate("a", someMessages(), {})), QStringLiteral("# Notes"));
}

void TestOpenRouter::keyIsReadOffTheMainThread()
{
    struct ThreadRecordingKeychain : FakeKeychainService
    {
        std::optional<QString> retrieve(const QString& account) override
        {
            {
                std::lock_guard lock(mutex);
                threads.insert(QThread::currentThread());
            }
            return FakeKeychainService::retrieve(account);
        }
        std::mutex mutex;
        QSet<QThread*> threads;
    } keychain;
    keychain.items.insert(kOpenRouterKeychainAccount, QStringLiteral("stored-key"));

    Seen seen; // outlives the peer, whose threads write to it
    HttpTestPeer peer;
    serve(peer, seen, makeAnswer(200, R"({"data":{"count":1}})"), "/api/v1/models/count");
    serve(peer, seen, makeAnswer(200, R"({"choices":[{"message":{"role":"assistant","content":"x"}}]})"),
        "/api/v1/chat/completions");
    {
        OpenRouterProvider provider(
            std::nullopt, &keychain, { peer.baseUrl() + "/api/v1", shortTimeouts(), 3600 });
        QVERIFY(await(provider.checkAvailability()));
        QCOMPARE(await(provider.generate("m", someMessages(), {})), QStringLiteral("x"));
        QCOMPARE(seen.header("Authorization"), QStringLiteral("Bearer stored-key"));
    }
    std::lock_guard lock(keychain.mutex);
    QVERIFY(!keychain.threads.isEmpty());
    QVERIFY(!keychain.threads.contains(QThread::currentThread()));
}

QTEST_GUILESS_MAIN(TestOpenRouter)
#include "TestOpenRouter.moc"
