#pragma once

#include "Store/CoreDataManagerType.h"
#include "Store/UserPreferencesRepositoryType.h"

#include <functional>

namespace velquin {

// The single preferences row, on the main thread's connection. Each call is one transaction: when
// its save fails the caller gets LLMError::dataAccessError and the stored row is as before the call
// (nothing stays pending to be written by a later, unrelated save).
class UserPreferencesRepository final : public UserPreferencesRepositoryType
{
public:
    using Clock = std::function<QDateTime()>;

    explicit UserPreferencesRepository(CoreDataManagerType& coreDataManager,
        QString defaultPreferencesId = kDefaultPreferencesId, Clock clock = {});

    QCoro::Task<UserPreferencesInfo> fetchPreferences() override;
    QCoro::Task<void> updateSelectedLLMModelID(std::optional<QString> id) override;
    QCoro::Task<void> updateSelectedProvider(LLMProvider provider) override;
    QCoro::Task<void> updateAutoDetectMeetings(bool enabled) override;
    QCoro::Task<void> updateAutoSummarizeEnabled(bool enabled) override;
    QCoro::Task<void> updateSummaryPromptTemplate(std::optional<QString> promptTemplate) override;
    QCoro::Task<void> updateOnboarded(bool onboarded) override;

private:
    UserPreferencesInfo fetchOrCreate();
    void update(const std::function<void(UserPreferences&)>& change);
    UserPreferences creationValues() const;

    CoreDataManagerType& m_coreDataManager;
    QString m_defaultPreferencesId;
    Clock m_clock;
};

} // namespace velquin
