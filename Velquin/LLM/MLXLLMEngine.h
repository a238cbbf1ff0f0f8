#pragma once

#include "LLM/LLMRuntime.h"
#include "LLM/LLMTypes.h"
#include "LLM/MLXModelSpec.h"
#include "LLM/ModelHubClient.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace velquin {

class Defaults;

// The hub-backed downloader the runtime loads models through: a snapshot at revision "main"
// limited to the requested patterns, with the hub client's progress passed on unchanged.
class ModelSnapshotDownloader : public ModelDownloader
{
public:
    explicit ModelSnapshotDownloader(ModelHubClient& hub)
        : m_hub(hub)
    {
    }
    QCoro::Task<QString> downloadSnapshot(
        QString repositoryId, QStringList patterns, std::function<void(double)> progress) override;

private:
    ModelHubClient& m_hub;
};

// Runs the on-device summary models: sizes the runtime's memory use once, decides how many tokens
// a prompt may have, refuses a transcript that does not fit instead of cutting it, and otherwise
// loads the model and asks it for the minutes. Also owns the model files (downloaded test, list,
// delete, download with size-weighted progress).
//
// Lives on the main thread; its steps between suspension points run one at a time there, and while
// one call awaits the runtime or the hub another may run (a download during a summary).
class MLXLLMEngine : public QObject
{
    Q_OBJECT
public:
    struct ContextBudget
    {
        int window = 0; // tokens the key-value cache may hold
        int promptLimit = 0; // largest prompt accepted
        int reserve = 0; // tokens kept for the reply
        bool overridden = false;
        friend bool operator==(const ContextBudget&, const ContextBudget&) = default;
    };

    struct RemoteFile
    {
        QString name;
        qint64 size = 0; // bytes; a filled-in mean when the hub announced none
        HubFile hubFile;
    };

    using PhysicalMemory = std::function<quint64()>;

    static constexpr const char* kContextWindowKey = "velquin.mlx.contextWindowTokens";
    static const QStringList& modelFilePatterns(); // "*.safetensors", "*.json", "*.jinja", "*.txt", "*.model"

    // The process's shared engine: the real hub client and this build's runtime.
    static MLXLLMEngine& shared();

    MLXLLMEngine(std::shared_ptr<LLMRuntime> runtime, ModelHubClient* hub, Defaults& defaults,
        PhysicalMemory physicalMemory = systemPhysicalMemory, QObject* parent = nullptr);

    static quint64 systemPhysicalMemory();

    // Context window settings, shared with the settings screen.
    static void setContextWindowOverride(std::optional<int> tokens, Defaults& defaults);
    static int contextWindowTokens(const Defaults& defaults, quint64 physicalMemory);
    static ContextBudget contextBudget(const Defaults& defaults, quint64 physicalMemory);
    static QString meetingDurationText(int forTokens);
    static QString tokenCountText(int count);

    ContextBudget contextBudget() const { return contextBudget(m_defaults, m_physicalMemory()); }
    bool isRuntimeSupported() const { return m_runtime->isSupported(); }
    LLMRuntime& runtime() { return *m_runtime; }
    ModelHubClient& hub() { return *m_hub; }

    // Sets the runtime's memory and buffer-cache limits the first time; later calls do nothing.
    void configureMemoryLimits();
    bool memoryConfigured() const { return m_memoryConfigured; }
    // Throws LLMError::configurationError when this machine has too little memory for the model.
    void checkMemoryRequirement(const QString& modelID) const;
    QCoro::Task<std::shared_ptr<LLMRuntime::Model>> loadModel(QString id);
    static int countPromptTokens(
        LLMRuntime::Model& model, const QString& instructions, const QString& prompt);
    QCoro::Task<QString> generate(QString modelID, QList<LLMMessage> messages, LLMOptions options);
    void clearCache() { m_runtime->clearCache(); }

    // Model files.
    QString localFolder(const QString& modelID) const { return m_hub->localFolder(modelID); }
    bool isDownloaded(const QString& modelID) const;
    QStringList downloadedModelIDs() const;
    void deleteModel(const QString& id);
    QCoro::Task<void> download(
        QString modelID, std::function<void(double)> progress, std::stop_token stop = {});
    QCoro::Task<QList<RemoteFile>> remoteFiles(QString modelID);

    // The refusal text of a prompt over the limit.
    static QString refusalMessage(
        int tokens, const ContextBudget& budget, const QString& displayName, quint64 ramGB);

private:
    // Throws ModelHubError::incompleteModel when the model's folder is not a downloaded model.
    void ensureDownloaded(const QString& modelID) const;

    std::shared_ptr<LLMRuntime> m_runtime;
    ModelHubClient* m_hub;
    Defaults& m_defaults;
    PhysicalMemory m_physicalMemory;
    bool m_memoryConfigured = false;
};

} // namespace velquin
