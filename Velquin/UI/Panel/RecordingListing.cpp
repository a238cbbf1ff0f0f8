#include "UI/Panel/RecordingListing.h"

#include "Store/CoreDataManagerType.h"
#include "Store/StoreRows.h"

#include <QSqlQuery>

#include <cmath>

namespace velquin {

QCoro::Task<QList<RecordingListing>> RecordingListSource::fetchListing()
{
    auto task
        = m_store.performBackgroundTask([](StoreContext& context) { return readRecordingListing(context); });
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
    return readRecordingListing(*context);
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
