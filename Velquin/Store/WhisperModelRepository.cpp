#include "Store/WhisperModelRepository.h"

#include "Store/StoreRows.h"

namespace velquin {

namespace {

using Row = rows::Keyed<WhisperModel>;

QList<WhisperModelData> toData(const QList<Row>& found)
{
    QList<WhisperModelData> result;
    result.reserve(found.size());
    for (const Row& row : found)
        result.append(WhisperModelRepository::fromRow(row.row));
    return result;
}

} // namespace

WhisperModelRepository::WhisperModelRepository(CoreDataManagerType& coreDataManager, Clock clock)
    : m_coreDataManager(coreDataManager)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
}

WhisperModelData WhisperModelRepository::fromRow(const WhisperModel& row)
{
    WhisperModelData data;
    data.name = row.name.value_or(QString());
    data.isDownloaded = row.isDownloaded;
    data.isSelected = row.isSelected;
    if (row.downloadedAt > 0)
        data.downloadedAt = QDateTime::fromSecsSinceEpoch(row.downloadedAt, Qt::UTC);
    if (row.fileSizeInMB > 0)
        data.fileSizeInMB = row.fileSizeInMB;
    data.variant = row.variant;
    return data;
}

QCoro::Task<QList<WhisperModelData>> WhisperModelRepository::fetchAllModels()
{
    StoreContext& context = m_coreDataManager.viewContext();
    co_return toData(context.read(
        [&] { return rows::fetch<WhisperModel>(context, QStringLiteral("ORDER BY name, pk")); }));
}

QCoro::Task<QList<WhisperModelData>> WhisperModelRepository::fetchDownloadedModels()
{
    StoreContext& context = m_coreDataManager.viewContext();
    co_return toData(context.read([&] {
        return rows::fetch<WhisperModel>(
            context, QStringLiteral("WHERE isDownloaded != 0 ORDER BY name, pk"));
    }));
}

QCoro::Task<std::optional<WhisperModelData>> WhisperModelRepository::fetchSelectedModel()
{
    StoreContext& context = m_coreDataManager.viewContext();
    const std::optional<Row> found = context.read(
        [&] { return rows::fetchFirst<WhisperModel>(context, QStringLiteral("WHERE isSelected != 0")); });
    if (!found)
        co_return std::nullopt;
    co_return fromRow(found->row);
}

QCoro::Task<void> WhisperModelRepository::deleteModel(QString name)
{
    StoreContext& context = m_coreDataManager.viewContext();
    context.write(
        [&] { context.execWrite(QStringLiteral("DELETE FROM WhisperModel WHERE name = ?"), { name }); });
    co_return;
}

QCoro::Task<void> WhisperModelRepository::selectModel(QString name)
{
    StoreContext& context = m_coreDataManager.viewContext();
    context.write([&] {
        const std::optional<Row> target = rows::fetchFirst<WhisperModel>(
            context, QStringLiteral("WHERE name = ? AND isDownloaded != 0"), { name });
        if (!target)
            throw WhisperModelRepositoryError::modelNotDownloaded(
                name); // rolls back: the old selection stays
        context.execWrite(
            QStringLiteral("UPDATE WhisperModel SET isSelected = 0 WHERE isSelected != 0 AND pk != ?"),
            { target->pk });
        if (!target->row.isSelected)
            context.execWrite(
                QStringLiteral("UPDATE WhisperModel SET isSelected = 1 WHERE pk = ?"), { target->pk });
    });
    co_return;
}

QCoro::Task<void> WhisperModelRepository::markDownloaded(QString name, std::optional<qint64> fileSizeInMB)
{
    StoreContext& context = m_coreDataManager.viewContext();
    const qint64 now = m_clock().toSecsSinceEpoch();
    context.write([&] {
        const std::optional<Row> found
            = rows::fetchFirst<WhisperModel>(context, QStringLiteral("WHERE name = ?"), { name });
        if (found) {
            WhisperModel changed = found->row;
            changed.isDownloaded = true;
            changed.downloadedAt = now;
            if (fileSizeInMB)
                changed.fileSizeInMB = *fileSizeInMB;
            rows::updateChanged(context, found->pk, found->row, changed);
        } else {
            WhisperModel row;
            row.name = name;
            row.isDownloaded = true;
            row.downloadedAt = now;
            row.fileSizeInMB = fileSizeInMB.value_or(0);
            row.isSelected = false;
            rows::insert(context, row);
        }
    });
    co_return;
}

} // namespace velquin
