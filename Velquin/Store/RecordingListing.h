#pragma once

#include "Store/Records.h"

#include <QList>

namespace velquin {

class StoreContext;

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

    // The first characters of a summary a listing keeps (enough for its "Attendees:" line).
    static constexpr int kSummaryHeadLength = 2000;

    static RecordingListing fromInfo(const RecordingInfo& info);
    QString displayTitle() const; // the title, or "Recording" without one

    friend bool operator==(const RecordingListing&, const RecordingListing&) = default;
};

// The listing of every recording, newest first by creation, read without loading transcripts or
// summaries (nor walking past them in the row): thousands of long meetings list in milliseconds and
// a few megabytes. Runs inside the caller's read on `context`. Throws StoreError.
QList<RecordingListing> readRecordingListing(StoreContext& context);

} // namespace velquin
