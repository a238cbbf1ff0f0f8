// A stopped recording goes through the queue to a stored transcript, speaker set, summary and
// title: the real store on disk, a real audio file, the real transcription service with its cloud
// engine and the real summarisation stack with the OpenRouter provider, against loopback peers.
// A second process is killed in the middle of a job; the next start repairs the row and a retry
// finishes it.

#include "LLM/LLMRuntime.h"
#include "LLM/LLMService.h"
#include "LLM/MLXLLMEngine.h"
#include "LLM/MLXProvider.h"
#include "LLM/OpenRouterProvider.h"
#include "LLM/SummarizationService.h"
#include "ModelHub/ModelHubClient.h"
#include "Platform/Defaults.h"
#include "Platform/Paths.h"
#include "Processing/ProcessingCoordinator.h"
#include "Store/CoreDataManager.h"
#include "Store/KeychainServiceType.h"
#include "Store/LLMModelRepository.h"
#include "Store/RecordingRepository.h"
#include "Store/UserPreferencesRepository.h"
#include "Transcription/AsyncLock.h"
#include "Transcription/OpenAITranscriptionAPI.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "Transcription/RemoteTranscription.h"
#include "Transcription/RemoteTranscriptionEngine.h"
#include "Transcription/TranscriptionService.h"

#include "../Transcription/CloudTestPeer.h"
#include "../Transcription/TranscriptionFakes.h"
#include "../Transcription/TranscriptionTestSupport.h"
#include "FakeKeychainService.h"
#include "ProcessingFakes.h"
#include "TestEnvironment.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <csignal>

using namespace velquin;
using namespace std::chrono_literals;
using S = RecordingProcessingState;

namespace {

const char* kOpenRouterKey = "sk-or-v1-e2e";
const QString kRecordingID = QStringLiteral("rec-e2e");

// Answers like OpenRouter: a model list and minutes with a title.
class OpenRouterPeer : public velquin::test::HttpTestPeer
{
public:
    OpenRouterPeer()
    {
        server().Get("/api/v1/models", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{\"data\":[{\"id\":\"vendor/notes\",\"name\":\"Notes\",\"context_length\":100000}]}",
                "application/json");
        });
        server().Post("/api/v1/chat/completions", [](const httplib::Request& request, httplib::Response& response) {
            if (request.get_header_value("Authorization") != std::string("Bearer ") + kOpenRouterKey) {
                response.status = 401;
                response.set_content("{\"error\":{\"message\":\"No auth credentials found\",\"code\":401}}", "application/json");
                return;
            }
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
            const QString user = body["messages"].toArray()[1].toObject()["content"].toString();
            const QString minutes = QStringLiteral("# Budget review\n\n- Transcript seen: ")
                + (user.contains(QStringLiteral("first of")) ? QStringLiteral("yes") : QStringLiteral("no")) + QStringLiteral("\n");
            const QJsonObject answer { { "id", "gen-1" },
                { "choices",
                    QJsonArray { QJsonObject { { "message", QJsonObject { { "role", "assistant" }, { "content", minutes } } },
                        { "finish_reason", "stop" } } } } };
            response.set_content(QJsonDocument(answer).toJson().toStdString(), "application/json");
        });
    }
    ~OpenRouterPeer() { stop(); }
};

// Everything the application builds for processing, over the store in the data folder.
struct Stack
{
    Defaults defaults { paths::configDirectory() + QStringLiteral("/defaults.json") };
    CoreDataManager store { QStringLiteral("VelquinDataModel"), false };
    RecordingRepository recordings { store };
    UserPreferencesRepository preferences { store };
    LLMModelRepository models { store };
    velquin::test::FakeKeychainService keychain;
    velquin::test::FakeWhisperModelRepository transcriptionModels;
    OpenAITranscriptionAPI api;
    RemoteTranscriptionEngine engine { RemoteTranscriptionModel::gpt4oTranscribeDiarize(), &api };
    AsyncLock lock;
    std::unique_ptr<TranscriptionService> transcription;
    ModelHubClient hub { hubConfiguration() };
    MLXLLMEngine mlx { std::make_shared<UnavailableLLMRuntime>(), &hub, defaults };
    std::unique_ptr<LLMService> llm;
    std::unique_ptr<SummarizationService> summarizer;
    RecordingSpeakerStore speakers;
    std::unique_ptr<ProcessingCoordinator> coordinator;
    velquin::test::DelegateRecorder delegate;

    static ModelHubClient::Configuration hubConfiguration()
    {
        ModelHubClient::Configuration configuration;
        configuration.endpoint = QStringLiteral("https://hub.invalid");
        configuration.cacheDirectory = paths::configDirectory() + QStringLiteral("/models");
        return configuration;
    }

    Stack(const QString& transcriptionURL, const QString& openRouterURL, bool recoveryFinished = true)
    {
        keychain.items.insert(kOpenRouterKeychainAccount, QString::fromLatin1(kOpenRouterKey));
        keychain.items.insert(RemoteTranscriptionProvider::openAI().keychainAccount(), QStringLiteral("sk-transcribe"));
        RemoteTranscriptionProvider::setKeychain(&keychain);
        RemoteTranscriptionProvider::overrideBaseURLForTesting(QStringLiteral("openai"), QUrl(transcriptionURL + QStringLiteral("/v1")));
        transcriptionModels.add(engine.modelName(), false, true);
        TranscriptionService::Dependencies deps;
        deps.engines = [this] { return QList<TranscriptionEngine*> { &engine }; };
        deps.defaults = &defaults;
        deps.lock = &lock;
        transcription = std::make_unique<TranscriptionService>(transcriptionModels, deps);

        std::vector<std::unique_ptr<LLMProviderType>> providers;
        providers.push_back(std::make_unique<MLXProvider>(mlx));
        providers.push_back(std::make_unique<OpenRouterProvider>(std::nullopt, &keychain,
            OpenRouterProvider::Configuration { openRouterURL + QStringLiteral("/api/v1"), { 5s, 20s }, 60 }));
        llm = std::make_unique<LLMService>(models, preferences, std::move(providers), LLMService::Timing { 50ms, 1h });
        summarizer = std::make_unique<SummarizationService>(*llm);

        coordinator = velquin::test::startCoordinator(recordings, *summarizer, *transcription, preferences, speakers,
            defaults, [this] { mlx.clearCache(); }, delegate, recoveryFinished);
    }
    ~Stack() { RemoteTranscriptionProvider::setKeychain(nullptr); }

    // The user picks OpenRouter and its model, as the settings screen does.
    void chooseCloudSummaries()
    {
        velquin::test::await(llm->setProvider(LLMProvider::openRouter));
        QTRY_VERIFY_WITH_TIMEOUT(llm->provider(QStringLiteral("OpenRouter"))->isAvailable(), 5000);
        velquin::test::await(llm->refreshModels());
        velquin::test::await(llm->selectModel(QStringLiteral("openrouter-vendor/notes")));
    }
    RecordingInfo row() { return *velquin::test::await(recordings.fetchRecording(kRecordingID)); }
};

// The child process: runs the job until it is killed.
int runChild()
{
    Stack stack(qEnvironmentVariable("VELQUIN_E2E_TRANSCRIPTION"), qEnvironmentVariable("VELQUIN_E2E_OPENROUTER"));
    stack.chooseCloudSummaries();
    velquin::test::await(stack.coordinator->enqueue(ProcessingRequest::missing, kRecordingID));
    QEventLoop untilKilled;
    untilKilled.exec();
    return 0;
}

} // namespace

class TestProcessingEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void stoppedRecordingBecomesMinutesAndSurvivesAKill()
    {
        velquin::test::TestEnvironment env;
        velquin::test::CloudTestPeer transcriptionPeer { velquin::test::CloudTestPeer::Style::openAI };
        OpenRouterPeer openRouter;
        const QString audio = env.dataHome() + QStringLiteral("/Velquin/Recordings/") + kRecordingID + QStringLiteral("_1.wav");
        velquin::test::writeWav(audio, velquin::test::burstyAudio(8));
        {
            CoreDataManager store(QStringLiteral("VelquinDataModel"), false);
            RecordingRepository recordings(store);
            const QDateTime start = QDateTime::currentDateTime().addSecs(-8);
            velquin::test::await(recordings.createRecording(kRecordingID, start, QUrl::fromLocalFile(audio), std::nullopt, true, std::nullopt));
            velquin::test::await(recordings.updateEndDate(kRecordingID, start.addSecs(8)));
            velquin::test::await(recordings.updateState(kRecordingID, S::recorded));
        }

        // First run: killed while the transcription upload is under way.
        transcriptionPeer.holdEachUploadMs = 3000;
        QProcess child;
        QProcessEnvironment childEnv = QProcessEnvironment::systemEnvironment();
        childEnv.insert(QStringLiteral("VELQUIN_E2E_CHILD"), QStringLiteral("1"));
        childEnv.insert(QStringLiteral("VELQUIN_E2E_TRANSCRIPTION"), transcriptionPeer.baseUrl());
        childEnv.insert(QStringLiteral("VELQUIN_E2E_OPENROUTER"), openRouter.baseUrl());
        child.setProcessEnvironment(childEnv);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        {
            CoreDataManager store(QStringLiteral("VelquinDataModel"), false);
            RecordingRepository recordings(store);
            QTRY_VERIFY_WITH_TIMEOUT(
                velquin::test::await(recordings.fetchRecording(kRecordingID))->state == S::transcribing, 20000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(transcriptionPeer.requestCount.load() >= 1, 10000);
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(5000));
        transcriptionPeer.holdEachUploadMs = 0;

        // Next start: the interrupted pass becomes a failure the user can retry, and the retry
        // goes all the way.
        Stack stack(transcriptionPeer.baseUrl(), openRouter.baseUrl());
        velquin::test::await(stack.coordinator->waitForRepair());
        RecordingInfo row = stack.row();
        QCOMPARE(row.state, S::transcriptionFailed);
        QCOMPARE(row.errorMessage, std::optional<QString>(QStringLiteral("Processing was interrupted (app was closed)")));
        QVERIFY(QFile::exists(audio));

        stack.chooseCloudSummaries();
        velquin::test::await(stack.coordinator->enqueue(ProcessingRequest::missing, kRecordingID));
        velquin::test::await(stack.coordinator->waitUntilIdle());
        row = stack.row();
        QCOMPARE(row.state, S::completed);
        QVERIFY(!row.errorMessage);
        QVERIFY2(row.transcriptionText && row.transcriptionText->contains(QStringLiteral("first of")),
            qPrintable(row.transcriptionText.value_or(QStringLiteral("<none>"))));
        QCOMPARE(row.summaryText, std::optional<QString>(QStringLiteral("# Budget review\n\n- Transcript seen: yes\n")));
        QCOMPARE(row.applicationName, std::optional<QString>(QStringLiteral("Budget review")));
        QVERIFY(stack.speakers.load(kRecordingID));
        QVERIFY(QFile::exists(audio));
        QTRY_VERIFY(stack.delegate.events.contains(QStringLiteral("done ") + kRecordingID));
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("VELQUIN_E2E_CHILD")) {
        QCoreApplication app(argc, argv);
        return runChild();
    }
    QCoreApplication app(argc, argv);
    TestProcessingEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestProcessingEndToEnd.moc"
