#include "LLM/OpenRouterAPIClient.h"

#include "Platform/JsonDecoding.h"
#include "Store/LLMError.h"

#include <QPointer>

namespace velquin {

namespace {
// Generous caps: the model list is about a megabyte today, a chat answer a few kilobytes.
constexpr qint64 kMaxModelListBytes = 64 * 1024 * 1024;
constexpr qint64 kMaxChatAnswerBytes = 16 * 1024 * 1024;

[[noreturn]] void throwTransportFailure(const http::TransportFailure& failure)
{
    if (failure.kind == http::TransportFailure::Kind::cancelled)
        throw LLMError::taskCancelled();
    throw LLMError::networkError(failure.description);
}
} // namespace

QString OpenRouterAPIClient::defaultBaseURL()
{
    return QStringLiteral("https://openrouter.ai/api/v1");
}

OpenRouterAPIClient::OpenRouterAPIClient(
    QString baseURL, KeySource apiKey, http::Timeouts timeouts, QObject* parent)
    : QObject(parent)
    , m_baseURL(std::move(baseURL))
    , m_apiKey(std::move(apiKey))
    , m_timeouts(timeouts)
    , m_session(new QNetworkAccessManager(this))
{
    // No cookies of our own and no cache: every request stands alone.
    m_session->setCookieJar(nullptr);
}

OpenRouterAPIClient::~OpenRouterAPIClient()
{
    http::cancelAll(*m_session);
}

void OpenRouterAPIClient::applyHeaders(QNetworkRequest& request) const
{
    applyHeaders(request, m_apiKey ? m_apiKey() : std::nullopt);
}

void OpenRouterAPIClient::applyHeaders(QNetworkRequest& request, const std::optional<QString>& key)
{
    if (key)
        request.setRawHeader("Authorization", "Bearer " + key->toUtf8());
    request.setRawHeader("HTTP-Referer", "Velquin/1.0");
    request.setRawHeader("X-Title", "Velquin iOS App");
}

QNetworkRequest OpenRouterAPIClient::makeRequest(const QString& path, std::optional<QString>& key) const
{
    const QUrl url(m_baseURL + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw LLMError::configurationError(QStringLiteral("Invalid base URL"));
    if (!http::isAcceptableServiceUrl(url))
        throw LLMError::configurationError(QStringLiteral("Insecure base URL: only https is accepted"));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    key = m_apiKey ? m_apiKey() : std::nullopt;
    applyHeaders(request, key);
    return request;
}

QCoro::Task<QList<OpenRouterAPIModel>> OpenRouterAPIClient::fetchModels()
{
    std::optional<QString> key;
    QNetworkRequest request = makeRequest(QStringLiteral("/models"), key);
    // Arguments are built outside the co_await expression: g++ 12 may destroy temporaries there twice.
    auto sending = http::send(*m_session, request, "GET", {}, m_timeouts, kMaxModelListBytes);
    http::Outcome outcome = co_await std::move(sending);
    if (!outcome.response)
        throwTransportFailure(outcome.failure);
    const http::Response& response = *outcome.response;
    if (response.status != 200)
        throw LLMError::apiError(QStringLiteral("HTTP ") + QString::number(response.status));
    co_return OpenRouterModelsResponse::decode(response.body).data;
}

QCoro::Task<QString> OpenRouterAPIClient::chatCompletion(
    QString model, QList<LLMMessage> messages, LLMOptions options)
{
    std::optional<QString> key;
    QNetworkRequest request = makeRequest(QStringLiteral("/chat/completions"), key);
    request.setRawHeader("Content-Type", "application/json");
    const QByteArray body = OpenRouterChatRequest::from(model, messages, options).encode();

    auto sending = http::send(*m_session, request, "POST", body, m_timeouts, kMaxChatAnswerBytes);
    http::Outcome outcome = co_await std::move(sending);
    if (!outcome.response)
        throwTransportFailure(outcome.failure);
    const http::Response& response = *outcome.response;
    if (response.status == 200) {
        const OpenRouterChatResponse answer = OpenRouterChatResponse::decode(response.body);
        if (answer.choices.isEmpty() || answer.choices.first().message.content.isEmpty())
            throw LLMError::invalidResponse();
        co_return answer.choices.first().message.content;
    }
    try {
        const OpenRouterErrorResponse error = OpenRouterErrorResponse::decode(response.body);
        // The service's message is shown to the user and stored with the recording: make sure a
        // peer that echoes the request cannot put the key there.
        QString message = error.error.message;
        if (key && !key->isEmpty())
            message.replace(*key, QStringLiteral("[redacted]"));
        throw LLMError::apiError(message);
    } catch (const JSONDecodingError&) {
        throw LLMError::apiError(QStringLiteral("HTTP ") + QString::number(response.status));
    }
}

} // namespace velquin
