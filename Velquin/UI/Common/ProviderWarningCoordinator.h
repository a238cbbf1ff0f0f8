#pragma once

#include "UI/Common/WarningManager.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>

namespace velquin {

class CloudPreferences;
class LLMServiceType;
class UserPreferencesRepositoryType;

// Keeps one warning up while summaries cannot be written by the provider the user selected: the
// cloud provider is unreachable, or no on-device model is downloaded. With cloud processing on,
// summaries depend on neither and the warning goes. Main thread only.
class ProviderWarningCoordinator : public QObject
{
    Q_OBJECT
public:
    static inline const QString kDefaultWarningId = QStringLiteral("llm_provider_unavailable");

    ProviderWarningCoordinator(WarningManagerType& warningManager, LLMServiceType& llmService,
        UserPreferencesRepositoryType& preferences, CloudPreferences& cloudPreferences,
        QString warningId = kDefaultWarningId, QObject* parent = nullptr);

    // Follows every provider's availability and the cloud switch; each value re-evaluates. With no
    // providers yet it tries again every `retryDelay`.
    void start();
    // One evaluation (the observation's step; also for tests).
    QCoro::Task<void> evaluate();

    std::chrono::milliseconds retryDelay { 1000 };

    static WarningItem openRouterWarning(const QString& id);
    static WarningItem localModelWarning(const QString& id);

private:
    void handleChange(bool useCloud);

    WarningManagerType& m_warningManager;
    LLMServiceType& m_llmService;
    UserPreferencesRepositoryType& m_preferences;
    QPointer<CloudPreferences> m_cloudPreferences;
    QString m_warningId;
    bool m_started = false;
};

} // namespace velquin
