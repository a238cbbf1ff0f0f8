#pragma once

#include "Store/LLMError.h"
#include "Store/Records.h"

#include <QCoroTask>

#include <optional>

namespace velquin {

inline const QString kDefaultPreferencesId = QStringLiteral("default-preferences");

// The single preferences row, created by whichever call comes first. Runs on the main thread;
// store failures are thrown as LLMError::dataAccessError. A failed save changes nothing.
class UserPreferencesRepositoryType
{
public:
    virtual ~UserPreferencesRepositoryType() = default;

    virtual QCoro::Task<UserPreferencesInfo> fetchPreferences() = 0;
    virtual QCoro::Task<void> updateSelectedLLMModelID(std::optional<QString> id) = 0;
    virtual QCoro::Task<void> updateSelectedProvider(LLMProvider provider) = 0;
    virtual QCoro::Task<void> updateAutoDetectMeetings(bool enabled) = 0;
    virtual QCoro::Task<void> updateAutoSummarizeEnabled(bool enabled) = 0;
    virtual QCoro::Task<void> updateSummaryPromptTemplate(std::optional<QString> promptTemplate) = 0;
    virtual QCoro::Task<void> updateOnboarded(bool onboarded) = 0;
};

} // namespace velquin
