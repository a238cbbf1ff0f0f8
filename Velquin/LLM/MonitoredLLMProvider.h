#pragma once

#include "LLM/LLMProviderType.h"
#include "Platform/AvailabilityHelper.h"

namespace velquin {

// A provider whose availability is kept by an AvailabilityHelper: the flag, its publisher and the
// on-demand check all come from the helper. The provider supplies the period and the question.
class MonitoredLLMProvider : public LLMProviderType
{
    Q_OBJECT
public:
    bool isAvailable() const override { return m_availabilityHelper->isAvailable(); }
    QMetaObject::Connection subscribeAvailability(
        QObject* context, std::function<void(bool)> handler) override;
    QCoro::Task<bool> checkAvailability() override;

    AvailabilityHelper& availabilityHelper() { return *m_availabilityHelper; }

protected:
    using LLMProviderType::LLMProviderType;

    // Builds the helper (a child of this provider, so it stops checking when the provider goes)
    // and starts its monitoring: one check now, then one per period. Called once, at the end of
    // the provider's own construction. A check that throws answers "not available"; the reason is
    // logged as `unavailableText` followed by it, once per new reason so that a long outage does
    // not fill the log. Our errors give their text (which carries no secret); any other exception
    // is named by its type only, since its message could hold anything.
    void startAvailabilityMonitoring(
        double checkIntervalSeconds, AvailabilityHelper::Check check, QString unavailableText = {});

private:
    AvailabilityHelper* m_availabilityHelper = nullptr;
};

} // namespace velquin
