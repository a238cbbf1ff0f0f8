#pragma once

#include "Platform/Error.h"
#include "Store/RecordingListing.h"
#include "Store/Records.h"

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QUrl>

#include <functional>
#include <optional>

namespace velquin {

inline const QString kRecordingDidChangeNotification = QStringLiteral("velquin.recording.didChange");
inline const QString kRecordingDidDeleteNotification = QStringLiteral("velquin.recording.didDelete");

class RecordingRepositoryError : public Error
{
public:
    static RecordingRepositoryError recordingNotFound(const QString& id)
    {
        return RecordingRepositoryError(id);
    }
    QString id() const { return m_id; }

private:
    explicit RecordingRepositoryError(const QString& id)
        : Error(QStringLiteral("Recording with ID '") + id + QStringLiteral("' not found"))
        , m_id(id)
    {
    }
    QString m_id;
};

// Reader and writer of recording rows. Every operation runs on its own background store
// connection and resumes the caller there; store failures are thrown unchanged (StoreError), a
// missing row as RecordingRepositoryError. "velquin.recording.didChange"/"didDelete" (userInfo "id")
// follow a successful change/deletion only.
class RecordingRepositoryType
{
public:
    using Change = std::function<void(UserRecording& row)>;

    virtual ~RecordingRepositoryType() = default;

    virtual QCoro::Task<RecordingInfo> createRecording(QString id, QDateTime startDate, QUrl recordingURL,
        std::optional<QUrl> microphoneURL, bool hasMicrophoneAudio, std::optional<QString> applicationName)
        = 0;
    virtual QCoro::Task<std::optional<RecordingInfo>> fetchRecording(QString id) = 0;
    virtual QCoro::Task<QList<RecordingInfo>> fetchAllRecordings() = 0;
    // Every recording without its transcript and summary, newest first by creation.
    virtual QCoro::Task<QList<RecordingListing>> fetchListing() = 0;
    virtual QCoro::Task<void> mutateRecording(QString id, Change change) = 0;

    virtual QCoro::Task<void> updateState(
        QString id, RecordingProcessingState state, std::optional<QString> errorMessage = std::nullopt)
        = 0;
    virtual QCoro::Task<void> updateEndDate(QString id, QDateTime endDate) = 0;
    virtual QCoro::Task<void> updateTranscription(QString id, QString text) = 0;
    virtual QCoro::Task<void> updateSummary(QString id, QString text) = 0;
    virtual QCoro::Task<void> updateFiles(
        QString id, std::optional<QUrl> recordingURL, std::optional<QUrl> microphoneURL)
        = 0;
    virtual QCoro::Task<void> updateTitle(QString id, QString title) = 0;

    virtual QCoro::Task<void> relocateRecordingURLs(QList<QPair<QUrl, QUrl>> moves) = 0;
    virtual QCoro::Task<void> deleteRecording(QString id) = 0;
};

} // namespace velquin
