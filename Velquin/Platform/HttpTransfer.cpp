#include "Platform/HttpTransfer.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTimer>

#include <QCoroNetworkReply>
#include <QCoroSignal>

#include <memory>

namespace velquin::http {

bool isAcceptableServiceUrl(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && isLoopbackUrl(url);
}

bool isLoopbackUrl(const QUrl& url)
{
    const QString host = url.host();
    if (host.isEmpty())
        return false;
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QString redacted(QString text, const QString& secret)
{
    if (!secret.isEmpty())
        text.replace(secret, QStringLiteral("[redacted]"));
    return text;
}

std::optional<QString> htmlPageTitle(const QString& text)
{
    if (!text.contains(QLatin1Char('<')))
        return std::nullopt;
    static const QRegularExpression title(
        QStringLiteral("<title[^>]*>([^<]+)</title>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression heading(
        QStringLiteral("<h1[^>]*>([^<]+)</h1>"), QRegularExpression::CaseInsensitiveOption);
    for (const QRegularExpression* pattern : { &title, &heading }) {
        const QString found = pattern->match(text).captured(1).trimmed();
        if (!found.isEmpty())
            return found;
    }
    return std::nullopt;
}

QString cutToUtf8Bytes(const QString& text, qsizetype maxBytes)
{
    if (text.toUtf8().size() <= maxBytes)
        return text;
    // Grapheme boundaries: a base letter is never parted from its combining marks, nor one half
    // of a surrogate pair from the other.
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    qsizetype kept = 0;
    qsizetype bytes = 0;
    for (qsizetype at = boundaries.toNextBoundary(); at > 0; at = boundaries.toNextBoundary()) {
        bytes += QStringView(text).mid(kept, at - kept).toUtf8().size();
        if (bytes > maxBytes)
            break;
        kept = at;
    }
    return text.left(kept);
}

namespace {
constexpr const char* kCancelledProperty = "velquin.cancelled";
}

namespace {

// Resumes `awaiting` once, from the event loop, on the reply's end (or, with `onData`, on more
// bytes to read), and at once when the reply is destroyed first.
void resumeOnReply(QNetworkReply* reply, std::coroutine_handle<> awaiting, bool onData)
{
    struct Once
    {
        std::coroutine_handle<> awaiting;
        QMetaObject::Connection finished;
        QMetaObject::Connection readyRead;
        QMetaObject::Connection destroyed;
        bool scheduled = false;
        bool resumed = false;
        void resume()
        {
            if (resumed)
                return;
            resumed = true;
            QObject::disconnect(finished);
            QObject::disconnect(readyRead);
            QObject::disconnect(destroyed);
            awaiting.resume();
        }
    };
    auto once = std::make_shared<Once>();
    once->awaiting = awaiting;
    // The coroutine resumes from the event loop, never inside the code that made the reply finish
    // (an abort() in a readyRead handler, say). The application object is the context because it
    // outlives the reply.
    auto schedule = [once] {
        if (once->scheduled)
            return;
        once->scheduled = true;
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [once] { once->resume(); }, Qt::QueuedConnection);
        else
            once->resume();
    };
    once->finished = QObject::connect(reply, &QNetworkReply::finished, schedule);
    if (onData)
        once->readyRead = QObject::connect(reply, &QNetworkReply::readyRead, schedule);
    // A reply destroyed first (its manager went away) resumes the coroutine at once: nothing else
    // would.
    once->destroyed = QObject::connect(reply, &QObject::destroyed, [once] { once->resume(); });
}

} // namespace

void ReplyFinished::await_suspend(std::coroutine_handle<> awaiting)
{
    resumeOnReply(m_reply, awaiting, false);
}

void ReplyActivity::await_suspend(std::coroutine_handle<> awaiting)
{
    resumeOnReply(m_reply, awaiting, true);
}

void cancelAll(QNetworkAccessManager& manager)
{
    const QList<QNetworkReply*> replies = manager.findChildren<QNetworkReply*>(Qt::FindDirectChildrenOnly);
    for (QNetworkReply* reply : replies) {
        if (reply->isRunning()) {
            reply->setProperty(kCancelledProperty, true);
            reply->abort();
        }
    }
}

bool wasCancelled(const QNetworkReply* reply)
{
    return reply && reply->property(kCancelledProperty).toBool();
}

QByteArray Response::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

std::optional<std::chrono::seconds> retryAfter(const Response& response, const QDateTime& now)
{
    const QByteArray value = response.header("Retry-After").trimmed();
    if (value.isEmpty())
        return std::nullopt;
    bool isNumber = false;
    const qint64 seconds = value.toLongLong(&isNumber);
    if (isNumber)
        return seconds < 0 ? std::nullopt : std::optional(std::chrono::seconds(seconds));
    // An HTTP date is always in GMT ("Wed, 21 Oct 2015 07:28:00 GMT"); Qt's RFC 2822 reader wants
    // the zone as an offset.
    QString date = QString::fromLatin1(value);
    if (date.endsWith(QLatin1String(" GMT")))
        date = date.chopped(4) + QLatin1String(" +0000");
    const QDateTime at = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!at.isValid())
        return std::nullopt;
    // Rounded up: a retry a fraction of a second early is refused again.
    const qint64 milliseconds = now.msecsTo(at);
    return std::chrono::seconds(milliseconds <= 0 ? 0 : (milliseconds + 999) / 1000);
}

QCoro::Task<Outcome> send(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray verb,
    QByteArray body, Timeouts timeouts, qint64 maxBodyBytes, std::stop_token stop)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(timeouts.request.count()));

    QPointer<QNetworkReply> reply = manager.sendCustomRequest(request, verb, body);

    // Qt reports its own transfer time-out as OperationCanceledError, the same code as an abort():
    // remember why we aborted so the two can be told apart.
    auto reason = std::make_shared<std::optional<TransportFailure::Kind>>();
    auto abortFor = [reply, reason](TransportFailure::Kind kind) {
        if (reply && reply->isRunning() && !*reason) {
            *reason = kind;
            reply->abort();
        }
    };

    QTimer resourceTimer;
    resourceTimer.setSingleShot(true);
    QObject::connect(
        &resourceTimer, &QTimer::timeout, reply, [abortFor] { abortFor(TransportFailure::Kind::timedOut); });
    resourceTimer.start(timeouts.resource);

    QTimer answerTimer;
    answerTimer.setSingleShot(true);
    QObject::connect(
        &answerTimer, &QTimer::timeout, reply, [abortFor] { abortFor(TransportFailure::Kind::timedOut); });
    // The first sign of an answer ends that wait.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &answerTimer, &QTimer::stop);

    auto requestSent = std::make_shared<bool>(false);
    if (!body.isEmpty())
        QObject::connect(reply, &QNetworkReply::uploadProgress, &answerTimer,
            [requestSent, &answerTimer, limit = timeouts.answerAfterSent](qint64 sent, qint64 total) {
                if (total > 0 && sent >= total && !*requestSent) {
                    *requestSent = true;
                    if (limit)
                        answerTimer.start(*limit);
                }
            });

    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, maxBodyBytes, abortFor] {
        if (reply->bytesAvailable() > maxBodyBytes)
            abortFor(TransportFailure::Kind::tooLarge);
    });

    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (stop.stop_possible()) {
        onStop.emplace(stop, std::function<void()>([reply, abortFor] {
            QMetaObject::invokeMethod(
                reply, [abortFor] { abortFor(TransportFailure::Kind::cancelled); }, Qt::QueuedConnection);
        }));
    }

    co_await ReplyFinished(reply.data());
    resourceTimer.stop();
    answerTimer.stop();
    onStop.reset();

    Outcome outcome;
    if (!reply) {
        outcome.failure = { TransportFailure::Kind::cancelled, QStringLiteral("The request was cancelled.") };
        co_return outcome;
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
        reply.data(), [](QNetworkReply* r) { r->deleteLater(); });

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    // Qt turns 4xx and 5xx answers into content, protocol and server errors (codes from 200 up);
    // those still carry their status and body. Connection and proxy errors (below 200) are
    // transport failures with no usable answer, even when headers arrived before the drop.
    const int code = int(error);
    const bool httpStatusError = code >= 200;
    if (wasCancelled(reply))
        *reason = TransportFailure::Kind::cancelled;
    if (*reason || !statusAttribute.isValid() || (error != QNetworkReply::NoError && !httpStatusError)) {
        if (*reason == TransportFailure::Kind::cancelled)
            outcome.failure
                = { TransportFailure::Kind::cancelled, QStringLiteral("The request was cancelled.") };
        else if (*reason == TransportFailure::Kind::tooLarge)
            outcome.failure = { TransportFailure::Kind::tooLarge,
                QStringLiteral("The answer was larger than expected.") };
        else if (*reason == TransportFailure::Kind::timedOut || error == QNetworkReply::OperationCanceledError
            || error == QNetworkReply::TimeoutError)
            outcome.failure = { TransportFailure::Kind::timedOut, QStringLiteral("The request timed out.") };
        else
            outcome.failure = { TransportFailure::Kind::network, reply->errorString() };
        outcome.failure.requestSent = *requestSent;
        co_return outcome;
    }

    Response response;
    response.status = statusAttribute.toInt();
    response.body = reply->readAll();
    response.headers = reply->rawHeaderPairs();
    // A body cut short (the peer closed before Content-Length bytes) is a transport failure.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != response.body.size() && verb != "HEAD") {
        outcome.failure = { TransportFailure::Kind::network,
            QStringLiteral("The connection was closed before the whole answer arrived.") };
        outcome.failure.requestSent = *requestSent;
        co_return outcome;
    }
    outcome.response = std::move(response);
    co_return outcome;
}

} // namespace velquin::http
