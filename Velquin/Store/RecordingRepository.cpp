#include "Store/RecordingRepository.h"

#include "Platform/NotificationHub.h"
#include "Store/StoreRows.h"

#include <QHash>

namespace velquin {

namespace {

using Row = rows::Keyed<UserRecording>;

// Every task below is built in a statement of its own and then awaited by name: GCC 12 destroys
// the temporaries of a full-expression that contains co_await twice (seen as a double free of a
// captured QString), so nothing with a destructor may be created inside a co_await expression.

std::optional<Row> findRow(StoreContext& context, const QString& id)
{
    return rows::fetchFirst<UserRecording>(context, QStringLiteral("WHERE id = ?"), { id });
}

void post(const QString& name, const QString& id)
{
    NotificationHub::instance().post(name, QVariantMap { { QStringLiteral("id"), id } });
}

} // namespace

QString storedPath(const QUrl& url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.path();
}

RecordingRepository::RecordingRepository(CoreDataManagerType& coreDataManager, Clock clock)
    : m_coreDataManager(coreDataManager)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
}

QCoro::Task<RecordingInfo> RecordingRepository::createRecording(QString id, QDateTime startDate,
    QUrl recordingURL, std::optional<QUrl> microphoneURL, bool hasMicrophoneAudio,
    std::optional<QString> applicationName)
{
    UserRecording row;
    row.id = id;
    row.startDate = startDate;
    row.recordingURL = storedPath(recordingURL);
    if (microphoneURL)
        row.microphoneURL = storedPath(*microphoneURL);
    row.hasMicrophoneAudio = hasMicrophoneAudio;
    row.applicationName = applicationName;
    row.state = rawValue(RecordingProcessingState::recording);
    const QDateTime now = m_clock();
    row.createdAt = now;
    row.modifiedAt = now;
    auto task = m_coreDataManager.performBackgroundTask([row](StoreContext& context) {
        context.write([&] { rows::insert(context, row); });
        return RecordingInfo::fromRow(row);
    });
    co_return co_await std::move(task);
}

QCoro::Task<std::optional<RecordingInfo>> RecordingRepository::fetchRecording(QString id)
{
    auto task = m_coreDataManager.performBackgroundTask(
        [id](StoreContext& context) -> std::optional<RecordingInfo> {
            return context.read([&]() -> std::optional<RecordingInfo> {
                if (std::optional<Row> row = findRow(context, id))
                    return RecordingInfo::fromRow(row->row);
                return std::nullopt;
            });
        });
    co_return co_await std::move(task);
}

QCoro::Task<QList<RecordingInfo>> RecordingRepository::fetchAllRecordings()
{
    auto task = m_coreDataManager.performBackgroundTask([](StoreContext& context) {
        QList<Row> found = context.read([&] {
            return rows::fetch<UserRecording>(context, QStringLiteral("ORDER BY createdAt DESC, pk DESC"));
        });
        rows::giveIdsToRowsWithout(context, found);
        QList<RecordingInfo> result;
        result.reserve(found.size());
        for (Row& row : found)
            result.append(RecordingInfo::fromRow(std::exchange(row.row, {})));
        return result;
    });
    co_return co_await std::move(task);
}

QCoro::Task<QList<RecordingListing>> RecordingRepository::fetchListing()
{
    auto task = m_coreDataManager.performBackgroundTask(
        [](StoreContext& context) { return readRecordingListing(context); });
    co_return co_await std::move(task);
}

QCoro::Task<void> RecordingRepository::mutateRecording(QString id, Change change)
{
    auto task = m_coreDataManager.performBackgroundTask([id, change, clock = m_clock](StoreContext& context) {
        context.write([&] {
            std::optional<Row> found = findRow(context, id);
            if (!found)
                throw RecordingRepositoryError::recordingNotFound(id);
            UserRecording changed = found->row;
            change(changed);
            changed.modifiedAt = clock();
            rows::updateChanged(context, found->pk, found->row, changed);
        });
        post(kRecordingDidChangeNotification, id);
    });
    co_await std::move(task);
}

QCoro::Task<void> RecordingRepository::updateState(
    QString id, RecordingProcessingState state, std::optional<QString> errorMessage)
{
    auto task = mutateRecording(id, [state, errorMessage](UserRecording& row) {
        row.state = rawValue(state);
        row.errorMessage = errorMessage;
    });
    co_await std::move(task);
}

QCoro::Task<void> RecordingRepository::updateEndDate(QString id, QDateTime endDate)
{
    auto task = mutateRecording(id, [endDate](UserRecording& row) { row.endDate = endDate; });
    co_await std::move(task);
}

QCoro::Task<void> RecordingRepository::updateTranscription(QString id, QString text)
{
    auto task = mutateRecording(id, [text](UserRecording& row) { row.transcriptionText = text; });
    co_await std::move(task);
}

QCoro::Task<void> RecordingRepository::updateSummary(QString id, QString text)
{
    auto task = mutateRecording(id, [text](UserRecording& row) { row.summaryText = text; });
    co_await std::move(task);
}

QCoro::Task<void> RecordingRepository::updateFiles(
    QString id, std::optional<QUrl> recordingURL, std::optional<QUrl> microphoneURL)
{
    auto task = mutateRecording(id, [recordingURL, microphoneURL](UserRecording& row) {
        if (recordingURL)
            row.recordingURL = storedPath(*recordingURL);
        if (microphoneURL)
            row.microphoneURL = storedPath(*microphoneURL);
    });
    co_await std::move(task);
}

QCoro::Task<void> RecordingRepository::updateTitle(QString id, QString title)
{
    auto task = mutateRecording(id, [title](UserRecording& row) { row.applicationName = title; });
    co_await std::move(task);
}

QCoro::Task<void> RecordingRepository::relocateRecordingURLs(QList<QPair<QUrl, QUrl>> moves)
{
    QHash<QString, QString> newPathByOld;
    QStringList oldPaths;
    for (const auto& [from, to] : moves) {
        const QString oldPath = storedPath(from);
        if (!newPathByOld.contains(oldPath)) { // the first pair for a path decides
            newPathByOld.insert(oldPath, storedPath(to));
            oldPaths.append(oldPath);
        }
    }
    if (newPathByOld.isEmpty())
        co_return;

    auto task = m_coreDataManager.performBackgroundTask([newPathByOld, oldPaths](StoreContext& context) {
        context.write([&] {
            // Bounded batches keep each statement under SQLite's limit of bound values.
            constexpr qsizetype kBatch = 500;
            for (qsizetype start = 0; start < oldPaths.size(); start += kBatch) {
                const QStringList batch = oldPaths.mid(start, kBatch);
                QVariantList values;
                for (const QString& path : batch)
                    values << path;
                QList<QPair<qint64, QString>> matches;
                {
                    QStringList marks(batch.size(), QStringLiteral("?"));
                    QSqlQuery q = context.query(
                        QStringLiteral(
                            "SELECT pk, recordingURL FROM UserRecording WHERE recordingURL IN (%1)")
                            .arg(marks.join(QStringLiteral(", "))),
                        values);
                    while (q.next())
                        matches.append({ q.value(0).toLongLong(), q.value(1).toString() });
                }
                for (const auto& [pk, path] : matches) {
                    context.execWrite(
                        QStringLiteral("UPDATE UserRecording SET recordingURL = ? WHERE pk = ?"),
                        { newPathByOld.value(path), pk });
                }
            }
        });
    });
    co_await std::move(task);
}

QCoro::Task<void> RecordingRepository::deleteRecording(QString id)
{
    auto task = m_coreDataManager.performBackgroundTask([id](StoreContext& context) {
        context.write([&] {
            std::optional<Row> found = findRow(context, id);
            if (!found)
                throw RecordingRepositoryError::recordingNotFound(id);
            rows::remove<UserRecording>(context, found->pk);
        });
        post(kRecordingDidDeleteNotification, id);
    });
    co_await std::move(task);
}

} // namespace velquin
