#pragma once

#include "FakeKeychainService.h"
#include "FakeLLMModelRepository.h"
#include "FakeUserPreferencesRepository.h"
#include "HubTestPeer.h"
#include "TestEnvironment.h"

#include "LLM/LLMRuntime.h"
#include "LLM/LLMService.h"
#include "LLM/MLXLLMEngine.h"
#include "LLM/MLXProvider.h"
#include "ModelHub/ModelHubClient.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Error.h"
#include "Store/CoreDataManager.h"
#include "Store/WhisperModelRepository.h"
#include "Transcription/RemoteTranscription.h"
#include "Transcription/TranscriptionError.h"
#include "Transcription/VoicePrintStore.h"
#include "Transcription/WhisperRecognizer.h"
#include "UI/Settings/MLXModelsViewModel.h"
#include "UI/Settings/WhisperModelsViewModel.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include <chrono>

namespace velquin::test {

inline constexpr quint64 kGiB = 1024ull * 1024 * 1024;
inline const QString kGemmaID = QStringLiteral("mlx-community/gemma-4-e2b-it-OptiQ-4bit");
inline const QString kQwenID = QStringLiteral("lmstudio-community/Qwen3-8B-MLX-4bit");

// A summary runtime that is supported and never asked to generate here.
class IdleRuntime : public LLMRuntime
{
public:
    bool isSupported() const override { return true; }
    QCoro::Task<std::shared_ptr<Model>> loadModel(ModelConfiguration, ModelSnapshotDownloader&) override
    {
        throw std::runtime_error("not used");
        co_return std::shared_ptr<Model>();
    }
    void cancel() override { }
    void setMemoryLimit(quint64) override { }
    void setCacheLimit(quint64) override { }
    void clearCache() override { }
};

// A Whisper backend whose downloads the test finishes: each download waits until `release` and
// reports the fractions given in `fractions` as it goes.
class ScriptedWhisperBackend : public WhisperBackend
{
public:
    bool isAvailable() const override { return true; }
    QString defaultModelRepository() const override { return {}; }
    QCoro::Task<QString> downloadModel(
        QString modelName, QString, QString, std::stop_token stop, ProgressCallback progress) override
    {
        requested << modelName;
        lastProgress = progress;
        for (double f : fractions)
            progress(f);
        while (!released && !stop.stop_requested()) {
            auto nap = QCoro::sleepFor(std::chrono::milliseconds(5));
            co_await std::move(nap);
        }
        if (stop.stop_requested())
            throw CancellationError();
        if (failure)
            throw Error(*failure);
        co_return folder;
    }
    QCoro::Task<std::shared_ptr<WhisperRecognizer>> createRecognizer(WhisperRecognizerConfig) override
    {
        co_return std::shared_ptr<WhisperRecognizer>();
    }

    QStringList requested;
    QList<double> fractions { 0.25, 0.5 };
    bool released = true;
    std::optional<QString> failure;
    QString folder = QStringLiteral("/nonexistent");
    ProgressCallback lastProgress;
};

// A model-record repository over the real store whose calls can be made to fail.
class FailableWhisperRepository : public WhisperModelRepositoryType
{
public:
    explicit FailableWhisperRepository(WhisperModelRepositoryType& real)
        : m_real(real)
    {
    }
    QCoro::Task<QList<WhisperModelData>> fetchAllModels() override { return m_real.fetchAllModels(); }
    QCoro::Task<QList<WhisperModelData>> fetchDownloadedModels() override
    {
        return m_real.fetchDownloadedModels();
    }
    QCoro::Task<std::optional<WhisperModelData>> fetchSelectedModel() override
    {
        return m_real.fetchSelectedModel();
    }
    QCoro::Task<void> deleteModel(QString name) override
    {
        if (failDelete)
            throw Error(QStringLiteral("the store is read-only"));
        return m_real.deleteModel(name);
    }
    QCoro::Task<void> selectModel(QString name) override
    {
        if (failSelect)
            throw Error(QStringLiteral("the store is read-only"));
        return m_real.selectModel(name);
    }
    QCoro::Task<void> markDownloaded(QString name, std::optional<qint64> size) override
    {
        marked << qMakePair(name, size);
        return m_real.markDownloaded(name, size);
    }
    bool failDelete = false;
    bool failSelect = false;
    QList<QPair<QString, std::optional<qint64>>> marked;

private:
    WhisperModelRepositoryType& m_real;
};

// A keychain that can refuse to be read (a locked or absent secret store) or to delete.
class StrictKeychain : public FakeKeychainService
{
public:
    std::optional<QString> retrieve(const QString& account) override
    {
        if (locked)
            throw KeychainError::unexpectedStatus(-25308);
        return FakeKeychainService::retrieve(account);
    }
    void deleteItem(const QString& account) override
    {
        if (failDelete)
            throw KeychainError::unexpectedStatus(-25308);
        FakeKeychainService::deleteItem(account);
    }
    void save(const QString& key, const QString& value) override
    {
        if (failSave)
            throw KeychainError::unexpectedStatus(-25308);
        FakeKeychainService::save(key, value);
    }
    bool locked = false;
    bool failDelete = false;
    bool failSave = false;
};

// A hub that serves the Gemma model, its weights cut off half way until released.
inline std::unique_ptr<HubTestPeer> stallingGemmaPeer()
{
    auto peer = std::make_unique<HubTestPeer>(kGemmaID.toStdString());
    peer->addFile("config.json", { "{}" });
    HubTestPeer::File weights { std::string(400000, 'w') };
    weights.mode = HubTestPeer::Mode::stallMidBody;
    peer->addFile("model.safetensors", weights);
    return peer;
}

// Everything the settings view models stand on, in a temporary folder: the real store, the real
// hub client (pointed at a loopback peer when a test starts one), fakes of the preferences and the
// secret store.
struct SettingsRig
{
    TestEnvironment env;
    Defaults defaults { env.configHome() + "/defaults.json" };
    CoreDataManager store { QStringLiteral("VelquinDataModel"), false };
    WhisperModelRepository whisperRecords { store };
    FailableWhisperRepository records { whisperRecords };
    StrictKeychain keychain;
    ScriptedWhisperBackend whisper;
    FakeUserPreferencesRepository preferences;
    FakeLLMModelRepository llmModels;
    std::shared_ptr<IdleRuntime> runtime = std::make_shared<IdleRuntime>();
    std::unique_ptr<ModelHubClient> hub;
    std::unique_ptr<MLXLLMEngine> engine;
    std::unique_ptr<LLMService> llm;
    VoicePrintStore voices { env.dataHome() + "/voiceprints.json" };
    quint64 ram = 8 * kGiB;
    int prefetches = 0;

    explicit SettingsRig(const QString& hubEndpoint = QStringLiteral("http://127.0.0.1:9"))
    {
        RemoteTranscriptionProvider::setKeychain(&keychain);
        ModelHubClient::Configuration configuration;
        configuration.endpoint = hubEndpoint;
        configuration.cacheDirectory = env.root() + "/LLMModels";
        configuration.downloadStallTimeout = std::chrono::seconds(20);
        hub = std::make_unique<ModelHubClient>(configuration);
        engine = std::make_unique<MLXLLMEngine>(runtime, hub.get(), defaults, [this] { return ram; });
        std::vector<std::unique_ptr<LLMProviderType>> providers;
        providers.push_back(std::make_unique<MLXProvider>(*engine));
        LLMService::Timing timing;
        timing.initialRefreshDelay = std::chrono::hours(1);
        timing.refreshInterval = std::chrono::hours(1);
        llm = std::make_unique<LLMService>(llmModels, preferences, std::move(providers), timing);
    }
    ~SettingsRig()
    {
        RemoteTranscriptionProvider::setKeychain(nullptr);
        async::backgroundPool().waitForDone();
        QThreadPool::globalInstance()->waitForDone();
    }

    // `engines`: the transcription engines listed (default: the program's).
    std::unique_ptr<WhisperModelsViewModel> whisperModels(
        std::function<QList<TranscriptionEngine*>()> engines = {})
    {
        WhisperModelsViewModel::Dependencies d;
        d.engines = std::move(engines);
        d.repository = &records;
        d.defaults = &defaults;
        d.keychain = &keychain;
        d.whisper = &whisper;
        d.retiredModels = QList<TranscriptionEngines::RetiredModel> {};
        d.prefetchDiarization = [this]() -> QCoro::Task<void> {
            ++prefetches;
            co_return;
        };
        d.sizeLookup = [](QString variant) -> QCoro::Task<ModelSizeInfo> {
            co_return ModelSizeInfo { variant, 0, 0, false }; // the hub listed nothing
        };
        d.whisperCacheDirectory = env.root() + "/whisper";
        d.voicePrints = &voices;
        auto vm = std::make_unique<WhisperModelsViewModel>(d);
        QSignalSpy loaded(vm.get(), &WhisperModelsViewModel::loaded);
        if (!loaded.wait(5000))
            qWarning() << "the transcription models did not load";
        return vm;
    }

    std::unique_ptr<MLXModelsViewModel> mlxModels()
    {
        MLXModelsViewModel::Dependencies d;
        d.llmService = llm.get();
        d.userPreferencesRepository = &preferences;
        d.engine = engine.get();
        d.defaults = &defaults;
        d.physicalMemory = [this] { return ram; };
        auto vm = std::make_unique<MLXModelsViewModel>(d);
        QSignalSpy loaded(vm.get(), &MLXModelsViewModel::loaded);
        if (!loaded.wait(5000))
            qWarning() << "the summary models did not load";
        return vm;
    }

    // A catalogue model's files already on disk.
    void placeModel(const QString& id)
    {
        const QString folder = hub->localFolder(id);
        QDir().mkpath(folder);
        for (const char* name : { "config.json", "model.safetensors" }) {
            QFile f(folder + "/" + name);
            f.open(QIODevice::WriteOnly);
            f.write("{}");
        }
    }

    void record(const QString& name, bool selected = false)
    {
        async::waitFor(whisperRecords.markDownloaded(name, 1));
        if (selected)
            async::waitFor(whisperRecords.selectModel(name));
    }
    QStringList recordNames()
    {
        QStringList names;
        for (const WhisperModelData& row : async::waitFor(whisperRecords.fetchAllModels()))
            names << row.name;
        return names;
    }
};

// Runs `start` and waits until the view model's action of `kind` has ended (it may end at once).
template <typename VM, typename Start>
bool runAction(VM& vm, const QString& kind, Start start, int timeoutMs = 5000)
{
    QSignalSpy spy(&vm, &VM::actionFinished);
    start();
    QElapsedTimer timer;
    timer.start();
    while (true) {
        for (const auto& args : spy)
            if (args.at(0).toString() == kind)
                return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        spy.wait(50);
    }
}

} // namespace velquin::test
