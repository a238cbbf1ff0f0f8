#pragma once

#include "Store/CoreDataManagerType.h"
#include "Store/LLMModelRepositoryType.h"

namespace velquin {

// The known summary models, on the main thread's connection. saveModels() is one transaction: when
// any entry fails, none is stored, and nothing stays pending for a later save.
class LLMModelRepository final : public LLMModelRepositoryType
{
public:
    static constexpr qint32 kDefaultKeepAliveMinutes = 0;
    static constexpr double kDefaultTemperature = 0.7;

    explicit LLMModelRepository(CoreDataManagerType& coreDataManager);

    QCoro::Task<QList<LLMModelInfo>> fetchAllModels() override;
    QCoro::Task<std::optional<LLMModelInfo>> fetchModel(QString id) override;
    QCoro::Task<void> saveModels(QList<LLMModelInfo> models) override;

private:
    CoreDataManagerType& m_coreDataManager;
};

} // namespace velquin
