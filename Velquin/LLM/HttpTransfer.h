#pragma once

#include <QByteArray>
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

namespace velquin::http {

// The outside services (OpenRouter, the model hub) are reached over https only. Plain http is
// accepted for a loopback address, which is how the tests run their local peers.
bool isAcceptableServiceUrl(const QUrl& url);

struct Timeouts
{
    // Longest wait for the next byte (connect, headers, body).
    std::chrono::milliseconds request { 60'000 };
    // Longest time for the whole exchange.
    std::chrono::milliseconds resource { 300'000 };
};

struct Response
{
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray header(const QByteArray& name) const;
};

// Why a transfer ended without an HTTP answer; the text is safe to show and to log (it never
// holds a request header).
struct TransportFailure
{
    enum class Kind { timedOut, cancelled, tooLarge, network };
    Kind kind = Kind::network;
    QString description;
};

// Sends one request and waits for the whole answer. Returns the answer for every HTTP status;
// a transport failure (refused connection, dropped connection, time-out, cancel) comes back as a
// TransportFailure. Redirects are not followed, so request headers never travel to another host.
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

// Ends every transfer of `manager` that is still running, as a cancel: their awaiting coroutines
// resume now (with a "cancelled" outcome) instead of waiting on a reply that is about to vanish.
// Owners call it before the manager goes away.
void cancelAll(QNetworkAccessManager& manager);
// Whether `reply` was ended by cancelAll().
bool wasCancelled(const QNetworkReply* reply);

} // namespace velquin::http
