#include "Transcription/OpenAITranscriptionAPI.h"

#include "Platform/HttpTransfer.h"
#include "Platform/JsonDecoding.h"
#include "Platform/Log.h"
#include "Transcription/TranscriptionError.h"

#include <QCoroTimer>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTimer>
#include <QUuid>

#include <cmath>

namespace velquin {

namespace {

constexpr qint64 kMaxAnswerBytes = 32 * 1024 * 1024;
const QByteArray kCrlf = QByteArrayLiteral("\r\n");

QUrl endpoint(const RemoteTranscriptionModel& model, const QString& path)
{
    QUrl url = model.provider->baseURL;
    QString base = url.path();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    url.setPath(base + path);
    return url;
}

QNetworkRequest authorisedRequest(const QUrl& url, const QString& apiKey)
{
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + apiKey.toUtf8());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

// A member of an error body that must be text; providers also send numeric codes, which are read
// as their decimal text rather than losing the whole body's message.
void readErrorMember(QJsonObject& object, const char* name, const QString& path)
{
    const QString key = QString::fromLatin1(name);
    const QJsonValue value = object.value(key);
    if (value.isDouble() && key == QLatin1String("code")) {
        object.insert(key, QString::number(value.toDouble(), 'g', 17));
        return;
    }
    json::optionalString(object, key, path);
}

// The error body of an answer: inside an "error" envelope, else at the top level.
std::optional<QJsonObject> errorBody(const QByteArray& body)
{
    try {
        QJsonObject top = json::parseObject(body);
        try {
            QJsonObject inner = json::requiredObject(top, QStringLiteral("error"), QString());
            for (const char* key : { "message", "type", "code", "detail" })
                readErrorMember(inner, key, QStringLiteral("error"));
            return inner;
        } catch (const JSONDecodingError&) {
        }
        for (const char* key : { "message", "type", "code", "detail" })
            readErrorMember(top, key, QString());
        return top;
    } catch (const JSONDecodingError&) {
        return std::nullopt;
    }
}

constexpr qsizetype kMaxRawMessageBytes = 300;

// The message of an error body that is no error body: the title of an HTML page, else the body's
// text. The key is taken out of the whole text before anything is cut, so no part of it survives
// a cut through the middle of it; the cut falls between characters.
QString rawMessage(const QByteArray& body, const QString& apiKey)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = http::redacted(decoder.decode(body), apiKey);
    if (decoder.hasError())
        return QStringLiteral("no details");
    return http::cutToUtf8Bytes(http::htmlPageTitle(text).value_or(text), kMaxRawMessageBytes);
}

// The message of an error answer: its error body's "message", else its "detail", else the raw text.
// A message is cut like a raw body: it is stored with the recording and logged, and a peer may send
// megabytes of it.
QString answerMessage(const std::optional<QJsonObject>& error, const QByteArray& body, const QString& apiKey)
{
    std::optional<QString> message;
    if (error) {
        message = json::optionalString(*error, QStringLiteral("message"), QString());
        if (!message)
            message = json::optionalString(*error, QStringLiteral("detail"), QString());
    }
    return message ? http::cutToUtf8Bytes(http::redacted(*message, apiKey), kMaxRawMessageBytes)
                   : rawMessage(body, apiKey);
}

// " (it asks to wait about 5 minutes; try again after 14:32)", in the user's local time.
QString waitAdvice(qint64 seconds, const QDateTime& from)
{
    const qint64 minutes = (seconds + 59) / 60;
    const QString span = minutes < 120 ? QStringLiteral("%1 minutes").arg(minutes)
                                       : QStringLiteral("%1 hours").arg((minutes + 59) / 60);
    const QDateTime until = from.addSecs(seconds).toLocalTime();
    const QString when = until.date() == from.toLocalTime().date()
        ? until.toString(QStringLiteral("HH:mm"))
        : until.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return QStringLiteral(" (it asks to wait about %1; try again after %2)").arg(span, when);
}

[[noreturn]] void throwTransfer(const http::TransportFailure& failure)
{
    switch (failure.kind) {
    case http::TransportFailure::Kind::cancelled:
        throw CancellationError();
    case http::TransportFailure::Kind::timedOut:
        throw RemoteTransferError(RemoteTransferError::Kind::timedOut, failure.description);
    case http::TransportFailure::Kind::tooLarge:
        throw RemoteTransferError(RemoteTransferError::Kind::tooLarge, failure.description);
    case http::TransportFailure::Kind::network:
        break;
    }
    throw RemoteTransferError(RemoteTransferError::Kind::network, failure.description);
}

} // namespace

QCoro::Task<void> sleepFor(double seconds, std::stop_token stop)
{
    if (stop.stop_requested())
        throw CancellationError();
    struct Wait
    {
        QTimer timer;
        std::coroutine_handle<> waiter;
        bool fired = false;
        void fire()
        {
            if (fired)
                return;
            fired = true;
            timer.stop();
            if (waiter)
                waiter.resume();
        }
    } wait;
    struct Fired
    {
        Wait& wait;
        bool await_ready() const noexcept { return wait.fired; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { wait.waiter = handle; }
        void await_resume() const noexcept { }
    };
    wait.timer.setSingleShot(true);
    QObject::connect(&wait.timer, &QTimer::timeout, [&wait] { wait.fire(); });
    {
        // A stop request from any thread ends the wait at once.
        std::stop_callback wake(stop, [&wait] {
            QMetaObject::invokeMethod(
                &wait.timer, [&wait] { wait.fire(); }, Qt::QueuedConnection);
        });
        wait.timer.start(std::chrono::milliseconds(qint64(std::llround(std::max(seconds, 0.0) * 1000.0))));
        co_await Fired { wait };
    }
    if (stop.stop_requested())
        throw CancellationError();
}

OpenAITranscriptionAPI::OpenAITranscriptionAPI()
    : m_session(std::make_unique<QNetworkAccessManager>())
    , m_sleeper(sleepFor)
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    // Nothing is cached or kept between requests.
    m_session->setCookieJar(nullptr);
    m_session->setCache(nullptr);
}

OpenAITranscriptionAPI::~OpenAITranscriptionAPI()
{
    http::cancelAll(*m_session);
}

OpenAITranscriptionAPI& OpenAITranscriptionAPI::shared()
{
    // Its network session must go while the application object still exists, not among the
    // static destructors after it.
    static OpenAITranscriptionAPI* api = [] {
        auto* created = new OpenAITranscriptionAPI;
        qAddPostRoutine([] { delete api; });
        return created;
    }();
    return *api;
}

QCoro::Task<void> OpenAITranscriptionAPI::verifyModel(
    RemoteTranscriptionModel model, QString apiKey, std::stop_token stop)
{
    const QUrl url = endpoint(model, QStringLiteral("models/") + model.modelID);
    if (!http::isAcceptableServiceUrl(url))
        throw RemoteTransferError(RemoteTransferError::Kind::network,
            QStringLiteral("The provider's address is not a secure address."));
    auto sending = http::send(*m_session, authorisedRequest(url, apiKey), "GET", {},
        http::Timeouts { std::chrono::seconds(30), std::chrono::seconds(1800), std::nullopt },
        kMaxAnswerBytes, stop);
    const http::Outcome outcome = co_await std::move(sending);
    if (!outcome.response)
        throwTransfer(outcome.failure);
    const int status = outcome.response->status;
    if (status == 200)
        co_return;
    if (status == 404)
        throw RemoteTranscriptionError::modelUnavailable(model.provider->displayName, model.modelID);
    throw mapError(status, outcome.response->body, model.provider->displayName, apiKey);
}

QCoro::Task<RemoteBlockTranscript> OpenAITranscriptionAPI::transcribeBlock(
    QByteArray audio, QString fileName, RemoteTranscriptionModel model, QString apiKey, std::stop_token stop)
{
    if (audio.size() > kMaxUploadBytes)
        throw RemoteTranscriptionError::uploadTooLarge(audio.size());
    const QString provider = model.provider->displayName;
    const QUrl url = endpoint(model, QStringLiteral("audio/transcriptions"));
    if (!http::isAcceptableServiceUrl(url))
        throw RemoteTransferError(RemoteTransferError::Kind::network,
            QStringLiteral("The provider's address is not a secure address."));
    const QByteArray boundary = "velquin-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper();
    // Built once and sent again on every attempt.
    const QByteArray body = multipartBody(boundary, model, fileName, audio);
    audio.clear();
    QNetworkRequest request = authorisedRequest(url, apiKey);
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);

    for (int attempt = 0;; ++attempt) {
        auto sending = http::send(*m_session, request, "POST", body, m_uploadTimeouts, kMaxAnswerBytes, stop);
        const http::Outcome outcome = co_await std::move(sending);
        const QDateTime arrival = m_clock();
        if (!outcome.response) {
            const auto kind = outcome.failure.kind;
            // A provider that took the whole upload and then sent nothing for the idle limit is
            // stuck, or busy past any wait a person would make: sending it all again would keep
            // them waiting minutes more for the same silence, and the provider may bill each copy.
            if (kind == http::TransportFailure::Kind::timedOut && outcome.failure.requestSent)
                throw RemoteTransferError(RemoteTransferError::Kind::timedOut,
                    QStringLiteral("%1 took the upload but sent no answer within %2 seconds.")
                        .arg(provider)
                        .arg(std::chrono::duration<double>(m_uploadTimeouts.request).count()));
            const bool passing = kind == http::TransportFailure::Kind::timedOut
                || kind == http::TransportFailure::Kind::network;
            if (passing && attempt < 3) {
                qCInfo(logCategory("Cloud")).noquote()
                    << QStringLiteral("[Cloud] %1 upload attempt %2 failed (%3), retrying")
                           .arg(provider)
                           .arg(attempt + 1)
                           .arg(outcome.failure.description);
                auto waiting = backoff(attempt + 1, std::nullopt, stop);
                co_await std::move(waiting);
                continue;
            }
            throwTransfer(outcome.failure);
        }
        const http::Response& response = *outcome.response;
        if (response.status == 200)
            co_return decodeTranscript(response.body, provider, apiKey);
        const RemoteTranscriptionError error = mapError(response.status, response.body, provider, apiKey);
        const auto c = error.errorCase();
        if (c == RemoteTranscriptionError::Case::unauthorized
            || c == RemoteTranscriptionError::Case::modelUnavailable
            || c == RemoteTranscriptionError::Case::quotaExhausted)
            throw error;
        if (response.status == 429 || response.status >= 500) {
            std::optional<double> hint;
            if (const auto wait = http::retryAfter(response, arrival))
                hint = double(wait->count());
            // A longer wait is not sat out with no sign of progress: the upload fails now and says
            // when to try again.
            if (hint && *hint > kMaxRetryWaitSeconds)
                throw RemoteTranscriptionError::rejected(provider, response.status,
                    answerMessage(errorBody(response.body), response.body, apiKey)
                        + waitAdvice(qint64(*hint), arrival));
            if (attempt <= 2) {
                qCInfo(logCategory("Cloud")).noquote()
                    << QStringLiteral("[Cloud] %1 answered HTTP %2, retrying")
                           .arg(provider)
                           .arg(response.status);
                auto waiting = backoff(attempt + 1, hint, stop);
                co_await std::move(waiting);
                continue;
            }
        }
        throw error;
    }
}

RemoteTranscriptionError OpenAITranscriptionAPI::mapError(
    int status, const QByteArray& body, const QString& provider, const QString& apiKey)
{
    const std::optional<QJsonObject> error = errorBody(body);
    std::optional<QString> type;
    std::optional<QString> code;
    if (error) {
        type = json::optionalString(*error, QStringLiteral("type"), QString());
        code = json::optionalString(*error, QStringLiteral("code"), QString());
    }
    const QString text = answerMessage(error, body, apiKey);
    if (status == 401 || status == 403)
        return RemoteTranscriptionError::unauthorized(provider, text);
    if (status == 429 && error
        && (type == QLatin1String("insufficient_quota") || code == QLatin1String("insufficient_quota")
            || code == QLatin1String("credit_balance_exhausted")))
        return RemoteTranscriptionError::quotaExhausted(provider, text);
    return RemoteTranscriptionError::rejected(provider, status, text);
}

RemoteBlockTranscript OpenAITranscriptionAPI::decodeTranscript(
    const QByteArray& body, const QString& provider, const QString& apiKey)
{
    try {
        const QJsonObject top = json::parseObject(body);
        RemoteBlockTranscript transcript;
        const std::optional<QString> text = json::optionalString(top, QStringLiteral("text"), QString());
        if (top.contains(QStringLiteral("segments")) && !top.value(QStringLiteral("segments")).isNull()) {
            const QJsonArray segments = json::requiredArray(top, QStringLiteral("segments"), QString());
            for (qsizetype i = 0; i < segments.size(); ++i) {
                const QString path = QStringLiteral("segments[%1]").arg(i);
                const QJsonObject object = json::elementObject(segments.at(i), path);
                RemoteBlockTranscript::Segment segment;
                segment.start = json::requiredNumber(object, QStringLiteral("start"), path);
                segment.end = json::requiredNumber(object, QStringLiteral("end"), path);
                segment.text = json::requiredString(object, QStringLiteral("text"), path);
                const std::optional<QString> speaker
                    = json::optionalString(object, QStringLiteral("speaker"), path);
                const std::optional<QString> speakerId
                    = json::optionalString(object, QStringLiteral("speaker_id"), path);
                segment.speaker = speaker ? speaker : speakerId;
                transcript.segments.append(segment);
            }
        }
        // An answer with neither a text nor a single segment carries no transcript at all (an
        // error envelope sent with status 200, a text of null): taken as an empty transcript it
        // would replace a good one.
        if (!text && transcript.segments.isEmpty()) {
            QString detail = QStringLiteral("the answer holds no transcript");
            if (const std::optional<QJsonObject> error = errorBody(body)) {
                std::optional<QString> message
                    = json::optionalString(*error, QStringLiteral("message"), QString());
                if (!message)
                    message = json::optionalString(*error, QStringLiteral("detail"), QString());
                if (message && !message->trimmed().isEmpty())
                    detail += QStringLiteral(" (")
                        + http::cutToUtf8Bytes(http::redacted(*message, apiKey), kMaxRawMessageBytes)
                        + QLatin1Char(')');
            }
            throw RemoteTranscriptionError::invalidResponse(provider, detail);
        }
        if (text) {
            transcript.text = *text;
        } else {
            QStringList parts;
            for (const auto& segment : transcript.segments)
                parts << segment.text;
            transcript.text = parts.join(QLatin1Char(' '));
        }
        return transcript;
    } catch (const JSONDecodingError& error) {
        throw RemoteTranscriptionError::invalidResponse(provider, error.errorDescription());
    }
}

void OpenAITranscriptionAPI::appendFormField(
    QByteArray& body, const QByteArray& boundary, const QString& name, const QString& value)
{
    body += "--" + boundary + kCrlf;
    body += "Content-Disposition: form-data; name=\"" + name.toUtf8() + "\"" + kCrlf;
    body += kCrlf;
    body += value.toUtf8() + kCrlf;
}

QByteArray OpenAITranscriptionAPI::multipartBody(const QByteArray& boundary,
    const RemoteTranscriptionModel& model, const QString& fileName, const QByteArray& audio)
{
    QByteArray body;
    body.reserve(audio.size() + 1024);
    appendFormField(body, boundary, QStringLiteral("model"), model.modelID);
    for (const auto& field : model.formFields)
        appendFormField(body, boundary, field.first, field.second);
    body += "--" + boundary + kCrlf;
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName.toUtf8() + "\"" + kCrlf;
    body += "Content-Type: audio/mp4" + kCrlf;
    body += kCrlf;
    body += audio;
    body += kCrlf;
    body += "--" + boundary + "--" + kCrlf;
    return body;
}

double OpenAITranscriptionAPI::backoffDelay(int retry, std::optional<double> hint)
{
    double delay = std::pow(2.0, retry) + QRandomGenerator::global()->generateDouble();
    if (hint)
        delay = std::max(delay, *hint);
    return std::min(delay, 60.0);
}

QCoro::Task<void> OpenAITranscriptionAPI::backoff(int retry, std::optional<double> hint, std::stop_token stop)
{
    auto waiting = m_sleeper(backoffDelay(retry, hint), stop);
    co_await std::move(waiting);
}

} // namespace velquin
