#include "Store/RecordingListing.h"

#include "Store/StoreContext.h"
#include "Store/StoreRows.h"

#include <QHash>
#include <QSqlQuery>

namespace velquin {

namespace {

QDateTime dateOrNow(const std::optional<QDateTime>& date)
{
    return date ? *date : QDateTime::currentDateTimeUtc();
}

} // namespace

QList<RecordingListing> readRecordingListing(StoreContext& context)
{
    return context.read([&] {
        // The order comes from the creation-date index alone, and the rows are read only as far as
        // their first page: the transcript and everything stored after it (the summary, the dates
        // of creation and change) would mean walking every transcript's overflow pages.
        QList<qint64> order;
        QHash<qint64, QDateTime> created;
        QSqlQuery byDate = context.query(
            QStringLiteral("SELECT pk, createdAt FROM UserRecording ORDER BY createdAt DESC, pk DESC"));
        while (byDate.next()) {
            const qint64 pk = byDate.value(0).toLongLong();
            std::optional<QDateTime> date;
            rows::fromDb(byDate, 1, date);
            order.append(pk);
            created.insert(pk, dateOrNow(date));
        }
        QHash<qint64, RecordingListing> items;
        items.reserve(order.size());
        QSqlQuery query = context.query(QStringLiteral(
            "SELECT pk, id, startDate, endDate, state, errorMessage, recordingURL, applicationName, "
            "typeof(transcriptionText) <> 'null', typeof(summaryText) <> 'null' FROM UserRecording"));
        bool missingID = false;
        while (query.next()) {
            RecordingListing item;
            std::optional<QString> text;
            std::optional<QDateTime> date;
            rows::fromDb(query, 1, text);
            if (!text) {
                missingID = true;
                break;
            }
            item.id = *text;
            rows::fromDb(query, 2, date);
            item.startDate = dateOrNow(date);
            rows::fromDb(query, 3, item.endDate);
            qint16 state = 0;
            rows::fromDb(query, 4, state);
            item.state = recordingProcessingStateFromRaw(state).value_or(RecordingProcessingState::recording);
            rows::fromDb(query, 5, item.errorMessage);
            rows::fromDb(query, 6, text);
            item.recordingURL = QUrl::fromLocalFile(text.value_or(QString()));
            rows::fromDb(query, 7, item.applicationName);
            rows::fromDb(query, 8, item.hasTranscript);
            rows::fromDb(query, 9, item.hasSummary);
            items.insert(query.value(0).toLongLong(), std::move(item));
        }
        QList<RecordingListing> result;
        if (!missingID) {
            result.reserve(order.size());
            for (qint64 pk : std::as_const(order)) {
                auto it = items.find(pk);
                if (it == items.end())
                    continue; // added between the two reads; the next load lists it
                it->createdAt = created.value(pk);
                result.append(std::move(*it));
            }
            return result;
        }
        // Rows from before ids were stored get theirs the way the repository gives them.
        QList<rows::Keyed<UserRecording>> found
            = rows::fetch<UserRecording>(context, QStringLiteral("ORDER BY createdAt DESC, pk DESC"));
        rows::giveIdsToRowsWithout(context, found);
        for (const auto& row : found)
            result.append(RecordingListing::fromInfo(RecordingInfo::fromRow(row.row)));
        return result;
    });
}

RecordingListing RecordingListing::fromInfo(const RecordingInfo& info)
{
    RecordingListing item;
    item.id = info.id;
    item.startDate = info.startDate;
    item.endDate = info.endDate;
    item.state = info.state;
    item.errorMessage = info.errorMessage;
    item.recordingURL = info.recordingURL;
    item.applicationName = info.applicationName;
    item.hasTranscript = info.transcriptionText.has_value();
    item.hasSummary = info.summaryText.has_value();
    if (info.summaryText)
        item.summaryHead = info.summaryText->left(kSummaryHeadLength);
    item.createdAt = info.createdAt;
    return item;
}

QString RecordingListing::displayTitle() const
{
    return applicationName && !applicationName->isEmpty() ? *applicationName : QStringLiteral("Recording");
}

} // namespace velquin
