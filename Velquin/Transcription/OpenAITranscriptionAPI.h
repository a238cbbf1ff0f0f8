#pragma once

#include "Platform/Error.h"
#include "Platform/HttpTransfer.h"
#include "Transcription/RemoteTranscription.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QNetworkAccessManager>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

// The transcript of one uploaded block; times are seconds from the start of the block.
struct RemoteBlockTranscript
{
    struct Segment
    {
        double start = 0;
        double end = 0;
        QString text;
        std::optional<QString> speaker;
        friend bool operator==(const Segment&, const Segment&) = default;
    };
    QString text;
    QList<Segment> segments;
    friend bool operator==(const RemoteBlockTranscript&, const RemoteBlockTranscript&) = default;
};

// A transfer that ended without an HTTP answer (no network, refused or dropped connection,
// time-out). The text is safe to show and to log.
class RemoteTransferError : public Error
{
public:
    enum class Kind { timedOut, network, tooLarge };
    RemoteTransferError(Kind kind, QString description)
        : Error(std::move(description))
        , m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// The HTTP client of the cloud transcription providers: checks that a key may use a model and
// uploads one encoded block as a multipart form, retrying what may pass (rate limits, server
// errors, dropped connections). The key travels only in the Authorization header and is never
// logged. Main thread.
class OpenAITranscriptionAPI
{
public:
    static constexpr qint64 kMaxUploadBytes = 25'000'000;

    // Waits `seconds`; a stop request ends the wait with CancellationError.
    using Sleeper = std::function<QCoro::Task<void>(double seconds, std::stop_token stop)>;

    OpenAITranscriptionAPI();
    ~OpenAITranscriptionAPI();

    static OpenAITranscriptionAPI& shared();

    // Throws RemoteTranscriptionError, RemoteTransferError or CancellationError.
    QCoro::Task<void> verifyModel(RemoteTranscriptionModel model, QString apiKey, std::stop_token stop = {});
    QCoro::Task<RemoteBlockTranscript> transcribeBlock(QByteArray audio, QString fileName,
        RemoteTranscriptionModel model, QString apiKey, std::stop_token stop = {});

    // The error for an answer of `status`; the peer's text in it never holds `apiKey`.
    static RemoteTranscriptionError mapError(
        int status, const QByteArray& body, const QString& provider, const QString& apiKey);
    // Throws RemoteTranscriptionError::invalidResponse, also for an answer with neither a text
    // nor any segment. A message of the peer in that error never holds `apiKey`.
    static RemoteBlockTranscript decodeTranscript(
        const QByteArray& body, const QString& provider, const QString& apiKey = {});
    static void appendFormField(
        QByteArray& body, const QByteArray& boundary, const QString& name, const QString& value);
    static QByteArray multipartBody(const QByteArray& boundary, const RemoteTranscriptionModel& model,
        const QString& fileName, const QByteArray& audio);
    // 2^n + a random fraction, at least the server's hint, at most 60 seconds.
    static double backoffDelay(int retry, std::optional<double> hint);
    // The longest wait a rate limit or a busy server may ask for before a retry. An upload that is
    // asked to wait longer fails at once with a text that says when to try again: a transcription
    // that sits for many minutes with no sign of progress looks like a hang.
    static constexpr double kMaxRetryWaitSeconds = 60;

    // Tests replace the waits between attempts, and the clock that dates an answer's arrival (a
    // Retry-After date counts from it).
    void setSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }
    // Tests shorten the limits of an upload.
    void setUploadTimeouts(http::Timeouts timeouts) { m_uploadTimeouts = timeouts; }

private:
    QCoro::Task<void> backoff(int retry, std::optional<double> hint, std::stop_token stop);

    std::unique_ptr<QNetworkAccessManager> m_session;
    Sleeper m_sleeper;
    std::function<QDateTime()> m_clock;
    // The idle limit (no byte either way) and the limit of one whole upload attempt.
    http::Timeouts m_uploadTimeouts { std::chrono::seconds(60), std::chrono::seconds(1800), std::nullopt };
};

// Waits on the event loop; a stop request ends the wait early with CancellationError.
QCoro::Task<void> sleepFor(double seconds, std::stop_token stop);

} // namespace velquin
