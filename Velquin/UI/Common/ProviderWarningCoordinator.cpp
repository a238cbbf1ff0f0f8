#include "UI/Common/ProviderWarningCoordinator.h"

#include "LLM/LLMService.h"
#include "LLM/LLMServiceType.h"
#include "Platform/Error.h"
#include "Processing/CloudProcessingService.h"
#include "Store/UserPreferencesRepositoryType.h"

#include <QTimer>

namespace velquin {

ProviderWarningCoordinator::ProviderWarningCoordinator(WarningManagerType& warningManager,
    LLMServiceType& llmService, UserPreferencesRepositoryType& preferences,
    CloudPreferences& cloudPreferences, QString warningId, QObject* parent)
    : QObject(parent)
    , m_warningManager(warningManager)
    , m_llmService(llmService)
    , m_preferences(preferences)
    , m_cloudPreferences(&cloudPreferences)
    , m_warningId(std::move(warningId))
{
}

WarningItem ProviderWarningCoordinator::openRouterWarning(const QString& id)
{
    return { id, QStringLiteral("OpenRouter Unavailable"),
        QStringLiteral("Cannot connect to OpenRouter. Check your internet connection and API key."),
        QStringLiteral("network-offline"), WarningSeverity::warning };
}

WarningItem ProviderWarningCoordinator::localModelWarning(const QString& id)
{
    return { id, QStringLiteral("No Local Model"),
        QStringLiteral("Download a summary model in Settings → Summary Model to summarize on-device."),
        QStringLiteral("folder-download"), WarningSeverity::warning };
}

void ProviderWarningCoordinator::start()
{
    if (m_started)
        return;
    const QList<LLMProviderType*> providers = m_llmService.availableProviders();
    if (providers.isEmpty()) {
        QTimer::singleShot(retryDelay, this, [this] { start(); });
        return;
    }
    m_started = true;
    // Every value of any provider, and every value of the switch, leads to one evaluation; the
    // value itself only triggers it (the evaluation reads the current flags).
    for (LLMProviderType* provider : providers) {
        provider->subscribeAvailability(this, [this](bool) {
            if (m_cloudPreferences)
                handleChange(m_cloudPreferences->useCloud());
        });
    }
    if (m_cloudPreferences)
        connect(m_cloudPreferences, &CloudPreferences::useCloudChanged, this,
            [this](bool on) { handleChange(on); });
}

void ProviderWarningCoordinator::handleChange(bool useCloud)
{
    if (useCloud) {
        m_warningManager.removeWarning(m_warningId);
        return;
    }
    QCoro::connect(evaluate(), this, [] {});
}

QCoro::Task<void> ProviderWarningCoordinator::evaluate()
{
    QPointer<ProviderWarningCoordinator> self(this);
    UserPreferencesInfo preferences;
    try {
        auto read = m_preferences.fetchPreferences();
        preferences = co_await std::move(read);
    } catch (const std::exception&) {
        // A broken store says nothing about the providers: no guess.
        if (self)
            m_warningManager.removeWarning(m_warningId);
        co_return;
    }
    if (!self)
        co_return;
    if (m_cloudPreferences && m_cloudPreferences->useCloud()) {
        m_warningManager.removeWarning(m_warningId);
        co_return;
    }
    const QString wanted = LLMService::providerName(preferences.selectedProvider).toLower();
    LLMProviderType* found = nullptr;
    for (LLMProviderType* provider : m_llmService.availableProviders()) {
        if (provider->name().toLower() == wanted) {
            found = provider;
            break;
        }
    }
    if (found && found->isAvailable()) {
        m_warningManager.removeWarning(m_warningId);
        co_return;
    }
    m_warningManager.updateWarning(preferences.selectedProvider == LLMProvider::openRouter
            ? openRouterWarning(m_warningId)
            : localModelWarning(m_warningId));
}

} // namespace velquin
