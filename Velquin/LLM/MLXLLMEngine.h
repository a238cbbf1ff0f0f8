#pragma once

#include "LLM/LLMRuntime.h"
#include "LLM/LLMTypes.h"
#include "LLM/MLXModelFiles.h"
#include "LLM/MLXModelSpec.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace velquin {

class Defaults;

// Runs the on-device summary models: sizes the runtime's memory use once, decides how many tokens
// a prompt may have, refuses a transcript that does not fit instead of cutting it, and otherwise
// loads the model and asks it for the minutes. Its model files are managed by MLXModelFiles.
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

    using PhysicalMemory = std::function<quint64()>;

    static constexpr const char* kContextWindowKey = "velquin.mlx.contextWindowTokens";

    // The process's shared engine: the real hub client and this build's runtime.
    static MLXLLMEngine& shared();

    MLXLLMEngine(std::shared_ptr<LLMRuntime> runtime, ModelHubClient* hub, Defaults& defaults,
        PhysicalMemory physicalMemory = systemPhysicalMemory, QObject* parent = nullptr);

    // The kernel's MemTotal, a little below the installed size (23.5 GiB on a 24 GiB machine).
    static quint64 systemPhysicalMemory();
    // Installed memory as a user counts it: the physical size rounded to the nearest GiB.
    static quint64 installedMemoryGB(quint64 physicalBytes);

    // Context window settings, shared with the settings screen.
    static void setContextWindowOverride(std::optional<int> tokens, Defaults& defaults);
    static int contextWindowTokens(const Defaults& defaults, quint64 physicalMemory);
    static ContextBudget contextBudget(const Defaults& defaults, quint64 physicalMemory);
    static QString meetingDurationText(int forTokens);
    static QString tokenCountText(int count);

    ContextBudget contextBudget() const { return contextBudget(m_defaults, m_physicalMemory()); }
    bool isRuntimeSupported() const { return m_runtime->isSupported(); }
    LLMRuntime& runtime() { return *m_runtime; }
    MLXModelFiles& files() { return m_files; }
    const MLXModelFiles& files() const { return m_files; }

    // Sets the runtime's memory and buffer-cache limits the first time; later calls do nothing.
    void configureMemoryLimits();
    bool memoryConfigured() const { return m_memoryConfigured; }
    // Throws LLMError::configurationError when this machine has too little memory for the model.
    void checkMemoryRequirement(const QString& modelID) const;
    QCoro::Task<std::shared_ptr<LLMRuntime::Model>> loadModel(QString id);
    // Safe to call on a worker thread: the runtime's models tokenise from any thread.
    static int countPromptTokens(
        LLMRuntime::Model& model, const QString& instructions, const QString& prompt);
    QCoro::Task<QString> generate(QString modelID, QList<LLMMessage> messages, LLMOptions options);
    void clearCache() { m_runtime->clearCache(); }

    // Checks the memory gate, then downloads the model's files.
    QCoro::Task<void> download(
        QString modelID, std::function<void(double)> progress, std::stop_token stop = {});

    // The refusal text of a prompt over the limit.
    static QString refusalMessage(
        int tokens, const ContextBudget& budget, const QString& displayName, quint64 ramGB);

private:
    std::shared_ptr<LLMRuntime> m_runtime;
    ModelHubClient* m_hub;
    MLXModelFiles m_files;
    Defaults& m_defaults;
    PhysicalMemory m_physicalMemory;
    bool m_memoryConfigured = false;
};

} // namespace velquin
