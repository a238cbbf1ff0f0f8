// A transcript becomes Markdown minutes: the real store (in memory), the real OpenRouter provider
// and client against an OpenRouter-compatible loopback peer, the language-model service and the
// summarisation service, with the key in the (fake) keychain.

#include "FakeKeychainService.h"
#include "HttpTestPeer.h"
#include "TaskErrors.h"
#include "TestEnvironment.h"

#include "LLM/LLMService.h"
#include "LLM/MLXProvider.h"
#include "LLM/OpenRouterProvider.h"
#include "LLM/SummarizationService.h"
#include "LLM/SummaryReaders.h"
#include "Platform/Defaults.h"
#include "Store/CoreDataManager.h"
#include "Store/LLMModelRepository.h"
#include "Store/UserPreferencesRepository.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <atomic>

using namespace velquin;
using namespace velquin::test;
using namespace std::chrono_literals;

namespace {

const char* kKey = "sk-or-v1-e2e";

// Answers like OpenRouter: the model list, and minutes written from the transcript it was sent.
class OpenRouterPeer : public HttpTestPeer
{
public:
    OpenRouterPeer()
    {
        server().Get("/api/v1/models", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(
                R"({"data":[{"id":"vendor/notes-large","name":"Notes Large","context_length":200000,
                "top_provider":{"max_completion_tokens":8000}},{"id":"vendor/tiny","name":"Tiny"}]})",
                "application/json");
        });
        server().Post(
            "/api/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
                if (request.get_header_value("Authorization") != std::string("Bearer ") + kKey) {
                    response.status = 401;
                    response.set_content(R"({"error":{"message":"No auth credentials found","code":401}})",
                        "application/json");
                    return;
                }
                if (refuseWithCredits) {
                    response.status = 402;
                    response.set_content(
                        R"({"error":{"message":"Insufficient credits"}})", "application/json");
                    return;
                }
                const QJsonObject body
                    = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
                const QJsonArray messages = body["messages"].toArray();
                const QString system = messages[0].toObject()["content"].toString();
                const QString user = messages[1].toObject()["content"].toString();
                model = body["model"].toString().toStdString();
                temperature = body["temperature"].toDouble();
                // Minutes in the shape the prompt asks for, built from what was sent.
                QString minutes;
                if (!system.startsWith("You are a meeting-notes assistant.")
                    || !user.contains("Transcript:\n"))
                    minutes = "I do not know what to do.";
                else
                    minutes = "# Launch date for the mobile app\n**Attendees:** Ana Ruiz, Speaker B\n\n## 1. "
                              "Launch date\n"
                              "The team moved the launch to "
                        + QString(user.contains("June 3") ? "June 3" : "?")
                        + ".\n\n"
                          "### Action Items\n- **Ana Ruiz:** tell support by Friday\n";
                QJsonObject answer { { "id", "gen-1" },
                    { "choices",
                        QJsonArray { QJsonObject {
                            { "message", QJsonObject { { "role", "assistant" }, { "content", minutes } } },
                            { "finish_reason", "stop" } } } } };
                response.set_content(QJsonDocument(answer).toJson().toStdString(), "application/json");
            });
    }
    ~OpenRouterPeer() { stop(); }

    std::atomic<bool> refuseWithCredits { false };
    std::string model;
    double temperature = 0;
};

} // namespace

class TestSummaryEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void transcriptBecomesMinutes();
};

void TestSummaryEndToEnd::transcriptBecomesMinutes()
{
    TestEnvironment environment;
    Defaults defaults(environment.configHome() + "/defaults.json");
    CoreDataManager store(QStringLiteral("VelquinDataModel"), true);
    LLMModelRepository modelRepository(store);
    UserPreferencesRepository preferencesRepository(store);
    FakeKeychainService keychain;
    keychain.save(kOpenRouterKeychainAccount, QString::fromLatin1(kKey));
    OpenRouterPeer peer;

    // The on-device side as this build has it: no runtime.
    ModelHubClient::Configuration hubConfiguration;
    hubConfiguration.endpoint = "https://hub.invalid";
    hubConfiguration.cacheDirectory = environment.root() + "/models";
    ModelHubClient hub(hubConfiguration);
    MLXLLMEngine engine(std::make_shared<UnavailableLLMRuntime>(), &hub, defaults);

    std::vector<std::unique_ptr<LLMProviderType>> providers;
    providers.push_back(std::make_unique<MLXProvider>(engine));
    providers.push_back(std::make_unique<OpenRouterProvider>(std::nullopt, &keychain,
        OpenRouterProvider::Configuration { peer.baseUrl() + "/api/v1", { 2s, 10s }, 60 }));
    LLMService service(
        modelRepository, preferencesRepository, std::move(providers), LLMService::Timing { 50ms, 1h });
    SummarizationService summarizer(service);

    // The user picks the cloud and one of its models, as the settings screen does.
    await(service.setProvider(LLMProvider::openRouter));
    QTRY_VERIFY_WITH_TIMEOUT(service.provider("OpenRouter")->isAvailable(), 5000);
    await(service.refreshModels());
    const QList<LLMModelInfo> offered = await(service.availableModels());
    QCOMPARE(offered.size(), 2);
    QCOMPARE(offered[0].id, QStringLiteral("openrouter-vendor/notes-large"));
    QCOMPARE(offered[0].maxTokens, 200000);
    QCOMPARE(offered[1].maxTokens, 8192);
    await(service.selectModel(QStringLiteral("openrouter-vendor/notes-large")));
    QVERIFY(await(service.isReadyToSummarize()));

    SummarizationRequest request;
    request.transcriptText
        = "Speaker A: Ana here. We move the launch to June 3.\nSpeaker B: I'll tell the store team.";
    request.metadata = SummarizationRequest::TranscriptMetadata { 1800, QStringList { "Microphone", "Zoom" },
        QDateTime::currentDateTime(), "Zoom" };
    const SummarizationResult result = await(summarizer.summarize(request));

    QVERIFY2(result.summary.startsWith("# Launch date for the mobile app\n"), qPrintable(result.summary));
    QVERIFY(result.summary.contains("June 3"));
    QCOMPARE(parseSummaryTitle(result.summary), std::optional<QString>("Launch date for the mobile app"));
    QCOMPARE(parseSummaryAttendees(result.summary),
        std::optional<QStringList>(QStringList { "Ana Ruiz", "Speaker B" }));
    QCOMPARE(result.modelUsed, QStringLiteral("vendor/notes-large"));
    QCOMPARE(summarizer.modelDisplayLabel(), std::optional<QString>("vendor/notes-large via OpenRouter"));
    QCOMPARE(peer.model, std::string("vendor/notes-large"));
    QCOMPARE(peer.temperature, 0.7);

    // A refused call reports the service's reason and changes nothing stored.
    const QList<LLMModelInfo> rowsBefore = await(modelRepository.fetchAllModels());
    const UserPreferencesInfo preferencesBefore = await(preferencesRepository.fetchPreferences());
    peer.refuseWithCredits = true;
    QCOMPARE(errorOf(summarizer.summarize(request)), QStringLiteral("API error: Insufficient credits"));
    QCOMPARE(await(modelRepository.fetchAllModels()), rowsBefore);
    QCOMPARE(await(preferencesRepository.fetchPreferences()).selectedLLMModelID,
        preferencesBefore.selectedLLMModelID);

    // Without a key anywhere the service refuses the request, and the key never shows in the text.
    peer.refuseWithCredits = false;
    keychain.deleteItem(kOpenRouterKeychainAccount);
    const QByteArray savedEnv = qgetenv("OPENROUTER_API_KEY");
    const bool hadEnv = qEnvironmentVariableIsSet("OPENROUTER_API_KEY");
    qunsetenv("OPENROUTER_API_KEY");
    // The service's numeric error code no longer hides its message.
    QCOMPARE(errorOf(summarizer.summarize(request)), QStringLiteral("API error: No auth credentials found"));
    // ...and the environment variable serves when the keychain holds none.
    qputenv("OPENROUTER_API_KEY", kKey);
    QVERIFY(await(summarizer.summarize(request)).summary.startsWith("# Launch date"));
    if (hadEnv)
        qputenv("OPENROUTER_API_KEY", savedEnv);
    else
        qunsetenv("OPENROUTER_API_KEY");
}

QTEST_GUILESS_MAIN(TestSummaryEndToEnd)
#include "TestSummaryEndToEnd.moc"
