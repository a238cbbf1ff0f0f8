#include "Platform/AvailabilityHelper.h"

#include <QPointer>

namespace velquin {

namespace {

// Starts one check of a helper that may be gone by the time the event loop runs it.
QCoro::Task<void> runCheck(QPointer<AvailabilityHelper> helper)
{
    if (!helper)
        co_return;
    QCoro::Task<bool> check = helper->checkAvailability();
    co_await std::move(check);
}

} // namespace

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
        // The task is built in a statement of its own: GCC 12 may destroy temporaries of a
        // co_await expression twice.
        QCoro::Task<bool> task = (*check)();
        answer = co_await std::move(task);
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
        this, [self = QPointer<AvailabilityHelper>(this)] { runCheck(self); }, Qt::QueuedConnection);

    m_monitoringTimer = std::make_unique<QTimer>();
    m_monitoringTimer->setInterval(std::chrono::milliseconds(qint64(m_checkInterval * 1000.0)));
    m_monitoringTimer->setTimerType(Qt::CoarseTimer);
    QObject::connect(m_monitoringTimer.get(), &QTimer::timeout, this,
        [self = QPointer<AvailabilityHelper>(this)] { runCheck(self); });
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
