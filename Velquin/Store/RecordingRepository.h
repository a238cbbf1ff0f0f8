#pragma once

#include "Store/CoreDataManagerType.h"
#include "Store/RecordingRepositoryType.h"

#include <functional>

namespace velquin {

// The only reader and writer of recording rows. Each operation runs on a worker thread with a
// connection of its own, in one transaction: a change that fails leaves the row as it was and
// announces nothing. A change writes only the attributes it altered, so two changes of different
// attributes of one row, made at the same time, both survive.
class RecordingRepository final : public RecordingRepositoryType
{
public:
    using Clock = std::function<QDateTime()>;

    // `clock` gives "now" for createdAt/modifiedAt (tests pin it); the default is the system clock.
    explicit RecordingRepository(CoreDataManagerType& coreDataManager, Clock clock = {});

    QCoro::Task<RecordingInfo> createRecording(QString id, QDateTime startDate, QUrl recordingURL,
        std::optional<QUrl> microphoneURL, bool hasMicrophoneAudio,
        std::optional<QString> applicationName) override;
    QCoro::Task<std::optional<RecordingInfo>> fetchRecording(QString id) override;
    QCoro::Task<QList<RecordingInfo>> fetchAllRecordings() override;
    QCoro::Task<QList<RecordingListing>> fetchListing() override;
    QCoro::Task<void> mutateRecording(QString id, Change change) override;

    QCoro::Task<void> updateState(QString id, RecordingProcessingState state,
        std::optional<QString> errorMessage = std::nullopt) override;
    QCoro::Task<void> updateEndDate(QString id, QDateTime endDate) override;
    QCoro::Task<void> updateTranscription(QString id, QString text) override;
    QCoro::Task<void> updateSummary(QString id, QString text) override;
    QCoro::Task<void> updateFiles(
        QString id, std::optional<QUrl> recordingURL, std::optional<QUrl> microphoneURL) override;
    QCoro::Task<void> updateTitle(QString id, QString title) override;

    QCoro::Task<void> relocateRecordingURLs(QList<QPair<QUrl, QUrl>> moves) override;
    QCoro::Task<void> deleteRecording(QString id) override;

private:
    CoreDataManagerType& m_coreDataManager;
    Clock m_clock;
};

// The file-system path the store keeps for a file URL.
QString storedPath(const QUrl& url);

} // namespace velquin
