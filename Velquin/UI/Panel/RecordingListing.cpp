#include "UI/Panel/RecordingListing.h"

#include "Store/CoreDataManagerType.h"
#include "Store/StoreRows.h"

#include <QSqlQuery>

#include <cmath>

namespace velquin {

namespace {

QDateTime dateOrNow(const std::optional<QDateTime>& date)
{
    return date ? *date : QDateTime::currentDateTimeUtc();
}

QList<RecordingListing> readListing(StoreContext& context)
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

} // namespace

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
        item.summaryHead = info.summaryText->left(RecordingListSource::kSummaryHeadLength);
    item.createdAt = info.createdAt;
    return item;
}

QString RecordingListing::displayTitle() const
{
    return applicationName && !applicationName->isEmpty() ? *applicationName : QStringLiteral("Recording");
}

QCoro::Task<QList<RecordingListing>> RecordingListSource::fetchListing()
{
    auto task = m_store.performBackgroundTask([](StoreContext& context) { return readListing(context); });
    co_return co_await std::move(task);
}

QCoro::Task<QHash<QString, QString>> RecordingListSource::fetchSummaryHeads(QStringList ids)
{
    auto task = m_store.performBackgroundTask([ids](StoreContext& context) {
        return context.read([&] {
            QHash<QString, QString> heads;
            for (const QString& id : ids) {
                QSqlQuery query
                    = context.query(QStringLiteral("SELECT CAST(substr(summaryText, 1, %1) AS BLOB) "
                                                   "FROM UserRecording WHERE id = ? ORDER BY pk LIMIT 1")
                                        .arg(kSummaryHeadLength),
                        { id });
                std::optional<QString> text;
                if (query.next())
                    rows::fromDb(query, 0, text);
                heads.insert(id, text.value_or(QString()));
            }
            return heads;
        });
    });
    co_return co_await std::move(task);
}

QList<RecordingListing> RecordingListSource::fetchListingNow(CoreDataManagerType& store)
{
    std::unique_ptr<StoreContext> context = store.newBackgroundContext();
    return readListing(*context);
}

QString formatRelativeDate(const QDateTime& date, const QDateTime& now)
{
    const qint64 seconds = date.secsTo(now);
    auto plural = [](qint64 n, const char* unit) {
        return QStringLiteral("%1 %2%3 ago").arg(n).arg(QLatin1String(unit)).arg(n == 1 ? "" : "s");
    };
    if (seconds < 0) {
        const qint64 ahead = -seconds;
        if (ahead < 60)
            return QStringLiteral("now");
        if (ahead < 3600)
            return QStringLiteral("in %1 minute%2").arg(ahead / 60).arg(ahead / 60 == 1 ? "" : "s");
        return QStringLiteral("in %1 day%2")
            .arg(std::max<qint64>(1, ahead / 86400))
            .arg(ahead < 2 * 86400 ? "" : "s");
    }
    if (seconds < 60)
        return QStringLiteral("now");
    if (seconds < 3600)
        return plural(seconds / 60, "minute");
    const qint64 days = date.toLocalTime().date().daysTo(now.toLocalTime().date());
    if (days == 0)
        return plural(seconds / 3600, "hour");
    if (days == 1)
        return QStringLiteral("yesterday");
    if (days < 7)
        return plural(days, "day");
    if (days < 14)
        return QStringLiteral("last week");
    if (days < 31)
        return plural(days / 7, "week");
    if (days < 62)
        return QStringLiteral("last month");
    if (days < 365)
        return plural(days / 30, "month");
    if (days < 730)
        return QStringLiteral("last year");
    return plural(days / 365, "year");
}

QString statusWord(RecordingProcessingState state)
{
    switch (state) {
    case RecordingProcessingState::recording:
        return QStringLiteral("Recording");
    case RecordingProcessingState::recorded:
        return QStringLiteral("Recorded");
    case RecordingProcessingState::transcribing:
        return QStringLiteral("Transcribing");
    case RecordingProcessingState::transcribed:
        return QStringLiteral("Transcribed");
    case RecordingProcessingState::summarizing:
        return QStringLiteral("Summarizing");
    case RecordingProcessingState::completed:
        return {};
    case RecordingProcessingState::transcriptionFailed:
        return QStringLiteral("Transcription Failed");
    case RecordingProcessingState::summarizationFailed:
        return QStringLiteral("Summarization Failed");
    }
    return {};
}

} // namespace velquin
