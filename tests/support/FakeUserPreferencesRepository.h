#pragma once

#include "Store/UserPreferencesRepositoryType.h"

namespace velquin::test {

// The single preferences row in memory. `failReads` makes every fetch throw the store's error.
class FakeUserPreferencesRepository : public UserPreferencesRepositoryType
{
public:
    FakeUserPreferencesRepository();

    QCoro::Task<UserPreferencesInfo> fetchPreferences() override;
    QCoro::Task<void> updateSelectedLLMModelID(std::optional<QString> id) override;
    QCoro::Task<void> updateSelectedProvider(LLMProvider provider) override;
    QCoro::Task<void> updateAutoDetectMeetings(bool enabled) override;
    QCoro::Task<void> updateAutoSummarizeEnabled(bool enabled) override;
    QCoro::Task<void> updateSummaryPromptTemplate(std::optional<QString> promptTemplate) override;
    QCoro::Task<void> updateOnboarded(bool onboarded) override;

    UserPreferencesInfo preferences;
    bool failReads = false;
    bool failWrites = false;

private:
    void checkWrite();
};

} // namespace velquin::test
