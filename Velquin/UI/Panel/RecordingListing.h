#pragma once

#include "Store/Records.h"
#include "UI/Common/OverlayState.h" // formatDuration

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velquin {

class CoreDataManagerType;

// What the recordings list shows of one recording: everything but the transcript and the summary,
// of which it keeps only whether they exist and the summary's first lines (for its attendees).
struct RecordingListing
{
    QString id;
    QDateTime startDate;
    std::optional<QDateTime> endDate;
    RecordingProcessingState state = RecordingProcessingState::recording;
    std::optional<QString> errorMessage;
    QUrl recordingURL;
    std::optional<QString> applicationName;
    bool hasTranscript = false;
    bool hasSummary = false;
    // The start of the summary, enough for its "Attendees:" line; read only for rows on screen.
    std::optional<QString> summaryHead;
    QDateTime createdAt;

    static RecordingListing fromInfo(const RecordingInfo& info);
    QString displayTitle() const; // the title, or "Recording" without one

    friend bool operator==(const RecordingListing&, const RecordingListing&) = default;
};

// Reads the list straight from the store without loading transcripts or summaries (nor walking
// past them in the row): 2,000 one-hour meetings list in a few milliseconds and a few megabytes.
class RecordingListSource
{
public:
    static constexpr int kSummaryHeadLength = 2000;

    explicit RecordingListSource(CoreDataManagerType& store)
        : m_store(store)
    {
    }

    // Newest first by creation, as the repository lists them. Throws StoreError.
    QCoro::Task<QList<RecordingListing>> fetchListing();
    // The first lines of these recordings' summaries (empty for none), by id.
    QCoro::Task<QHash<QString, QString>> fetchSummaryHeads(QStringList ids);
    // Same, on the calling thread with a connection of its own (benchmarks, workers).
    static QList<RecordingListing> fetchListingNow(CoreDataManagerType& store);

    CoreDataManagerType& store() const { return m_store; }

private:
    CoreDataManagerType& m_store;
};

// How long ago, in words ("5 minutes ago", "yesterday", "last week").
QString formatRelativeDate(const QDateTime& date, const QDateTime& now);
// "Recording", "Transcription Failed", ... ; empty for a completed recording.
QString statusWord(RecordingProcessingState state);

} // namespace velquin
