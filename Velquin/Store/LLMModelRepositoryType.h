#pragma once

#include "Store/LLMError.h"
#include "Store/Records.h"

#include <QCoroTask>
#include <QList>

#include <optional>

namespace velquin {

// The known summary models. Runs on the main thread; store failures are thrown as
// LLMError::dataAccessError. saveModels() is all or nothing.
class LLMModelRepositoryType
{
public:
    virtual ~LLMModelRepositoryType() = default;

    virtual QCoro::Task<QList<LLMModelInfo>> fetchAllModels() = 0;          // by name ascending
    virtual QCoro::Task<std::optional<LLMModelInfo>> fetchModel(QString id) = 0;
    virtual QCoro::Task<void> saveModels(QList<LLMModelInfo> models) = 0;   // upsert by id
};

} // namespace velquin
