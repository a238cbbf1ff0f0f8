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
        QList<RecordingListing> result;
        QSqlQuery query = context.query(QStringLiteral(
            "SELECT id, startDate, endDate, state, errorMessage, recordingURL, applicationName, "
            "transcriptionText IS NOT NULL, summaryText IS NOT NULL, CAST(substr(summaryText, 1, %1) AS "
            "BLOB), "
            "createdAt, modifiedAt FROM UserRecording ORDER BY createdAt DESC, pk DESC")
                                            .arg(RecordingListSource::kSummaryHeadLength));
        bool missingID = false;
        while (query.next()) {
            RecordingListing item;
            std::optional<QString> text;
            std::optional<QDateTime> date;
            rows::fromDb(query, 0, text);
            if (!text) {
                missingID = true;
                break;
            }
            item.id = *text;
            rows::fromDb(query, 1, date);
            item.startDate = dateOrNow(date);
            rows::fromDb(query, 2, item.endDate);
            qint16 state = 0;
            rows::fromDb(query, 3, state);
            item.state = recordingProcessingStateFromRaw(state).value_or(RecordingProcessingState::recording);
            rows::fromDb(query, 4, item.errorMessage);
            rows::fromDb(query, 5, text);
            item.recordingURL = QUrl::fromLocalFile(text.value_or(QString()));
            rows::fromDb(query, 6, item.applicationName);
            rows::fromDb(query, 7, item.hasTranscript);
            rows::fromDb(query, 8, item.hasSummary);
            rows::fromDb(query, 9, text);
            item.summaryHead = text.value_or(QString());
            rows::fromDb(query, 10, date);
            item.createdAt = dateOrNow(date);
            rows::fromDb(query, 11, date);
            item.modifiedAt = dateOrNow(date);
            result.append(std::move(item));
        }
        if (!missingID)
            return result;
        // Rows from before ids were stored get theirs the way the repository gives them.
        QList<rows::Keyed<UserRecording>> found
            = rows::fetch<UserRecording>(context, QStringLiteral("ORDER BY createdAt DESC, pk DESC"));
        rows::giveIdsToRowsWithout(context, found);
        result.clear();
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
    item.modifiedAt = info.modifiedAt;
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

QList<RecordingListing> RecordingListSource::fetchListingNow(CoreDataManagerType& store)
{
    std::unique_ptr<StoreContext> context = store.newBackgroundContext();
    return readListing(*context);
}

QString formatDuration(double seconds)
{
    if (!std::isfinite(seconds))
        seconds = 0;
    const qint64 s = qint64(std::trunc(seconds));
    const bool negative = s < 0;
    const qint64 a = negative ? -s : s;
    QString text = a < 3600 ? QString::asprintf("%lld:%02lld", a / 60, a % 60)
                            : QString::asprintf("%lld:%02lld:%02lld", a / 3600, (a % 3600) / 60, a % 60);
    return negative ? QLatin1Char('-') + text : text;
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
