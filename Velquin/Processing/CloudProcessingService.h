#pragma once

#include "Platform/Error.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

class Defaults;

// The cloud switch: when on, processing jobs go to the relay. Kept in the defaults under
// "velquin.cloud.useCloud" (off when absent). No relay address is built in: while the settings name
// none (isAvailable false), the switch reads off and cannot be turned on, and a stored "on" is kept
// for when one is set up. Main thread only.
class CloudPreferences : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool useCloud READ useCloud WRITE setUseCloud NOTIFY useCloudChanged)
    Q_PROPERTY(bool isAvailable READ isAvailable CONSTANT)
public:
    explicit CloudPreferences(Defaults& defaults, QObject* parent = nullptr);
    bool useCloud() const { return m_useCloud && m_available; }
    bool isAvailable() const { return m_available; }
    void setUseCloud(bool on);

signals:
    void useCloudChanged(bool on);

private:
    Defaults& m_defaults;
    bool m_available = false;
    bool m_useCloud = false;
};

// What the processing job needs of the relay client; tests give the route a fake.
class CloudProcessingServiceType
{
public:
    enum class JobKind { transcribeAndSummarize, transcribe, summarize };
    struct Answer
    {
        std::optional<QString> transcript; // none when the answer carried no transcript text
        QString summary;
    };

    virtual ~CloudProcessingServiceType() = default;
    // One relay job from upload to answer. Throws CloudError, CloudTransferError, RecordingFileError
    // when the recording's audio is gone or cannot be read, or CancellationError after a stop request.
    virtual QCoro::Task<Answer> process(std::optional<QString> audioPath, std::optional<QString> transcript,
        JobKind kind, std::optional<QString> title, std::optional<double> duration, std::stop_token stop = {})
        = 0;
};

QString jobKindText(CloudProcessingServiceType::JobKind kind);

// An answer of the relay we cannot use.
class CloudError : public Error
{
public:
    enum class Case { http, relayReturned, timedOut, decode };

    static CloudError http(int status, const QString& reason)
    {
        return { Case::http, QStringLiteral("Relay error %1: ").arg(status) + reason, status };
    }
    static CloudError relayReturned(const QString& message)
    {
        return { Case::relayReturned, QStringLiteral("Cloud failed: ") + message };
    }
    static CloudError timedOut()
    {
        return { Case::timedOut,
            QStringLiteral("Cloud job timed out — try again or fall back to local processing.") };
    }
    static CloudError decode()
    {
        return { Case::decode, QStringLiteral("Couldn't read the cloud response.") };
    }

    Case errorCase() const { return m_case; }
    int status() const { return m_status; }

private:
    CloudError(Case c, QString text, int status = 0)
        : Error(std::move(text))
        , m_case(c)
        , m_status(status)
    {
    }
    Case m_case;
    int m_status;
};

// The relay could not be reached, or a transfer broke off or timed out.
class CloudTransferError : public Error
{
public:
    explicit CloudTransferError(const QString& description)
        : Error(description)
    {
    }
};

// The recording's audio file is gone or cannot be read: the file's error, whichever route reads it.
class RecordingFileError : public Error
{
public:
    // The same words as the on-device route's.
    static RecordingFileError missing()
    {
        return RecordingFileError(QStringLiteral("Audio file not found at specified path"));
    }
    static RecordingFileError unreadable(const QString& reason)
    {
        return RecordingFileError(QStringLiteral("The recording file couldn't be read: ") + reason);
    }

private:
    explicit RecordingFileError(const QString& description)
        : Error(description)
    {
    }
};

// The relay client: one multipart job creation, then status polling until the relay answers.
// The audio goes up as a temporary Opus copy in the private temporary folder, removed on every
// way out. Main thread only.
class CloudProcessingService : public QObject, public CloudProcessingServiceType
{
    Q_OBJECT
public:
    struct Settings
    {
        QUrl baseURL; // https, or http on the loopback address (tests)
        std::chrono::milliseconds pollInterval { 2000 };
        std::chrono::milliseconds pollDeadline { 1800 * 1000 };
        std::chrono::milliseconds createTimeout { 600 * 1000 };
        // The relay only queues the job once it has the audio: a relay silent this long after the
        // upload has gone out is given up on, rather than after the whole create time-out.
        std::chrono::milliseconds createAnswerTimeout { 120 * 1000 };
        std::chrono::milliseconds statusTimeout { 30 * 1000 };
        // Longest wait between status requests while the relay answers with passing failures.
        std::chrono::milliseconds maxPollBackoff { 30 * 1000 };
        // The clock the poll deadline is counted on, and the wait before a status request (ends
        // early with CancellationError on a stop). Defaults: the steady clock and sleepFor; tests
        // run polling on a clock of their own.
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<QCoro::Task<void>(double seconds, std::stop_token stop)> sleep;
    };

    // The relay's base address from the user's settings ("velquin.cloud.relayURL"); none when it
    // is not set or is not an https address.
    static std::optional<QUrl> configuredBaseURL(Defaults& defaults);
    static inline const QString kRelayURLKey = QStringLiteral("velquin.cloud.relayURL");

    // The base URL must be acceptable (see configuredBaseURL); throws CloudError::decode otherwise.
    CloudProcessingService(Settings settings, Defaults& defaults, QObject* parent = nullptr);
    ~CloudProcessingService() override;

    QUrl baseURL() const { return m_settings.baseURL; }

    QCoro::Task<Answer> process(std::optional<QString> audioPath, std::optional<QString> transcript,
        JobKind kind, std::optional<QString> title, std::optional<double> duration,
        std::stop_token stop = {}) override;

    QCoro::Task<QString> createJob(std::optional<QString> uploadPath, std::optional<QString> transcript,
        JobKind kind, std::optional<QString> title, std::optional<double> duration, QString installationID,
        std::stop_token stop);
    QCoro::Task<Answer> pollJob(QString jobID, QString installationID, std::stop_token stop);

    // The 32 lower-case hexadecimal digits under "velquin.installationID", made on first use.
    static QString installationID(Defaults& defaults);
    static inline const QString kInstallationIDKey = QStringLiteral("velquin.installationID");

    // The "meta" field: {"app_name", "duration"}, absent values left out; none for a duration
    // that is not a finite number.
    static std::optional<QByteArray> metaJSON(
        const std::optional<QString>& title, const std::optional<double>& duration);
    static void appendFormField(
        const QString& name, const QString& value, QByteArray& body, const QByteArray& boundary);
    // The reason text of a failed answer; never empty.
    static QString errorReason(const QByteArray& body);
    // Whether a job id from the relay may be used in a status request.
    static bool isPlainToken(const QString& jobID);
    static void removeUploadCopy(const std::optional<QString>& path);

private:
    QUrl endpoint(const QString& path) const;

    Settings m_settings;
    Defaults& m_defaults;
    std::unique_ptr<QNetworkAccessManager> m_session;
};

} // namespace velquin
