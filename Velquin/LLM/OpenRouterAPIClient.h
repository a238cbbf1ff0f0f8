#pragma once

#include "Platform/HttpTransfer.h"
#include "LLM/LLMTypes.h"
#include "LLM/OpenRouterWire.h"

#include <QNetworkAccessManager>
#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace velquin {

// The only code that talks to OpenRouter: the model list and one chat completion at a time.
// Plain JSON, the whole answer awaited, no retries; every failure is thrown:
//  - an address that is not a URL, or not https (loopback excepted): LLMError::configurationError
//  - a transport failure or time-out: LLMError::networkError with the transport's description
//  - a body that does not decode: JSONDecodingError
//  - an HTTP status the operation does not accept: LLMError::apiError
// The key is read from the key source for every request and appears only in the Authorization
// header: never in a URL, a log line or an error text.
class OpenRouterAPIClient : public QObject
{
    Q_OBJECT
public:
    using KeySource = std::function<std::optional<QString>()>;

    static QString defaultBaseURL(); // "https://openrouter.ai/api/v1"

    OpenRouterAPIClient(
        QString baseURL, KeySource apiKey, http::Timeouts timeouts = {}, QObject* parent = nullptr);
    // Requests still running end as cancelled (LLMError::taskCancelled).
    ~OpenRouterAPIClient() override;

    QString baseURL() const { return m_baseURL; }
    http::Timeouts timeouts() const { return m_timeouts; }

    QCoro::Task<QList<OpenRouterAPIModel>> fetchModels();
    QCoro::Task<QString> chatCompletion(QString model, QList<LLMMessage> messages, LLMOptions options);

    void applyHeaders(QNetworkRequest& request) const;

private:
    // The key is read once per request; `key` receives it.
    QNetworkRequest makeRequest(const QString& path, std::optional<QString>& key) const;
    static void applyHeaders(QNetworkRequest& request, const std::optional<QString>& key);

    QString m_baseURL;
    KeySource m_apiKey;
    http::Timeouts m_timeouts;
    QNetworkAccessManager* m_session;
};

} // namespace velquin
