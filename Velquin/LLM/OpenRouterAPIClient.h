#pragma once

#include "LLM/LLMTypes.h"
#include "LLM/OpenRouterWire.h"
#include "Platform/HttpTransfer.h"

#include <QNetworkAccessManager>
#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace velquin {

// The only code that talks to OpenRouter: the model list, one chat completion at a time, and a
// light request that tells whether the service answers at all. Plain JSON, the whole answer
// awaited, no retries; every failure is thrown:
//  - an address that is not a URL, or not https (loopback excepted): LLMError::configurationError
//  - a transport failure or time-out: LLMError::networkError with the transport's description
//  - a body that does not decode: JSONDecodingError
//  - a chat refused for its rate (429): LLMError::rateLimitExceeded with the wait the service asks for
//  - any other refusal (an HTTP status the operation does not accept, or an "error" object in a 200
//    answer): LLMError::apiError with the service's message, else "HTTP " and the status
// The key is read from the key source for every request, on a worker thread (the secret store may
// block), and appears only in the Authorization header: never in a URL, a log line or an error
// text.
class OpenRouterAPIClient : public QObject
{
    Q_OBJECT
public:
    // Called on a worker thread for every request: it must not touch objects of the main thread.
    using KeySource = std::function<std::optional<QString>()>;

    static QString defaultBaseURL(); // "https://openrouter.ai/api/v1"

    // `timeouts.request` bounds the wait for each byte of the light requests (the model list and
    // the service check); a chat completion, whose first byte may take minutes for a long meeting,
    // waits up to `timeouts.resource` for it.
    OpenRouterAPIClient(
        QString baseURL, KeySource apiKey, http::Timeouts timeouts = {}, QObject* parent = nullptr);
    // Requests still running end as cancelled (LLMError::taskCancelled).
    ~OpenRouterAPIClient() override;

    QString baseURL() const { return m_baseURL; }
    http::Timeouts timeouts() const { return m_timeouts; }

    QCoro::Task<QList<OpenRouterAPIModel>> fetchModels();
    QCoro::Task<QString> chatCompletion(QString model, QList<LLMMessage> messages, LLMOptions options);
    // Succeeds when the service answers with a success or a client-error status (it is up; a key
    // it refuses is the chat's own error to tell). Throws on a transport failure, a redirect or a
    // server error. It asks for the model count, a few bytes, instead of the whole list.
    QCoro::Task<void> checkService();

    // The common headers of every request, with `key` when there is one.
    static void applyHeaders(QNetworkRequest& request, const std::optional<QString>& key);

private:
    QUrl makeUrl(const QString& path) const;
    // Reads the key off the main thread and builds the request; throws taskCancelled when the
    // client went away meanwhile.
    QCoro::Task<QNetworkRequest> makeRequest(QUrl url, std::optional<QString>& key);
    // A GET of `path` with the common headers; any HTTP answer is returned, a transport failure thrown.
    QCoro::Task<http::Response> get(QString path, qint64 maxBodyBytes);

    QString m_baseURL;
    KeySource m_apiKey;
    http::Timeouts m_timeouts;
    QNetworkAccessManager* m_session;
};

} // namespace velquin
