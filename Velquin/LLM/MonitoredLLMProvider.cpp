#include "LLM/MonitoredLLMProvider.h"

namespace velquin {

QMetaObject::Connection MonitoredLLMProvider::subscribeAvailability(
    QObject* context, std::function<void(bool)> handler)
{
    return m_availabilityHelper->subscribe(context, std::move(handler));
}

QCoro::Task<bool> MonitoredLLMProvider::checkAvailability()
{
    return m_availabilityHelper->checkAvailability();
}

void MonitoredLLMProvider::startAvailabilityMonitoring(
    double checkIntervalSeconds, AvailabilityHelper::Check check)
{
    m_availabilityHelper = new AvailabilityHelper(checkIntervalSeconds, std::move(check), this);
    m_availabilityHelper->startMonitoring();
}

} // namespace velquin
