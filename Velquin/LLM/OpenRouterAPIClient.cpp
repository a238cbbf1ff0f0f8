#include "LLM/OpenRouterAPIClient.h"

#include "Platform/Async.h"
#include "Platform/JsonDecoding.h"
#include "Store/LLMError.h"

#include <QPointer>

namespace velquin {

namespace {
// Generous caps: the model list is about a megabyte today, a chat answer a few kilobytes.
constexpr qint64 kMaxModelListBytes = 64 * 1024 * 1024;
constexpr qint64 kMaxChatAnswerBytes = 16 * 1024 * 1024;
constexpr qint64 kMaxCheckBytes = 64 * 1024;
// Bytes of the service's own error message kept for the user and the log, cut between characters.
constexpr qsizetype kMaxMessageBytes = 300;

[[noreturn]] void throwTransportFailure(const http::TransportFailure& failure)
{
    if (failure.kind == http::TransportFailure::Kind::cancelled)
        throw LLMError::taskCancelled();
    throw LLMError::networkError(failure.description);
}

// The service's own message from an error body, with the key taken out: the message is shown to
// the user and stored with the recording, and a peer that echoes the request must not put the key
// there; it is cut, as a service may send megabytes of it. None when the body is not an error body.
std::optional<QString> serviceMessage(const QByteArray& body, const std::optional<QString>& key)
{
    try {
        return http::cutToUtf8Bytes(
            http::redacted(OpenRouterErrorResponse::decode(body).error.message, key.value_or(QString())),
            kMaxMessageBytes);
    } catch (const JSONDecodingError&) {
        return std::nullopt;
    }
}

[[noreturn]] void throwStatus(int status)
{
    throw LLMError::apiError(QStringLiteral("HTTP ") + QString::number(status));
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

void OpenRouterAPIClient::applyHeaders(QNetworkRequest& request, const std::optional<QString>& key)
{
    if (key)
        request.setRawHeader("Authorization", "Bearer " + key->toUtf8());
    request.setRawHeader("HTTP-Referer", "Velquin/1.0");
    // The service shows this as the calling application.
    request.setRawHeader("X-Title", "Velquin");
}

QUrl OpenRouterAPIClient::makeUrl(const QString& path) const
{
    const QUrl url(m_baseURL + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        throw LLMError::configurationError(QStringLiteral("Invalid base URL"));
    if (!http::isAcceptableServiceUrl(url))
        throw LLMError::configurationError(QStringLiteral("Insecure base URL: only https is accepted"));
    return url;
}

QCoro::Task<QNetworkRequest> OpenRouterAPIClient::makeRequest(QUrl url, std::optional<QString>& key)
{
    QPointer<OpenRouterAPIClient> self(this);
    if (m_apiKey) {
        auto reading = async::runInBackground(m_apiKey);
        key = co_await std::move(reading);
    } else {
        key.reset();
    }
    if (!self)
        throw LLMError::taskCancelled();
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    applyHeaders(request, key);
    co_return request;
}

QCoro::Task<http::Response> OpenRouterAPIClient::get(QString path, qint64 maxBodyBytes)
{
    const QUrl url = makeUrl(path);
    std::optional<QString> key;
    auto building = makeRequest(url, key);
    const QNetworkRequest request = co_await std::move(building);
    // Arguments are built outside the co_await expression: g++ 12 may destroy temporaries there twice.
    auto sending = http::send(*m_session, request, "GET", {}, m_timeouts, maxBodyBytes);
    http::Outcome outcome = co_await std::move(sending);
    if (!outcome.response)
        throwTransportFailure(outcome.failure);
    co_return std::move(*outcome.response);
}

QCoro::Task<QList<OpenRouterAPIModel>> OpenRouterAPIClient::fetchModels()
{
    auto getting = get(QStringLiteral("/models"), kMaxModelListBytes);
    const http::Response response = co_await std::move(getting);
    if (response.status != 200)
        throwStatus(response.status);
    co_return OpenRouterModelsResponse::decode(response.body).data;
}

QCoro::Task<void> OpenRouterAPIClient::checkService()
{
    auto getting = get(QStringLiteral("/models/count"), kMaxCheckBytes);
    const http::Response response = co_await std::move(getting);
    const int status = response.status;
    if (status < 200 || (status >= 300 && status < 400) || status >= 500)
        throwStatus(status);
}

QCoro::Task<QString> OpenRouterAPIClient::chatCompletion(
    QString model, QList<LLMMessage> messages, LLMOptions options)
{
    const QUrl url = makeUrl(QStringLiteral("/chat/completions"));
    std::optional<QString> key;
    auto building = makeRequest(url, key);
    QNetworkRequest request = co_await std::move(building);
    request.setRawHeader("Content-Type", "application/json");
    const QByteArray body = OpenRouterChatRequest::from(model, messages, options).encode();

    // A summary of a long meeting may take minutes before its first byte: only the overall limit
    // applies.
    const http::Timeouts timeouts { m_timeouts.resource, m_timeouts.resource, std::nullopt };
    auto sending = http::send(*m_session, request, "POST", body, timeouts, kMaxChatAnswerBytes, options.stop);
    http::Outcome outcome = co_await std::move(sending);
    if (!outcome.response)
        throwTransportFailure(outcome.failure);
    const http::Response& response = *outcome.response;
    if (response.status == 200) {
        // The service also reports some failures (an upstream provider's error, say) as a 200
        // whose body holds an "error" object instead of choices.
        if (std::optional<QString> message = serviceMessage(response.body, key))
            throw LLMError::apiError(*message);
        // A body that is not a chat answer (cut off, a null content) is the provider's fault.
        OpenRouterChatResponse answer;
        try {
            answer = OpenRouterChatResponse::decode(response.body);
        } catch (const JSONDecodingError&) {
            throw LLMError::invalidResponse();
        }
        // A reply of only white space is no summary.
        if (answer.choices.isEmpty() || answer.choices.first().message.content.trimmed().isEmpty())
            throw LLMError::invalidResponse();
        co_return answer.choices.first().message.content;
    }
    if (response.status == 429) {
        const auto wait = http::retryAfter(response, QDateTime::currentDateTimeUtc());
        throw LLMError::rateLimitExceeded(wait ? std::optional<qint64>(wait->count()) : std::nullopt);
    }
    if (std::optional<QString> message = serviceMessage(response.body, key))
        throw LLMError::apiError(*message);
    throwStatus(response.status);
}

} // namespace velquin
