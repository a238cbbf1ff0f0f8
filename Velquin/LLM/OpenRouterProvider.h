#pragma once

#include "LLM/MonitoredLLMProvider.h"
#include "LLM/OpenRouterAPIClient.h"

#include <optional>

namespace velquin {

class KeychainServiceType;

struct OpenRouterModel : LLMModelType
{
    QString modelId; // "openrouter-" + the service's model id
    QString modelName; // the service's model id itself
    QString modelProvider = QStringLiteral("openrouter");
    std::optional<qint32> modelContextLength;
    std::optional<qint32> maxCompletionTokens;

    QString id() const override { return modelId; }
    QString name() const override { return modelName; }
    QString provider() const override { return modelProvider; }
    std::optional<qint32> contextLength() const override { return modelContextLength; }

    friend bool operator==(const OpenRouterModel& a, const OpenRouterModel& b)
    {
        return a.modelId == b.modelId && a.modelName == b.modelName && a.modelProvider == b.modelProvider
            && a.modelContextLength == b.modelContextLength && a.maxCompletionTokens == b.maxCompletionTokens;
    }
};

// OpenRouter behind the provider interface. Availability means the service answered a light
// request at the last check (every 60 seconds): a model list that cannot be read does not stop
// summaries, whose requests report their own errors. The reason of a failed check is logged once
// per new reason. The key is looked up for every request, off the main thread: the key given at
// construction, else the keychain item "com.velquin.openrouter_api_key" (trimmed; blank counts as
// none), else the environment variable OPENROUTER_API_KEY, else no key.
class OpenRouterProvider : public MonitoredLLMProvider
{
    Q_OBJECT
public:
    struct Configuration
    {
        QString baseURL = OpenRouterAPIClient::defaultBaseURL();
        http::Timeouts timeouts {};
        double checkIntervalSeconds = 60.0;
    };

    // `keychain` may be null (no stored key); it must outlive the provider and be safe to read from
    // a worker thread.
    OpenRouterProvider(std::optional<QString> apiKey, KeychainServiceType* keychain,
        Configuration configuration, QObject* parent = nullptr);
    OpenRouterProvider(
        std::optional<QString> apiKey, KeychainServiceType* keychain, QObject* parent = nullptr)
        : OpenRouterProvider(std::move(apiKey), keychain, Configuration {}, parent)
    {
    }

    QString name() const override { return QStringLiteral("OpenRouter"); }
    QCoro::Task<QList<LLMModelRef>> availableModels() override;
    QCoro::Task<QString> generate(QString model, QList<LLMMessage> messages, LLMOptions options) override;

    // The service's models as this provider's descriptors, in the service's order.
    QCoro::Task<QList<OpenRouterModel>> openRouterModels();

    OpenRouterAPIClient& apiClient() { return *m_apiClient; }

    // The key a request would carry now (see the class comment). Reads the secret store: call it
    // off the main thread.
    std::optional<QString> resolveAPIKey() const;
    static std::optional<QString> resolveAPIKey(
        const std::optional<QString>& given, KeychainServiceType* keychain);

private:
    std::optional<QString> m_apiKey;
    KeychainServiceType* m_keychain;
    OpenRouterAPIClient* m_apiClient;
};

} // namespace velquin
