#pragma once

#include "Store/LLMModelRepositoryType.h"

#include <QList>

#include <functional>

namespace velquin::test {

// In-memory model records with the repository's rules (sorted by name, upsert by id, all or
// nothing). `failNext` makes the next call throw the store's error; `saveGate`, when set, is
// awaited inside saveModels before anything is written, so tests can interleave saves.
class FakeLLMModelRepository : public LLMModelRepositoryType
{
public:
    QCoro::Task<QList<LLMModelInfo>> fetchAllModels() override;
    QCoro::Task<std::optional<LLMModelInfo>> fetchModel(QString id) override;
    QCoro::Task<void> saveModels(QList<LLMModelInfo> models) override;

    QList<LLMModelInfo> rows;
    int saveCount = 0;
    bool failNext = false;
    std::function<QCoro::Task<void>()> saveGate;
};

} // namespace velquin::test
