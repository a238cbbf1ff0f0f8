#pragma once

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <memory>

namespace velquin {

// One published yes/no answer to "can this service be used now?", for an owner that supplies the
// question as an asynchronous check.
class AvailabilityHelperType
{
public:
    virtual ~AvailabilityHelperType() = default;

    virtual bool isAvailable() const = 0;
    // The publisher of the flag: a QObject whose availabilityPublished(bool) fires on every
    // assignment. Subscribers read isAvailable() for the current value when they connect.
    virtual QObject* isAvailablePublisher() = 0;
    virtual void startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
    virtual QCoro::Task<bool> checkAvailability() = 0;
};

// Asks once when monitoring starts and then on a fixed period, and publishes every answer, equal
// answers included: subscribers that only want changes drop repeats themselves. Everything runs
// on the thread that owns the object (the main thread). Firings never wait for an earlier check,
// so a slow check can overlap the next one; each publishes its answer when it completes.
class AvailabilityHelper : public QObject, public AvailabilityHelperType
{
    Q_OBJECT
public:
    // The check has no error channel: an owner maps its own failures to false. It is held for the
    // helper's lifetime, so an owner captures itself weakly and answers false once it is gone.
    using Check = std::function<QCoro::Task<bool>()>;

    AvailabilityHelper(double checkIntervalSeconds, Check availabilityCheck, QObject* parent = nullptr);
    ~AvailabilityHelper() override;

    bool isAvailable() const override { return m_isAvailable; }
    QObject* isAvailablePublisher() override { return this; }
    double checkInterval() const { return m_checkInterval; }
    bool isMonitoring() const { return m_monitoringTimer != nullptr; }

    void startMonitoring() override;
    void stopMonitoring() override;
    QCoro::Task<bool> checkAvailability() override;

    // Calls `handler` with the current value now and then with every published value, for as long
    // as `context` lives.
    QMetaObject::Connection subscribe(QObject* context, std::function<void(bool)> handler);

signals:
    void availabilityPublished(bool available);

private:
    void publish(bool available);

    bool m_isAvailable = false;
    double m_checkInterval;
    // Shared so that a check still running keeps its closure alive when the helper goes away.
    std::shared_ptr<Check> m_availabilityCheck;
    std::unique_ptr<QTimer> m_monitoringTimer;
};

} // namespace velquin
