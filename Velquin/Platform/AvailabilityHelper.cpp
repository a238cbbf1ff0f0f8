#include "Platform/AvailabilityHelper.h"

#include <QPointer>

namespace velquin {

AvailabilityHelper::AvailabilityHelper(double checkIntervalSeconds, Check availabilityCheck, QObject* parent)
    : QObject(parent)
    , m_checkInterval(checkIntervalSeconds)
    , m_availabilityCheck(std::make_shared<Check>(std::move(availabilityCheck)))
{
}

AvailabilityHelper::~AvailabilityHelper()
{
    stopMonitoring();
}

void AvailabilityHelper::publish(bool available)
{
    m_isAvailable = available;
    emit availabilityPublished(available);
}

QCoro::Task<bool> AvailabilityHelper::checkAvailability()
{
    QPointer<AvailabilityHelper> self(this);
    auto check = m_availabilityCheck;
    bool answer = false;
    try {
        answer = co_await (*check)();
    } catch (...) {
        // The check has no error channel; a check that throws anyway answers "not available".
        answer = false;
    }
    // A helper released while its check ran has nobody left to tell.
    if (self)
        self->publish(answer);
    co_return answer;
}

void AvailabilityHelper::startMonitoring()
{
    // The immediate check starts from the event loop, like any task: the flag is still false when
    // this returns, even for a check that answers at once.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<AvailabilityHelper>(this)] {
            [](QPointer<AvailabilityHelper> helper) -> QCoro::Task<void> {
                if (helper)
                    co_await helper->checkAvailability();
            }(self);
        },
        Qt::QueuedConnection);

    m_monitoringTimer = std::make_unique<QTimer>();
    m_monitoringTimer->setInterval(std::chrono::milliseconds(qint64(m_checkInterval * 1000.0)));
    m_monitoringTimer->setTimerType(Qt::CoarseTimer);
    QObject::connect(
        m_monitoringTimer.get(), &QTimer::timeout, this, [self = QPointer<AvailabilityHelper>(this)] {
            [](QPointer<AvailabilityHelper> helper) -> QCoro::Task<void> {
                if (helper)
                    co_await helper->checkAvailability();
            }(self);
        });
    m_monitoringTimer->start();
}

void AvailabilityHelper::stopMonitoring()
{
    if (m_monitoringTimer) {
        m_monitoringTimer->stop();
        m_monitoringTimer.reset();
    }
}

QMetaObject::Connection AvailabilityHelper::subscribe(QObject* context, std::function<void(bool)> handler)
{
    handler(m_isAvailable);
    return QObject::connect(this, &AvailabilityHelper::availabilityPublished, context, std::move(handler));
}

} // namespace velquin
