#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

class ModelSnapshotDownloader;

// The on-device language-model runtime, as the engine uses it: load a model folder, count and
// generate tokens with given parameters, cancel, and manage its buffer cache.
class LLMRuntime
{
public:
    struct ModelConfiguration
    {
        QString repositoryId; // the model's hub repository, fetched at its "main" revision
    };

    struct GenerateParameters
    {
        double temperature = 0.6;
        int maxTokens = 0;
        int maxKVSize = 0;
        std::optional<double> topP;
        std::optional<double> repetitionPenalty;
        // The caller's cancellation: a stop requested before or during the reply ends it with
        // LLMError::taskCancelled.
        std::stop_token stop;
    };

    struct ChatMessage
    {
        QString role;
        QString content;
    };

    // A loaded model with its tokenizer. applyChatTemplate() and encode() may be called from any
    // thread (the engine counts long prompts on a worker).
    class Model
    {
    public:
        virtual ~Model() = default;
        // Renders the chat template over the messages and tokenises the result; throws when the
        // template cannot be rendered.
        virtual QList<int> applyChatTemplate(const QList<ChatMessage>& messages) = 0;
        virtual QList<int> encode(const QString& text) = 0;
        // One chat turn: optional system instructions and the user's prompt, answered as text.
        virtual QCoro::Task<QString> respond(
            std::optional<QString> instructions, QString prompt, GenerateParameters parameters)
            = 0;
    };

    virtual ~LLMRuntime() = default;

    // False when this build carries no runtime; every other call then fails.
    virtual bool isSupported() const = 0;
    // Loads the model, fetching its files through `downloader` when it needs them.
    virtual QCoro::Task<std::shared_ptr<Model>> loadModel(
        ModelConfiguration configuration, ModelSnapshotDownloader& downloader)
        = 0;
    virtual void cancel() = 0;
    virtual void setMemoryLimit(quint64 bytes) = 0;
    virtual void setCacheLimit(quint64 bytes) = 0;
    virtual void clearCache() = 0;
};

// The runtime of a build without on-device inference: it refuses every call with a clear error
// and never claims a success it did not have.
class UnavailableLLMRuntime : public LLMRuntime
{
public:
    static QString unavailableText(); // "On-device models are not available in this build."

    bool isSupported() const override { return false; }
    QCoro::Task<std::shared_ptr<Model>> loadModel(
        ModelConfiguration configuration, ModelSnapshotDownloader& downloader) override;
    void cancel() override { }
    void setMemoryLimit(quint64) override { }
    void setCacheLimit(quint64) override { }
    void clearCache() override { }
};

} // namespace velquin
