#include "FakeLLMModelRepository.h"
#include "FakeUserPreferencesRepository.h"
#include "TaskErrors.h"

#include "LLM/LLMService.h"
#include "LLM/SummarizationService.h"
#include "LLM/SystemPrompt.h"
#include "LogCapture.h"
#include "Platform/AvailabilityHelper.h"
#include "Store/LLMError.h"

#include <QSignalSpy>
#include <QtTest>

#include <QCoroSignal>

using namespace velquin;
using namespace velquin::test;
using namespace std::chrono_literals;

namespace {

struct TestModel : LLMModelType
{
    QString m_id, m_name, m_provider;
    std::optional<qint32> m_context;
    TestModel(QString id, QString name, QString provider, std::optional<qint32> context = std::nullopt)
        : m_id(std::move(id))
        , m_name(std::move(name))
        , m_provider(std::move(provider))
        , m_context(context)
    {
    }
    QString id() const override { return m_id; }
    QString name() const override { return m_name; }
    QString provider() const override { return m_provider; }
    std::optional<qint32> contextLength() const override { return m_context; }
};

// Opens once; everything waiting on it resumes then.
class Gate : public QObject
{
    Q_OBJECT
public:
    QCoro::Task<void> wait()
    {
        if (!m_open)
            co_await qCoro(this, &Gate::opened);
    }
    void open()
    {
        m_open = true;
        emit opened();
    }
    bool isOpen() const { return m_open; }
signals:
    void opened();

private:
    bool m_open = false;
};

class FakeProvider : public LLMProviderType
{
public:
    FakeProvider(QString name, QString modelProvider)
        : m_name(std::move(name))
        , m_modelProvider(std::move(modelProvider))
        , m_helper(3600, [this]() -> QCoro::Task<bool> { co_return available; })
    {
    }

    QString name() const override { return m_name; }
    bool isAvailable() const override { return m_helper.isAvailable(); }
    QMetaObject::Connection subscribeAvailability(
        QObject* context, std::function<void(bool)> handler) override
    {
        return m_helper.subscribe(context, std::move(handler));
    }
    QCoro::Task<bool> checkAvailability() override { return m_helper.checkAvailability(); }
    QCoro::Task<QList<LLMModelRef>> availableModels() override
    {
        ++listCalls;
        if (!isAvailable() && refuseWhenUnavailable)
            throw LLMError::providerNotAvailable();
        const QList<LLMModelRef> snapshot = models;
        if (listGate)
            co_await listGate->wait();
        co_return snapshot;
    }
    QCoro::Task<QString> generate(QString model, QList<LLMMessage> messages, LLMOptions options) override
    {
        generated.append({ model, messages, options });
        co_return QString(reply); // a copy: QCoro moves from a co_returned lvalue
    }

    void setModels(std::initializer_list<std::pair<const char*, std::optional<qint32>>> list)
    {
        models.clear();
        for (const auto& [name, context] : list)
            models.append(std::make_shared<TestModel>(
                m_name.toLower() + "-" + name, QString::fromUtf8(name), m_modelProvider, context));
    }
    void publish(bool value)
    {
        available = value;
        await(m_helper.checkAvailability());
    }

    struct Call
    {
        QString model;
        QList<LLMMessage> messages;
        LLMOptions options;
    };

    bool available = false;
    bool refuseWhenUnavailable = false;
    QList<LLMModelRef> models;
    Gate* listGate = nullptr;
    int listCalls = 0;
    QList<Call> generated;
    QString reply = QStringLiteral("# Minutes\n**Attendees:** A");

private:
    QString m_name;
    QString m_modelProvider;
    AvailabilityHelper m_helper;
};

LLMModelInfo row(const QString& id, const QString& name, const QString& provider, qint32 maxTokens = 8192,
    std::optional<double> temperature = std::nullopt, std::optional<qint32> keepAlive = std::nullopt)
{
    LLMModelInfo info;
    info.id = id;
    info.name = name;
    info.provider = provider;
    info.maxTokens = maxTokens;
    info.temperature = temperature;
    info.keepAliveMinutes = keepAlive;
    return info;
}

// Lets queued work (posted refreshes, start-up tasks) run.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

class TestLLMService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void generateSummaryChecksInOrder_data();
    void generateSummaryChecksInOrder();
    void generateSummarySendsPromptAndOptions();
    void systemPromptComposition_data();
    void systemPromptComposition();
    void refreshStoresListedModels();
    void modelsNoLongerListedAreNotOffered();
    void refreshesDoNotSaveOverEachOther();
    void availabilityAndReadiness();
    void selectionAndProvider();
    void lookupsFinishWhenTheServiceGoes();
    void startupRefreshesAndFindsTheProvider();

    void summarizeBuildsPromptAndResult();
    void summarizeRefusesWhenNotReady();
    void userPrompt_data();
    void userPrompt();
    void modelLabel_data();
    void modelLabel();

private:
    std::unique_ptr<FakeLLMModelRepository> m_models;
    std::unique_ptr<FakeUserPreferencesRepository> m_preferences;
    FakeProvider* m_mlx = nullptr;
    FakeProvider* m_cloud = nullptr;
    std::unique_ptr<LLMService> m_service;

    void makeService(LLMService::Timing timing = { 1h, 1h });
};

void TestLLMService::init()
{
    m_models = std::make_unique<FakeLLMModelRepository>();
    m_preferences = std::make_unique<FakeUserPreferencesRepository>();
}

void TestLLMService::cleanup()
{
    m_service.reset();
}

void TestLLMService::makeService(LLMService::Timing timing)
{
    std::vector<std::unique_ptr<LLMProviderType>> providers;
    auto mlx = std::make_unique<FakeProvider>("MLX", "MLX");
    auto cloud = std::make_unique<FakeProvider>("OpenRouter", "openrouter");
    cloud->refuseWhenUnavailable = true;
    m_mlx = mlx.get();
    m_cloud = cloud.get();
    providers.push_back(std::move(mlx));
    providers.push_back(std::move(cloud));
    m_service = std::make_unique<LLMService>(*m_models, *m_preferences, std::move(providers), timing);
    settle();
}

void TestLLMService::generateSummaryChecksInOrder_data()
{
    QTest::addColumn<int>("provider"); // LLMProvider
    QTest::addColumn<bool>("mlxAvailable");
    QTest::addColumn<bool>("cloudAvailable");
    QTest::addColumn<QString>("selected"); // id of the selected row, empty for none
    QTest::addColumn<bool>("failReads");
    QTest::addColumn<QString>("expected");

    const int mlx = int(LLMProvider::mlx);
    const int cloud = int(LLMProvider::openRouter);
    QTest::newRow("preferences unreadable")
        << mlx << true << true << "m1" << true << "Data access error: The store is not available.";
    QTest::newRow("cloud selected, on-device model")
        << cloud << true << true << "m1" << false << "Configuration error: No OpenRouter model is selected.";
    QTest::newRow("cloud unreachable")
        << cloud << true << false << "m1" << false
        << "Network error: OpenRouter could not be reached. Check the internet connection and try again.";
    QTest::newRow("no model selected")
        << mlx << true << false << "" << false << "Configuration error: No MLX model is selected.";
    QTest::newRow("selected row gone")
        << mlx << true << false << "gone" << false << "Configuration error: No MLX model is selected.";
    QTest::newRow("lower-case provider row counts") << mlx << true << false << "m1" << false << "<no error>";
}

void TestLLMService::generateSummaryChecksInOrder()
{
    QFETCH(int, provider);
    QFETCH(bool, mlxAvailable);
    QFETCH(bool, cloudAvailable);
    QFETCH(QString, selected);
    QFETCH(bool, failReads);
    QFETCH(QString, expected);

    m_models->rows = { row("m1", "Gemma 4 E2B (4-bit)", "mlx") };
    m_preferences->preferences.selectedProvider = LLMProvider(provider);
    if (!selected.isEmpty())
        m_preferences->preferences.selectedLLMModelID = selected;
    makeService();
    m_mlx->publish(mlxAvailable);
    m_cloud->publish(cloudAvailable);
    m_preferences->failReads = failReads;

    QCOMPARE(errorOf(m_service->generateSummary("Transcript:\nhi", std::nullopt, std::nullopt)), expected);
}

void TestLLMService::generateSummarySendsPromptAndOptions()
{
    m_models->rows = { row("openrouter-a/b", "a/b", "openrouter", 32000, std::nullopt, 7) };
    m_preferences->preferences.selectedProvider = LLMProvider::openRouter;
    m_preferences->preferences.selectedLLMModelID = "openrouter-a/b";
    makeService();
    m_cloud->publish(true);

    QCOMPARE(await(m_service->generateSummary(
                 "Transcript:\nhello", QStringLiteral("  Call her Ana.\n"), std::nullopt)),
        m_cloud->reply);
    QCOMPARE(m_cloud->generated.size(), 1);
    const FakeProvider::Call& call = m_cloud->generated.first();
    QCOMPARE(call.model, QStringLiteral("a/b"));
    QCOMPARE(call.messages.size(), 2);
    QCOMPARE(call.messages[0].role, LLMMessage::Role::system);
    QCOMPARE(call.messages[0].content, SystemPrompt::compose(std::nullopt, QStringLiteral("Call her Ana.")));
    QCOMPARE(call.messages[1], (LLMMessage { LLMMessage::Role::user, "Transcript:\nhello" }));
    // Options from the model record.
    QCOMPARE(call.options.temperature, 0.3);
    QCOMPARE(call.options.maxTokens, std::optional<int>(32000));
    QCOMPARE(call.options.keepAliveMinutes, std::optional<int>(7));
    QVERIFY(!call.options.topP && !call.options.stopSequences);

    // Given options are used unchanged.
    LLMOptions given;
    given.temperature = 0.9;
    given.topP = 0.5;
    await(m_service->generateSummary("t", std::nullopt, given));
    QCOMPARE(m_cloud->generated.last().options, given);
}

void TestLLMService::systemPromptComposition_data()
{
    QTest::addColumn<std::optional<QString>>("promptTemplate");
    QTest::addColumn<std::optional<QString>>("instructions");
    QTest::addColumn<QString>("expected");

    const QString base = SystemPrompt::defaultSystemPrompt();
    const QString opening = "\n\nADDITIONAL INSTRUCTIONS FROM THE USER (highest priority, follow these "
                            "exactly, e.g. corrected names or "
                            "spellings, focus areas, or formatting tweaks):\n";
    const QString closing
        = "\n\nStill follow the required output format above: your reply must begin with the `# ` title line "
          "(no "
          "preamble), and update the title if these instructions change what the meeting is about.";
    QTest::newRow("built-in") << std::optional<QString>() << std::optional<QString>() << base;
    QTest::newRow("blank instructions")
        << std::optional<QString>() << std::optional<QString>(" \n\t ") << base;
    QTest::newRow("trimmed instructions")
        << std::optional<QString>() << std::optional<QString>("  Focus on the budget.\n")
        << base + opening + "Focus on the budget." + closing;
    QTest::newRow("custom template") << std::optional<QString>("Write haiku.")
                                     << std::optional<QString>("Be kind.")
                                     << "Write haiku." + opening + "Be kind." + closing;
    QTest::newRow("empty template") << std::optional<QString>("") << std::optional<QString>() << QString();
    QTest::newRow("empty template with instructions")
        << std::optional<QString>("") << std::optional<QString>("x") << opening + "x" + closing;
}

void TestLLMService::systemPromptComposition()
{
    QFETCH(std::optional<QString>, promptTemplate);
    QFETCH(std::optional<QString>, instructions);
    QFETCH(QString, expected);
    QCOMPARE(SystemPrompt::compose(promptTemplate, instructions), expected);

    // The built-in prompt: 53 lines, the title line first, the empty-meeting lines last.
    const QStringList lines = SystemPrompt::defaultSystemPrompt().split('\n');
    QCOMPARE(lines.size(), 53);
    QVERIFY(lines.first().startsWith("You are a meeting-notes assistant."));
    QCOMPARE(lines[8], QStringLiteral("# <Meeting title>"));
    QCOMPARE(lines[51], QStringLiteral("  `# (No content)`"));
    QCOMPARE(lines[52], QStringLiteral("  `**Attendees:** (none identified)`"));
    QCOMPARE(&LLMService::defaultSystemPrompt(), &SystemPrompt::defaultSystemPrompt());
}

void TestLLMService::refreshStoresListedModels()
{
    makeService();
    m_mlx->setModels({ { "Gemma", std::nullopt } });
    m_cloud->setModels({ { "a/b", 128000 }, { "c/d", std::nullopt } });
    m_mlx->available = true;
    m_cloud->available = true;
    await(m_service->refreshModels());
    QCOMPARE(m_models->rows.size(), 3);
    QCOMPARE(m_models->rows[0], row("mlx-Gemma", "Gemma", "MLX", 8192));
    QCOMPARE(m_models->rows[1], row("openrouter-a/b", "a/b", "openrouter", 128000));
    QCOMPARE(m_models->rows[2], row("openrouter-c/d", "c/d", "openrouter", 8192));

    // The cloud goes away: its rows stay as they were, and a failing save is the refresh's failure.
    m_cloud->available = false;
    m_models->failNext = true;
    QCOMPARE(errorOf(m_service->refreshModels()),
        QStringLiteral("Data access error: The store is not available."));
    QCOMPARE(m_models->rows.size(), 3);
}

void TestLLMService::modelsNoLongerListedAreNotOffered()
{
    m_preferences->preferences.selectedProvider = LLMProvider::openRouter;
    makeService();
    m_cloud->setModels({ { "a/b", 1000 }, { "c/d", 1000 } });
    m_cloud->available = true;
    await(m_service->refreshModels());
    await(m_service->selectModel("openrouter-c/d"));
    QCOMPARE(await(m_service->availableModels()).size(), 2);

    // The service withdraws c/d.
    m_cloud->setModels({ { "a/b", 1000 } });
    await(m_service->refreshModels());
    QList<LLMModelInfo> offered = await(m_service->availableModels());
    QCOMPARE(offered.size(), 1);
    QCOMPARE(offered[0].id, QStringLiteral("openrouter-a/b"));
    // The selected row stays stored and readable; generation goes to the provider, whose own error
    // (here none) tells the user.
    QCOMPARE(m_models->rows.size(), 2);
    QCOMPARE(await(m_service->selectedModel())->id, QStringLiteral("openrouter-c/d"));

    // A cloud outage says nothing about what is listed: the last list stays in force.
    m_cloud->available = false;
    await(m_service->refreshModels());
    QCOMPARE(await(m_service->availableModels()).size(), 1);

    // The on-device provider's list is what is downloaded, even when that is nothing.
    m_preferences->preferences.selectedProvider = LLMProvider::mlx;
    m_mlx->setModels({ { "Gemma", std::nullopt } });
    m_mlx->available = true;
    await(m_service->refreshModels());
    QCOMPARE(await(m_service->availableModels()).size(), 1);
    m_mlx->setModels({}); // the user deleted the model
    m_mlx->available = false;
    await(m_service->refreshModels());
    QVERIFY(await(m_service->availableModels()).isEmpty());
    QCOMPARE(m_models->rows.size(), 3);
}

void TestLLMService::refreshesDoNotSaveOverEachOther()
{
    makeService();
    m_cloud->available = true;
    m_cloud->setModels({ { "a/b", 1000 } });

    // The first refresh lists the old model and is then held before it saves.
    await(m_cloud->checkAvailability());
    settle();
    const int listedBefore = m_cloud->listCalls;
    const int savedBefore = m_models->saveCount;
    Gate saveGate;
    m_models->saveGate = [&saveGate]() { return saveGate.wait(); };
    bool firstDone = false, secondDone = false, thirdDone = false;
    auto first = [](LLMService* s, bool& done) -> QCoro::Task<void> {
        co_await s->refreshModels();
        done = true;
    }(m_service.get(), firstDone);
    settle();
    QCOMPARE(m_cloud->listCalls, listedBefore + 1);

    // Meanwhile the service's list changes and two more refreshes are asked for.
    m_cloud->setModels({ { "a/b", 64000 } });
    auto second = [](LLMService* s, bool& done) -> QCoro::Task<void> {
        co_await s->refreshModels();
        done = true;
    }(m_service.get(), secondDone);
    auto third = [](LLMService* s, bool& done) -> QCoro::Task<void> {
        co_await s->refreshModels();
        done = true;
    }(m_service.get(), thirdDone);
    settle();
    QCOMPARE(m_cloud->listCalls, listedBefore + 1); // they wait their turn

    m_models->saveGate = nullptr;
    saveGate.open();
    QTRY_VERIFY_WITH_TIMEOUT(firstDone && secondDone && thirdDone, 5000);
    // The two waiting refreshes shared one run, which came after the first and saved the newer list.
    QCOMPARE(m_cloud->listCalls, listedBefore + 2);
    QCOMPARE(m_models->saveCount, savedBefore + 2);
    QCOMPARE(m_models->rows.size(), 1);
    QCOMPARE(m_models->rows[0].maxTokens, 64000);
}

void TestLLMService::availabilityAndReadiness()
{
    m_models->rows = { row("m1", "Gemma", "MLX") };
    m_preferences->preferences.selectedLLMModelID = "m1";
    makeService();
    QSignalSpy changes(m_service.get(), &LLMService::isProviderAvailableChanged);
    QVERIFY(!m_service->isProviderAvailable());
    QVERIFY(!await(m_service->isReadyToSummarize()));

    m_cloud->publish(true);
    QVERIFY(m_service->isProviderAvailable());
    QVERIFY(!await(m_service->isReadyToSummarize())); // the selected provider (MLX) is still unavailable
    m_mlx->publish(true);
    QVERIFY(await(m_service->isReadyToSummarize()));
    m_cloud->publish(false);
    m_mlx->publish(false);
    QVERIFY(!m_service->isProviderAvailable());
    QCOMPARE(changes.size(), 2);

    m_mlx->publish(true);
    m_preferences->failReads = true;
    QVERIFY(!await(m_service->isReadyToSummarize()));

    // Why a summary cannot start: a cloud provider out of reach names itself and the network.
    m_preferences->failReads = false;
    m_preferences->preferences.selectedProvider = LLMProvider::openRouter;
    QVERIFY(!await(m_service->isReadyToSummarize()));
    QCOMPARE(await(m_service->notReadyError()).errorDescription(),
        QStringLiteral(
            "Network error: OpenRouter could not be reached. Check the internet connection and try again."));
}

void TestLLMService::selectionAndProvider()
{
    m_models->rows = { row("m1", "Gemma", "MLX") };
    makeService();
    QCOMPARE(m_service->currentProvider(), m_service->provider("mlx"));
    QCOMPARE(errorOf(m_service->selectModel("nope")), QStringLiteral("Model 'nope' not found."));
    QVERIFY(!m_preferences->preferences.selectedLLMModelID);
    await(m_service->selectModel("m1"));
    QCOMPARE(m_preferences->preferences.selectedLLMModelID, std::optional<QString>("m1"));

    await(m_service->setProvider(LLMProvider::openRouter));
    QCOMPARE(m_service->currentProvider()->name(), QStringLiteral("OpenRouter"));
    QCOMPARE(m_service->provider("OPENROUTER"), m_service->currentProvider());
    QVERIFY(!m_service->provider("ollama"));

    m_preferences->failWrites = true;
    QVERIFY(errorOf(m_service->setProvider(LLMProvider::mlx)).startsWith("Data access error"));
    QCOMPARE(m_service->currentProvider()->name(), QStringLiteral("OpenRouter"));
}

void TestLLMService::lookupsFinishWhenTheServiceGoes()
{
    // The summary label may still wait for the selected model while the service is released: the
    // lookup finishes from the repositories, which outlive the service.
    m_models->rows = { row("m1", "Model", "MLX") };
    m_preferences->preferences.selectedLLMModelID = "m1";
    makeService();
    Gate gate;
    m_preferences->fetchGate = [&gate] { return gate.wait(); };
    auto selected = m_service->selectedModel();
    m_service.reset();
    gate.open();
    const std::optional<LLMModelInfo> model = await(std::move(selected));
    QVERIFY(model);
    QCOMPARE(model->id, QStringLiteral("m1"));
}

void TestLLMService::startupRefreshesAndFindsTheProvider()
{
    m_preferences->preferences.selectedProvider = LLMProvider::openRouter;
    std::vector<std::unique_ptr<LLMProviderType>> providers;
    auto mlx = std::make_unique<FakeProvider>("MLX", "MLX");
    mlx->available = true;
    mlx->setModels({ { "Gemma", std::nullopt } });
    providers.push_back(std::move(mlx));
    LLMService service(*m_models, *m_preferences, std::move(providers), LLMService::Timing { 20ms, 1h });
    // Provider from the preferences (none named OpenRouter here), then the start-up refreshes.
    QTRY_COMPARE_WITH_TIMEOUT(m_models->rows.size(), 1, 5000);
    QVERIFY(!service.currentProvider());
    QTRY_VERIFY_WITH_TIMEOUT(m_models->saveCount >= 2, 5000); // the subscription's and the delayed one
}

void TestLLMService::summarizeBuildsPromptAndResult()
{
    m_models->rows = { row("openrouter-a/b", "a/b", "openrouter") };
    m_preferences->preferences.selectedProvider = LLMProvider::openRouter;
    m_preferences->preferences.selectedLLMModelID = "openrouter-a/b";
    makeService();
    m_cloud->publish(true);
    SummarizationService summarizer(*m_service);
    settle();
    QCOMPARE(summarizer.modelDisplayLabel(), std::optional<QString>("a/b via OpenRouter"));

    SummarizationRequest request;
    request.transcriptText = "A: hello";
    request.metadata = SummarizationRequest::TranscriptMetadata { 3725, QStringList { "Ana", "Bo" },
        QDateTime::currentDateTime(), "Zoom" };
    request.options.maxLength = 1000;
    request.additionalInstructions = "Names: Ana";
    m_cloud->reply = " \n ";
    LogCapture log;
    const SummarizationResult result = await(summarizer.summarize(request));
    QCOMPARE(result.summary, QStringLiteral(" \n ")); // as it came, blank or not
    QCOMPARE(result.modelUsed, QStringLiteral("a/b"));
    QVERIFY(!QUuid::fromString(result.id).isNull());
    QVERIFY(result.keyPoints.isEmpty() && result.actionItems.isEmpty());
    QVERIFY(result.processingTime >= 0);
    QVERIFY(log.contains("[Summarize] calling LLM model=a/b promptChars="));
    QVERIFY(log.contains("[Summarize] LLM returned empty/whitespace-only response in "));

    const FakeProvider::Call& call = m_cloud->generated.last();
    QCOMPARE(call.messages[1].content,
        QStringLiteral("Context:\n- Application: Zoom\n- Duration: 1h 2m 5s\n- Participants: Ana, "
                       "Bo\n\nTranscript:\nA: hello"));
    QVERIFY(call.messages[0].content.contains("\nNames: Ana\n"));
    QCOMPARE(call.options.temperature, 0.7);
    QCOMPARE(call.options.maxTokens, std::optional<int>(2000));
    QCOMPARE(call.options.keepAliveMinutes, std::optional<int>(5));

    // Generation errors are logged and passed on unchanged.
    m_cloud->available = false;
    m_cloud->publish(false);
    m_cloud->publish(true);
    m_preferences->preferences.selectedLLMModelID = std::nullopt;
    QCOMPARE(errorOf(summarizer.summarize(request)), LLMError::providerNotAvailable().errorDescription());
    QVERIFY(log.contains("[Summarize] selected provider not ready to summarize"));
}

void TestLLMService::summarizeRefusesWhenNotReady()
{
    makeService();
    SummarizationService summarizer(*m_service);
    settle();
    QVERIFY(!summarizer.modelDisplayLabel());
    LogCapture log;
    QCOMPARE(errorOf(summarizer.summarize(SummarizationRequest { "text" })),
        LLMError::providerNotAvailable().errorDescription());
    QVERIFY(m_mlx->generated.isEmpty());
}

void TestLLMService::userPrompt_data()
{
    using Metadata = SummarizationRequest::TranscriptMetadata;
    QTest::addColumn<std::optional<Metadata>>("metadata");
    QTest::addColumn<QString>("expected");
    const QDateTime date = QDateTime::currentDateTime();
    QTest::newRow("no metadata") << std::optional<Metadata>() << "Transcript:\nT";
    QTest::newRow("duration only") << std::optional<Metadata>(Metadata { 59.9, std::nullopt, date,
        std::nullopt }) << "Context:\n- Duration: 59s\n\nTranscript:\nT";
    QTest::newRow("empty name, no participants")
        << std::optional<Metadata>(Metadata { 3600, QStringList(), date, QString() })
        << "Context:\n- Application: \n- Duration: 1h\n\nTranscript:\nT";
    QTest::newRow("zero duration") << std::optional<Metadata>(Metadata { 0, std::nullopt, date,
        std::nullopt }) << "Context:\n- Duration: 0s\n\nTranscript:\nT";
}

void TestLLMService::userPrompt()
{
    using Metadata = SummarizationRequest::TranscriptMetadata;
    QFETCH(std::optional<Metadata>, metadata);
    QFETCH(QString, expected);
    SummarizationRequest request;
    request.transcriptText = "T";
    request.metadata = metadata;
    QCOMPARE(SummarizationService::buildUserPrompt(request), expected);
}

void TestLLMService::modelLabel_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("label");
    QTest::newRow("OpenRouter") << "OpenRouter"
                                << "m via OpenRouter";
    QTest::newRow("openrouter") << "openrouter"
                                << "m via OpenRouter";
    QTest::newRow("MLX") << "MLX"
                         << "m on this computer";
    QTest::newRow("other") << "ollama"
                           << "m on this computer";
}

void TestLLMService::modelLabel()
{
    QFETCH(QString, provider);
    QFETCH(QString, label);
    m_models->rows = { row("id", "m", provider) };
    m_preferences->preferences.selectedLLMModelID = "id";
    makeService();
    SummarizationService summarizer(*m_service);
    settle();
    QCOMPARE(summarizer.modelDisplayLabel(), std::optional<QString>(label));
}

QTEST_GUILESS_MAIN(TestLLMService)
#include "TestLLMService.moc"
