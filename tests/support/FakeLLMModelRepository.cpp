#include "FakeLLMModelRepository.h"

#include <algorithm>

namespace velquin::test {

namespace {
void maybeFail(bool& failNext)
{
    if (failNext) {
        failNext = false;
        throw LLMError::dataAccessError(QStringLiteral("The store is not available."));
    }
}
} // namespace

QCoro::Task<QList<LLMModelInfo>> FakeLLMModelRepository::fetchAllModels()
{
    maybeFail(failNext);
    QList<LLMModelInfo> sorted = rows;
    std::stable_sort(sorted.begin(), sorted.end(),
        [](const LLMModelInfo& a, const LLMModelInfo& b) { return a.name < b.name; });
    co_return sorted;
}

QCoro::Task<std::optional<LLMModelInfo>> FakeLLMModelRepository::fetchModel(QString id)
{
    maybeFail(failNext);
    for (const LLMModelInfo& row : rows) {
        if (row.id == id)
            co_return row;
    }
    co_return std::nullopt;
}

QCoro::Task<void> FakeLLMModelRepository::saveModels(QList<LLMModelInfo> models)
{
    maybeFail(failNext);
    if (saveGate)
        co_await saveGate();
    for (const LLMModelInfo& model : models) {
        auto it = std::find_if(
            rows.begin(), rows.end(), [&](const LLMModelInfo& row) { return row.id == model.id; });
        if (it == rows.end())
            rows.append(model);
        else
            *it = model;
    }
    if (!models.isEmpty())
        ++saveCount;
}

} // namespace velquin::test
