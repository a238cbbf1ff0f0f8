#include "Platform/NotificationHub.h"

#include <QThread>

#include <algorithm>

namespace velquin {

NotificationHub& NotificationHub::instance()
{
    static NotificationHub hub;
    return hub;
}

void NotificationHub::post(const QString& name, const QVariantMap& userInfo)
{
    std::vector<std::shared_ptr<Delivery>> direct;
    {
        // The lock keeps every listed context alive while it is used here: a context being
        // destroyed on its own thread waits in its destroyed() handler for this lock, and the
        // events queued to it below are discarded by its destructor after that.
        QMutexLocker lock(&m_mutex);
        for (const Observer& o : m_observers) {
            if (o.name != name)
                continue;
            if (o.context->thread() == QThread::currentThread()) {
                direct.push_back(o.delivery); // called below, outside the lock
            } else {
                QMetaObject::invokeMethod(
                    o.context,
                    [delivery = o.delivery, userInfo] {
                        if (!delivery->removed.load())
                            delivery->handler(userInfo);
                    },
                    Qt::QueuedConnection);
            }
        }
    }
    // A handler may remove a later observer or delete its context (on this thread): that marks it.
    for (const auto& delivery : direct) {
        if (!delivery->removed.load())
            delivery->handler(userInfo);
    }
}

NotificationHub::Token NotificationHub::addObserver(const QString& name, QObject* context, Handler handler)
{
    Q_ASSERT(context);
    auto delivery = std::make_shared<Delivery>();
    delivery->handler = std::move(handler);
    QMutexLocker lock(&m_mutex);
    const Token token = m_nextToken++;
    // Emitted on the context's own thread while it is being destroyed, before it is freed.
    QMetaObject::Connection watch = QObject::connect(context, &QObject::destroyed, [this, token] {
        QMutexLocker lock(&m_mutex);
        forget(token);
    });
    m_observers.push_back(Observer { token, name, context, std::move(delivery), watch });
    return token;
}

void NotificationHub::removeObserver(Token token)
{
    QMutexLocker lock(&m_mutex);
    forget(token);
}

void NotificationHub::forget(Token token)
{
    const auto found = std::find_if(
        m_observers.begin(), m_observers.end(), [token](const Observer& o) { return o.token == token; });
    if (found == m_observers.end())
        return;
    found->delivery->removed.store(true);
    QObject::disconnect(found->watch);
    m_observers.erase(found);
}

} // namespace velquin
