#pragma once

#include "Store/UserPreferencesRepositoryType.h"

#include <functional>

namespace velquin::test {

// The single preferences row in memory. `failReads` makes every fetch throw the store's error;
// `fetchGate`, when set, is awaited inside every fetch, so tests can act while a read is under way.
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
    std::function<QCoro::Task<void>()> fetchGate;
    bool failWrites = false;

private:
    void checkWrite();
};

} // namespace velquin::test
