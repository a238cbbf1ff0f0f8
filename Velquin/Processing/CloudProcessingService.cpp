#include "Processing/CloudProcessingService.h"

#include "Audio/OpusEncoder.h"
#include "Platform/Defaults.h"
#include "Platform/HttpTransfer.h"
#include "Platform/InstallationID.h"
#include "Platform/JsonDecoding.h"
#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Transcription/OpenAITranscriptionAPI.h"
#include "Transcription/RemoteTranscriptionEngine.h"
#include "Transcription/TranscriptionError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrlQuery>
#include <QUuid>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace velquin {

namespace {

const QLoggingCategory& cloudLog()
{
    return logCategory("Cloud");
}

constexpr int kOpusBitrate = 64000;
constexpr qint64 kMaxCreateAnswerBytes = 1 << 20;
constexpr qint64 kMaxStatusAnswerBytes = 64 << 20;
// Bytes of a relay's error text kept for the row, cut between characters.
constexpr qsizetype kReasonBytes = 200;

// A relay's error text as the row keeps it: at most kReasonBytes, cut between characters.
QString cutReason(const QString& text)
{
    const QString cut = http::cutToUtf8Bytes(text, kReasonBytes);
    return cut.size() == text.size() ? cut : cut + QStringLiteral("…");
}

QString uuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The job's own folder for its upload copy in the private temporary folder, removed with what it
// holds when the job ends, whichever way it ends. It is named and locked like the transcription
// upload folders, so the sweep at start (RemoteTranscriptionEngine::removeAbandonedUploadFolders)
// removes the meeting audio a killed job left behind and never touches a live job's folder.
class RelayUploadFolder
{
public:
    RelayUploadFolder()
    {
        const QString base = paths::privateTemporaryDirectory();
        if (base.isEmpty())
            return;
        const QString path = base + QLatin1Char('/') + RemoteTranscriptionEngine::uploadFolderPrefix()
            + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0)
            return;
        m_lock = ::open(QFile::encodeName(path + QStringLiteral("/.lock")).constData(),
            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_lock < 0 || ::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
            QDir(path).removeRecursively();
            return;
        }
        m_path = path;
    }
    ~RelayUploadFolder()
    {
        if (!m_path.isEmpty())
            QDir(m_path).removeRecursively();
        if (m_lock >= 0)
            ::close(m_lock);
    }
    RelayUploadFolder(const RelayUploadFolder&) = delete;
    RelayUploadFolder& operator=(const RelayUploadFolder&) = delete;

    // Empty when the folder could not be made.
    QString path() const { return m_path; }

private:
    QString m_path;
    int m_lock = -1;
};

[[noreturn]] void throwTransportFailure(const http::TransportFailure& failure)
{
    if (failure.kind == http::TransportFailure::Kind::cancelled)
        throw CancellationError();
    throw CloudTransferError(failure.description);
}

// The JSON object of a 200 answer whose "ok" is true and whose `key` is a string; any other
// answer is thrown as the relay error it is.
QJsonObject okAnswer(const http::Outcome& outcome, const QString& key)
{
    if (!outcome.response)
        throwTransportFailure(outcome.failure);
    const http::Response& response = *outcome.response;
    if (response.status == 404 && key == QLatin1String("status"))
        throw CloudError::relayReturned(
            QStringLiteral("Job vanished from the relay (timed out or cancelled)."));
    if (response.status != 200)
        throw CloudError::http(response.status, CloudProcessingService::errorReason(response.body));
    const QJsonDocument document = QJsonDocument::fromJson(json::withSoundEscapes(response.body));
    if (!document.isObject())
        throw CloudError::decode();
    const QJsonObject object = document.object();
    const QJsonValue ok = object.value(QStringLiteral("ok"));
    if (!ok.isBool() || !ok.toBool() || !object.value(key).isString())
        throw CloudError::decode();
    return object;
}

} // namespace

QString jobKindText(CloudProcessingServiceType::JobKind kind)
{
    switch (kind) {
    case CloudProcessingServiceType::JobKind::transcribeAndSummarize:
        return QStringLiteral("transcribe+summarize");
    case CloudProcessingServiceType::JobKind::transcribe:
        return QStringLiteral("transcribe");
    case CloudProcessingServiceType::JobKind::summarize:
        return QStringLiteral("summarize");
    }
    return {};
}

CloudPreferences::CloudPreferences(Defaults& defaults, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_available(CloudProcessingService::configuredBaseURL(defaults).has_value())
    , m_useCloud(defaults.boolOr(QStringLiteral("velquin.cloud.useCloud"), false))
{
}

void CloudPreferences::setUseCloud(bool on)
{
    if (!m_available) {
        // Nothing would reach a cloud: the switch stays off, and what is stored stays as it is.
        emit useCloudChanged(false);
        return;
    }
    m_useCloud = on;
    emit useCloudChanged(on);
    m_defaults.setBool(QStringLiteral("velquin.cloud.useCloud"), on);
}

std::optional<QUrl> CloudProcessingService::configuredBaseURL(Defaults& defaults)
{
    const auto text = defaults.stringValue(kRelayURLKey);
    if (!text)
        return std::nullopt;
    const QUrl url(text->trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !http::isAcceptableServiceUrl(url) || !url.query().isEmpty()
        || !url.userInfo().isEmpty()) {
        qCWarning(cloudLog()) << "[Cloud] ignoring relay address that is not an https address";
        return std::nullopt;
    }
    return url;
}

CloudProcessingService::CloudProcessingService(Settings settings, Defaults& defaults, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_defaults(defaults)
    , m_session(std::make_unique<QNetworkAccessManager>())
{
    if (!m_settings.baseURL.isValid() || !http::isAcceptableServiceUrl(m_settings.baseURL))
        throw CloudError::decode();
    if (!m_settings.now)
        m_settings.now = [] { return std::chrono::steady_clock::now(); };
    if (!m_settings.sleep)
        m_settings.sleep = sleepFor;
    m_session->setCookieJar(nullptr);
    m_session->setCache(nullptr);
}

CloudProcessingService::~CloudProcessingService()
{
    http::cancelAll(*m_session);
}

QString CloudProcessingService::installationID(Defaults& defaults)
{
    // One rule for every user of the id (the update check too), made under a lock.
    return velquin::installationID(defaults);
}

QUrl CloudProcessingService::endpoint(const QString& path) const
{
    QUrl url = m_settings.baseURL;
    QString base = url.path();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    url.setPath(base + path);
    return url;
}

std::optional<QByteArray> CloudProcessingService::metaJSON(
    const std::optional<QString>& title, const std::optional<double>& duration)
{
    QJsonObject meta;
    if (title)
        meta.insert(QStringLiteral("app_name"), *title);
    if (duration) {
        if (!std::isfinite(*duration))
            return std::nullopt;
        meta.insert(QStringLiteral("duration"), *duration);
    }
    return QJsonDocument(meta).toJson(QJsonDocument::Compact);
}

void CloudProcessingService::appendFormField(
    const QString& name, const QString& value, QByteArray& body, const QByteArray& boundary)
{
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name.toUtf8() + "\"\r\n\r\n";
    body += value.toUtf8();
    body += "\r\n";
}

QString CloudProcessingService::errorReason(const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(json::withSoundEscapes(body));
    if (document.isObject()) {
        const QJsonValue reason = document.object().value(QStringLiteral("reason"));
        if (reason.isString())
            return cutReason(reason.toString());
    }
    QString text;
    {
        QStringDecoder decoder(QStringDecoder::Utf8);
        text = decoder.decode(body);
        if (decoder.hasError())
            text.clear();
    }
    if (const std::optional<QString> title = http::htmlPageTitle(text))
        return *title;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("unknown");
    return cutReason(trimmed);
}

bool CloudProcessingService::isPlainToken(const QString& jobID)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._~-]{1,128}$"));
    return pattern.match(jobID).hasMatch();
}

void CloudProcessingService::removeUploadCopy(const std::optional<QString>& path)
{
    if (path)
        QFile::remove(*path);
}

QCoro::Task<CloudProcessingServiceType::Answer> CloudProcessingService::process(
    std::optional<QString> audioPath, std::optional<QString> transcript, JobKind kind,
    std::optional<QString> title, std::optional<double> duration, std::stop_token stop)
{
    const QString iid = installationID(m_defaults);
    std::optional<QString> uploadPath;
    std::optional<QString> copyPath;
    std::unique_ptr<RelayUploadFolder> copyFolder;
    if (audioPath) {
        // A recording whose audio has gone fails as itself, not as a failed encode and upload.
        if (!QFileInfo(*audioPath).isFile())
            throw RecordingFileError::missing();
        copyFolder = std::make_unique<RelayUploadFolder>();
        const QString folder = copyFolder->path();
        if (!folder.isEmpty()) {
            const QString copy
                = folder + QStringLiteral("/upload-") + uuidText() + QStringLiteral(".opus.caf");
            copyPath = copy;
            try {
                auto encoding = OpusEncoder::encode(*audioPath, copy, kOpusBitrate);
                co_await std::move(encoding);
                uploadPath = copy;
            } catch (const std::exception& error) {
                qCCritical(cloudLog()).noquote()
                    << QStringLiteral("[Cloud] Opus encode failed, falling back to raw upload: %1")
                           .arg(QString::fromUtf8(error.what()));
            }
        } else {
            qCCritical(cloudLog()) << "[Cloud] Opus encode failed, falling back to raw upload: no private "
                                      "temporary folder for the copy";
        }
        if (!uploadPath)
            uploadPath = *audioPath;
    }
    try {
        if (stop.stop_requested())
            throw CancellationError();
        auto creating = createJob(uploadPath, transcript, kind, title, duration, iid, stop);
        const QString jobID = co_await std::move(creating);
        qCInfo(cloudLog()).noquote()
            << QStringLiteral("[Cloud] enqueued job_id=%1 kind=%2").arg(jobID, jobKindText(kind));
        auto polling = pollJob(jobID, iid, stop);
        Answer answer = co_await std::move(polling);
        removeUploadCopy(copyPath);
        co_return answer;
    } catch (...) {
        removeUploadCopy(copyPath);
        throw;
    }
}

QCoro::Task<QString> CloudProcessingService::createJob(std::optional<QString> uploadPath,
    std::optional<QString> transcript, JobKind kind, std::optional<QString> title,
    std::optional<double> duration, QString installationID, std::stop_token stop)
{
    const QByteArray boundary = "Boundary-" + uuidText().toUtf8();
    QByteArray body;
    appendFormField(QStringLiteral("kind"), jobKindText(kind), body, boundary);
    if (auto meta = metaJSON(title, duration))
        appendFormField(QStringLiteral("meta"), QString::fromUtf8(*meta), body, boundary);
    if (transcript)
        appendFormField(QStringLiteral("transcript"), *transcript, body, boundary);
    if (uploadPath) {
        QFile file(*uploadPath);
        if (!file.open(QIODevice::ReadOnly)) {
            if (!file.exists())
                throw RecordingFileError::missing();
            throw RecordingFileError::unreadable(file.errorString());
        }
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw RecordingFileError::unreadable(file.errorString());
        // The name goes into a quoted header parameter: keep it to characters that cannot end it.
        QString name = QFileInfo(*uploadPath).fileName();
        name.replace(QRegularExpression(QStringLiteral("[\"\\\\\\r\\n]")), QStringLiteral("_"));
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"audio\"; filename=\"" + name.toUtf8() + "\"\r\n";
        body += "Content-Type: application/octet-stream\r\n\r\n";
        body += bytes;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";

    QNetworkRequest request(endpoint(QStringLiteral("api/job_create.php")));
    request.setRawHeader("X-Velquin-IID", installationID.toLatin1());
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    http::Timeouts timeouts;
    timeouts.request = m_settings.createTimeout;
    timeouts.resource = std::max(m_settings.createTimeout, std::chrono::milliseconds(3600 * 1000));
    timeouts.answerAfterSent = m_settings.createAnswerTimeout;
    auto sending = http::send(*m_session, request, "POST", body, timeouts, kMaxCreateAnswerBytes, stop);
    const http::Outcome outcome = co_await std::move(sending);
    const QString id = okAnswer(outcome, QStringLiteral("job_id")).value(QStringLiteral("job_id")).toString();
    if (!isPlainToken(id)) {
        qCCritical(cloudLog()) << "[Cloud] relay answered a job id that is not a plain token";
        throw CloudError::decode();
    }
    co_return id;
}

QCoro::Task<CloudProcessingServiceType::Answer> CloudProcessingService::pollJob(
    QString jobID, QString installationID, std::stop_token stop)
{
    if (!isPlainToken(jobID))
        throw CloudError::decode();
    using namespace std::chrono;
    const auto now = m_settings.now;
    const steady_clock::time_point deadline = now() + m_settings.pollDeadline;
    qint64 lastPosition = 0;
    // Status requests in a row that met a passing failure: the relay keeps working on the job
    // through a restart of its front end, a full queue or a lost connection, so these only
    // lengthen the wait before the next request.
    int passingFailures = 0;
    milliseconds hinted { 0 };
    QUrl url = endpoint(QStringLiteral("api/job_status.php"));
    url.setQuery(
        QStringLiteral("id=") + QString::fromLatin1(QUrl::toPercentEncoding(jobID)), QUrl::StrictMode);
    for (;;) {
        const steady_clock::time_point before = now();
        if (before >= deadline)
            throw CloudError::timedOut();
        milliseconds wait = m_settings.pollInterval;
        if (passingFailures > 0) {
            wait = m_settings.pollInterval * (qint64(1) << std::min(passingFailures, 20));
            wait = std::min(wait, std::max(m_settings.maxPollBackoff, m_settings.pollInterval));
            wait = std::max(wait, hinted);
        }
        wait = std::min(wait, ceil<milliseconds>(deadline - before));
        auto waiting = m_settings.sleep(duration<double>(wait).count(), stop);
        co_await std::move(waiting);

        QNetworkRequest request(url);
        request.setRawHeader("X-Velquin-IID", installationID.toLatin1());
        http::Timeouts timeouts;
        timeouts.request = m_settings.statusTimeout;
        timeouts.resource = m_settings.statusTimeout;
        auto sending = http::send(*m_session, request, "GET", {}, timeouts, kMaxStatusAnswerBytes, stop);
        const http::Outcome outcome = co_await std::move(sending);
        hinted = milliseconds(0);
        if (!outcome.response && outcome.failure.kind != http::TransportFailure::Kind::cancelled
            && outcome.failure.kind != http::TransportFailure::Kind::tooLarge) {
            ++passingFailures;
            qCWarning(cloudLog()).noquote()
                << QStringLiteral("[Cloud] status request failed, trying again: %1")
                       .arg(outcome.failure.description);
            continue;
        }
        if (outcome.response && (outcome.response->status == 429 || outcome.response->status >= 500)) {
            ++passingFailures;
            if (const auto retry = http::retryAfter(*outcome.response, QDateTime::currentDateTimeUtc()))
                hinted = duration_cast<milliseconds>(*retry);
            qCWarning(cloudLog()).noquote()
                << QStringLiteral("[Cloud] relay answered %1 while polling, trying again")
                       .arg(outcome.response->status);
            continue;
        }
        const QJsonObject object = okAnswer(outcome, QStringLiteral("status"));
        passingFailures = 0;
        const QString state = object.value(QStringLiteral("status")).toString();
        if (state == QLatin1String("queued")) {
            // A position is a small whole number; anything else is not worth showing (nor safe to
            // convert).
            const QJsonValue position = object.value(QStringLiteral("queue_position"));
            const double value = position.toDouble(-1);
            if (position.isDouble() && value >= 0 && value <= 1e9 && value == std::floor(value)
                && qint64(value) != lastPosition) {
                lastPosition = qint64(value);
                qCInfo(cloudLog()).noquote() << QStringLiteral("[Cloud] queued pos=%1").arg(lastPosition);
            }
        } else if (state == QLatin1String("processing")) {
            if (lastPosition != -1) {
                qCInfo(cloudLog()) << "[Cloud] processing";
                lastPosition = -1;
            }
        } else if (state == QLatin1String("done")) {
            const QJsonValue transcript = object.value(QStringLiteral("transcript"));
            const QJsonValue summary = object.value(QStringLiteral("summary"));
            Answer answer { transcript.isString() ? std::optional<QString>(transcript.toString())
                                                  : std::nullopt,
                summary.isString() ? summary.toString() : QString() };
            qCInfo(cloudLog()).noquote()
                << QStringLiteral("[Cloud] done transcript=%1 chars summary=%2 chars")
                       .arg(answer.transcript ? answer.transcript->size() : 0)
                       .arg(answer.summary.size());
            co_return answer;
        } else if (state == QLatin1String("failed")) {
            const QJsonValue error = object.value(QStringLiteral("error"));
            throw CloudError::relayReturned(
                error.isString() ? cutReason(error.toString()) : QStringLiteral("unknown"));
        } else {
            qCCritical(cloudLog()).noquote()
                << QStringLiteral("[Cloud] unexpected status %1").arg(state.left(80));
        }
    }
}

} // namespace velquin
