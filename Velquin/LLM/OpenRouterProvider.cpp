#include "LLM/OpenRouterProvider.h"

#include "Platform/Log.h"
#include "Store/KeychainServiceType.h"
#include "Store/LLMError.h"

#include <QPointer>

#include <limits>

namespace velquin {

namespace {
// Numbers outside the 32-bit range are clamped to it rather than dropped.
std::optional<qint32> narrow(std::optional<qint64> value)
{
    if (!value)
        return std::nullopt;
    return qint32(
        std::clamp<qint64>(*value, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}
} // namespace

OpenRouterProvider::OpenRouterProvider(std::optional<QString> apiKey, KeychainServiceType* keychain,
    Configuration configuration, QObject* parent)
    : MonitoredLLMProvider(parent)
    , m_apiKey(std::move(apiKey))
    , m_keychain(keychain)
{
    // The key source runs on a worker thread and may outlive the provider by one read: it holds
    // copies, never the provider.
    m_apiClient = new OpenRouterAPIClient(
        configuration.baseURL, [given = m_apiKey, keychain] { return resolveAPIKey(given, keychain); },
        configuration.timeouts, this);
    QPointer<OpenRouterAPIClient> client(m_apiClient);
    startAvailabilityMonitoring(
        configuration.checkIntervalSeconds,
        [client]() -> QCoro::Task<bool> {
            // A coroutine lambda's captures do not survive its first suspension: copy first.
            QPointer<OpenRouterAPIClient> weak = client;
            if (!weak)
                co_return false;
            auto checking = weak->checkService();
            co_await std::move(checking);
            co_return true;
        },
        QStringLiteral("OpenRouter is not reachable:"));
}

std::optional<QString> OpenRouterProvider::resolveAPIKey() const
{
    return resolveAPIKey(m_apiKey, m_keychain);
}

std::optional<QString> OpenRouterProvider::resolveAPIKey(
    const std::optional<QString>& given, KeychainServiceType* keychain)
{
    if (given)
        return given;
    if (keychain) {
        try {
            if (std::optional<QString> stored = keychain->retrieve(kOpenRouterKeychainAccount)) {
                const QString trimmed = stored->trimmed();
                if (!trimmed.isEmpty())
                    return trimmed;
            }
        } catch (...) {
            // An unreadable item counts as no stored key; the environment is tried next.
        }
    }
    if (qEnvironmentVariableIsSet("OPENROUTER_API_KEY"))
        return qEnvironmentVariable("OPENROUTER_API_KEY");
    return std::nullopt;
}

QCoro::Task<QList<OpenRouterModel>> OpenRouterProvider::openRouterModels()
{
    if (!isAvailable())
        throw LLMError::cloudProviderUnreachable(QStringLiteral("OpenRouter"));
    cancelCurrentTask();
    const QList<OpenRouterAPIModel> listed = co_await m_apiClient->fetchModels();
    QList<OpenRouterModel> models;
    models.reserve(listed.size());
    for (const OpenRouterAPIModel& entry : listed) {
        OpenRouterModel model;
        model.modelId = QStringLiteral("openrouter-") + entry.id;
        model.modelName = entry.id;
        model.modelContextLength = narrow(entry.contextLength);
        model.maxCompletionTokens
            = entry.topProvider ? narrow(entry.topProvider->maxCompletionTokens) : std::nullopt;
        models.append(std::move(model));
    }
    co_return models;
}

QCoro::Task<QList<LLMModelRef>> OpenRouterProvider::availableModels()
{
    const QList<OpenRouterModel> models = co_await openRouterModels();
    QList<LLMModelRef> refs;
    refs.reserve(models.size());
    for (const OpenRouterModel& model : models)
        refs.append(std::make_shared<OpenRouterModel>(model));
    co_return refs;
}

QCoro::Task<QString> OpenRouterProvider::generate(
    QString model, QList<LLMMessage> messages, LLMOptions options)
{
    if (!isAvailable())
        throw LLMError::cloudProviderUnreachable(QStringLiteral("OpenRouter"));
    if (messages.isEmpty())
        throw LLMError::invalidPrompt();
    cancelCurrentTask();
    auto pending = m_apiClient->chatCompletion(model, messages, options);
    co_return co_await std::move(pending);
}

} // namespace velquin
