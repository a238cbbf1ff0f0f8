#include "LLM/MLXProvider.h"

#include "Store/LLMError.h"

#include <QPointer>

namespace velquin {

MLXProvider::MLXProvider(MLXLLMEngine& engine, double checkIntervalSeconds, QObject* parent)
    : MonitoredLLMProvider(parent)
    , m_engine(engine)
{
    QPointer<MLXProvider> self(this);
    startAvailabilityMonitoring(checkIntervalSeconds,
        [self]() -> QCoro::Task<bool> { co_return self && self->availabilityAnswer(); });
}

bool MLXProvider::availabilityAnswer() const
{
    // Without a runtime a downloaded model still cannot run: do not claim otherwise.
    return m_engine.isRuntimeSupported() && !m_engine.files().downloadedModelIDs().isEmpty();
}

QList<MLXModel> MLXProvider::downloadedModels() const
{
    QList<MLXModel> models;
    for (const QString& id : m_engine.files().downloadedModelIDs()) {
        MLXModel model;
        model.modelId = id;
        model.modelName = MLXModelSpec::spec(id)->displayName;
        models.append(model);
    }
    return models;
}

QCoro::Task<QList<LLMModelRef>> MLXProvider::availableModels()
{
    QList<LLMModelRef> refs;
    for (const MLXModel& model : downloadedModels())
        refs.append(std::make_shared<MLXModel>(model));
    co_return refs;
}

QCoro::Task<QString> MLXProvider::generate(QString model, QList<LLMMessage> messages, LLMOptions options)
{
    if (messages.isEmpty())
        throw LLMError::invalidPrompt();
    const QString id = MLXModelSpec::resolveID(model);
    if (!m_engine.files().isDownloaded(id)) {
        const auto spec = MLXModelSpec::spec(id);
        throw LLMError::modelNotDownloaded(spec ? spec->displayName : id);
    }
    cancelCurrentTask();

    MLXLLMEngine& engine = m_engine;
    engine.checkMemoryRequirement(id); // no cache clearing on this path: nothing was loaded
    engine.configureMemoryLimits();
    std::exception_ptr failure;
    QString reply;
    try {
        auto pending = engine.generate(id, messages, options);
        reply = co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    // The buffer cache is released after every generation, successful or not.
    engine.clearCache();
    if (failure)
        std::rethrow_exception(failure);
    co_return reply;
}

} // namespace velquin
