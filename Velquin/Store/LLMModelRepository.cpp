#include "Store/LLMModelRepository.h"

#include "Store/StoreRows.h"

namespace velquin {

namespace {

using Row = rows::Keyed<LLMModel>;

} // namespace

LLMModelRepository::LLMModelRepository(CoreDataManagerType& coreDataManager)
    : m_coreDataManager(coreDataManager)
{
}

QCoro::Task<QList<LLMModelInfo>> LLMModelRepository::fetchAllModels()
{
    co_return reportingDataAccess([&] {
        StoreContext& context = m_coreDataManager.viewContext();
        QList<Row> found = context.read(
            [&] { return rows::fetch<LLMModel>(context, QStringLiteral("ORDER BY name, pk")); });
        rows::giveIdsToRowsWithout(context, found);
        QList<LLMModelInfo> result;
        result.reserve(found.size());
        for (const Row& row : found)
            result.append(LLMModelInfo::fromRow(row.row));
        return result;
    });
}

QCoro::Task<std::optional<LLMModelInfo>> LLMModelRepository::fetchModel(QString id)
{
    co_return reportingDataAccess([&]() -> std::optional<LLMModelInfo> {
        StoreContext& context = m_coreDataManager.viewContext();
        const std::optional<Row> found = context.read(
            [&] { return rows::fetchFirst<LLMModel>(context, QStringLiteral("WHERE id = ?"), { id }); });
        if (!found)
            return std::nullopt;
        return LLMModelInfo::fromRow(found->row);
    });
}

QCoro::Task<void> LLMModelRepository::saveModels(QList<LLMModelInfo> models)
{
    reportingDataAccess([&] {
        StoreContext& context = m_coreDataManager.viewContext();
        context.write([&] {
            for (const LLMModelInfo& model : models) {
                LLMModel row;
                row.id = model.id;
                row.name = model.name;
                row.provider = model.provider;
                row.keepAliveMinutes = model.keepAliveMinutes.value_or(kDefaultKeepAliveMinutes);
                row.temperature = model.temperature.value_or(kDefaultTemperature);
                row.maxTokens = model.maxTokens;
                // Sees rows inserted earlier in this call, so a repeated id updates one row.
                if (const std::optional<Row> found
                    = rows::fetchFirst<LLMModel>(context, QStringLiteral("WHERE id = ?"), { model.id }))
                    rows::updateChanged(context, found->pk, found->row, row);
                else
                    rows::insert(context, row);
            }
        });
    });
    co_return;
}

} // namespace velquin
