#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <optional>
#include <stop_token>

// The one HTTP layer every client of an outside service uses (chat completions, the model hub,
// cloud transcription, the relay). A client owns a QNetworkAccessManager, checks its address with
// isAcceptableServiceUrl(), sets its own headers (keys only in headers, never in the URL), and calls
// send() for each exchange:
//
//     auto sending = http::send(*m_session, request, "POST", body, timeouts, kMaxAnswerBytes, stop);
//     http::Outcome outcome = co_await std::move(sending);
//     if (!outcome.response) ... outcome.failure.kind / .description (safe to show and to log)
//     else ... outcome.response->status, ->body, ->header("Retry-After")
//
// and calls cancelAll() on its manager in its destructor. Streamed downloads that write as they
// read create their own reply with the same request attributes, read it as ReplyActivity wakes
// them, and hand the writing to a worker thread.
// Decoding the answers is strict: see Platform/JsonDecoding.h.
namespace velquin::http {

// Outside services are reached over https only. Plain http is accepted for a loopback address,
// which is how the tests run their local peers.
bool isAcceptableServiceUrl(const QUrl& url);
// Whether `url` names this computer ("localhost" or a loopback address).
bool isLoopbackUrl(const QUrl& url);

// `text` with every occurrence of `secret` replaced by "[redacted]". Texts that come from a peer (an
// error message, the head of an error page) go through it before they are shown, logged or stored:
// a peer that echoes the request would otherwise put the key there. An empty secret changes nothing.
QString redacted(QString text, const QString& secret);

// The title of an HTML error page (or, without one, its first heading), trimmed; none when `text`
// holds neither. A proxy's or gateway's page says what went wrong in its title; the markup around
// it is no message for a person.
std::optional<QString> htmlPageTitle(const QString& text);

// `text` cut to at most `maxBytes` bytes of UTF-8, never inside a character (a letter with its
// accents, an emoji): the cut text is always valid and readable.
QString cutToUtf8Bytes(const QString& text, qsizetype maxBytes);

struct Timeouts
{
    // Longest wait for the next byte (connect, headers, body).
    std::chrono::milliseconds request { 60'000 };
    // Longest time for the whole exchange.
    std::chrono::milliseconds resource { 300'000 };
    // Longest wait for the first byte of the answer once the whole request body has gone out; none
    // leaves only `request`. For peers that answer at once once they have the upload, so a peer
    // that took it and went silent is given up on long before a slow upload would be.
    std::optional<std::chrono::milliseconds> answerAfterSent;
};

struct Response
{
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray header(const QByteArray& name) const;
};

// The wait a 429 or 503 answer asks for in its "Retry-After" header (delta-seconds or an HTTP date,
// counted from `now`, the answer's arrival, and rounded up to whole seconds); none when the header
// is absent or unreadable. A date in the past is a wait of zero.
std::optional<std::chrono::seconds> retryAfter(const Response& response, const QDateTime& now);

// Why a transfer ended without an HTTP answer; the text is safe to show and to log (it never
// holds a request header).
struct TransportFailure
{
    enum class Kind { timedOut, cancelled, tooLarge, network };
    Kind kind = Kind::network;
    QString description;
    // The whole request body had gone out before the failure: the peer took the request and then
    // failed to answer (only for requests with a body).
    bool requestSent = false;
};

// Sends one request and waits for the whole answer. Returns the answer for every HTTP status
// (a redirect comes back as its 3xx answer: it is never followed, so request headers, the key among
// them, never travel to another host); a transport failure (refused or dropped connection, a body
// shorter than its Content-Length, a time-out, a body over `maxBodyBytes`, a stop requested through
// `stop` or cancelAll()) comes back as a TransportFailure of its kind.
struct Outcome
{
    std::optional<Response> response;
    TransportFailure failure;
};
QCoro::Task<Outcome> send(QNetworkAccessManager& manager, QNetworkRequest request, QByteArray verb,
    QByteArray body, Timeouts timeouts, qint64 maxBodyBytes, std::stop_token stop = {});

// Awaits the end of a reply. Unlike a queued signal wait, it resumes at once when the reply
// finishes, and also when the reply is destroyed before finishing, so no coroutine is left
// suspended on a reply that is gone.
class ReplyFinished
{
public:
    explicit ReplyFinished(QNetworkReply* reply)
        : m_reply(reply)
    {
    }
    bool await_ready() const noexcept { return !m_reply || m_reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() const noexcept { }

private:
    QNetworkReply* m_reply;
};

// Awaits the next sign of life of a reply: more bytes to read, its end, or its destruction.
// Resumes from the event loop, like ReplyFinished. A reader checks bytesAvailable() and
// isFinished() before awaiting it, so that nothing that already arrived is waited for.
class ReplyActivity
{
public:
    explicit ReplyActivity(QNetworkReply* reply)
        : m_reply(reply)
    {
    }
    bool await_ready() const noexcept
    {
        return !m_reply || m_reply->isFinished() || m_reply->bytesAvailable() > 0;
    }
    void await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() const noexcept { }

private:
    QNetworkReply* m_reply;
};

// Ends every transfer of `manager` that is still running, as a cancel: their awaiting coroutines
// resume now (with a "cancelled" outcome) instead of waiting on a reply that is about to vanish.
// Owners call it before the manager goes away.
void cancelAll(QNetworkAccessManager& manager);
// Whether `reply` was ended by cancelAll().
bool wasCancelled(const QNetworkReply* reply);

} // namespace velquin::http
