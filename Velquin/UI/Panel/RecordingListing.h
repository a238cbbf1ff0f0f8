#pragma once

#include "Store/RecordingListing.h"
#include "UI/Common/OverlayState.h" // formatDuration

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velquin {

class CoreDataManagerType;

// Reads the list straight from the store without loading transcripts or summaries (nor walking
// past them in the row): 2,000 one-hour meetings list in a few milliseconds and a few megabytes.
class RecordingListSource
{
public:
    static constexpr int kSummaryHeadLength = RecordingListing::kSummaryHeadLength;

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
