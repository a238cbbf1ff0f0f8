#pragma once

#include "LLM/LLMTypes.h"
#include "Platform/AvailabilityHelper.h"

#include <QObject>

#include <QCoroTask>

#include <optional>
#include <stop_token>

namespace velquin {

// The slot through which a provider can cancel work it started. No operation stores a task in it
// today; the providers still clear it at the points where a new request supersedes an old one.
class LLMTaskManageable
{
public:
    virtual ~LLMTaskManageable() = default;

    std::optional<std::stop_source>& currentTask() { return m_currentTask; }
    void setCurrentTask(std::optional<std::stop_source> task) { m_currentTask = std::move(task); }

    virtual void cancelCurrentTask()
    {
        if (m_currentTask)
            m_currentTask->request_stop();
        m_currentTask.reset();
    }

private:
    std::optional<std::stop_source> m_currentTask;
};

// A language-model provider: the on-device one ("MLX") and the cloud one ("OpenRouter").
// Lives on the main thread.
class LLMProviderType : public QObject, public LLMTaskManageable
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~LLMProviderType() override = default;

    // Display name, also the provider's key in lookups (compared ignoring case).
    virtual QString name() const = 0;
    // The last published availability.
    virtual bool isAvailable() const = 0;
    // The availability publisher: delivers the current value at once and every later assignment.
    virtual QMetaObject::Connection subscribeAvailability(QObject* context, std::function<void(bool)> handler)
        = 0;
    // Runs the availability check now, publishes the answer and returns it.
    virtual QCoro::Task<bool> checkAvailability() = 0;
    virtual QCoro::Task<QList<LLMModelRef>> availableModels() = 0;
    // `model` is the model's name as the provider listed it.
    virtual QCoro::Task<QString> generate(QString model, QList<LLMMessage> messages, LLMOptions options) = 0;
};

} // namespace velquin
