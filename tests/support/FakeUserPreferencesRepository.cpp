#include "FakeUserPreferencesRepository.h"

namespace velquin::test {

FakeUserPreferencesRepository::FakeUserPreferencesRepository()
{
    preferences.id = kDefaultPreferencesId;
    preferences.autoSummarizeEnabled = true;
    preferences.selectedProvider = LLMProvider::mlx;
}

void FakeUserPreferencesRepository::checkWrite()
{
    if (failWrites)
        throw LLMError::dataAccessError(QStringLiteral("The store is not available."));
}

QCoro::Task<UserPreferencesInfo> FakeUserPreferencesRepository::fetchPreferences()
{
    if (failReads)
        throw LLMError::dataAccessError(QStringLiteral("The store is not available."));
    if (fetchGate) {
        auto gate = fetchGate();
        co_await std::move(gate);
    }
    co_return UserPreferencesInfo(preferences); // a copy: QCoro moves from a co_returned lvalue
}

QCoro::Task<void> FakeUserPreferencesRepository::updateSelectedLLMModelID(std::optional<QString> id)
{
    checkWrite();
    preferences.selectedLLMModelID = id;
    co_return;
}

QCoro::Task<void> FakeUserPreferencesRepository::updateSelectedProvider(LLMProvider provider)
{
    checkWrite();
    preferences.selectedProvider = provider;
    co_return;
}

QCoro::Task<void> FakeUserPreferencesRepository::updateAutoDetectMeetings(bool enabled)
{
    checkWrite();
    preferences.autoDetectMeetings = enabled;
    co_return;
}

QCoro::Task<void> FakeUserPreferencesRepository::updateAutoSummarizeEnabled(bool enabled)
{
    checkWrite();
    preferences.autoSummarizeEnabled = enabled;
    co_return;
}

QCoro::Task<void> FakeUserPreferencesRepository::updateSummaryPromptTemplate(
    std::optional<QString> promptTemplate)
{
    checkWrite();
    preferences.summaryPromptTemplate = promptTemplate;
    co_return;
}

QCoro::Task<void> FakeUserPreferencesRepository::updateOnboarded(bool onboarded)
{
    checkWrite();
    preferences.onboarded = onboarded;
    co_return;
}

} // namespace velquin::test
