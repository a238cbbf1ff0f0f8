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
    std::vector<Observer> targets;
    {
        QMutexLocker lock(&m_mutex);
        std::erase_if(m_observers, [](const Observer& o) { return o.context.isNull(); });
        for (const Observer& o : m_observers) {
            if (o.name == name)
                targets.push_back(o);
        }
    }
    for (const Observer& o : targets) {
        QObject* context = o.context.data();
        if (!context)
            continue;
        if (context->thread() == QThread::currentThread()) {
            o.handler(userInfo);
        } else {
            QMetaObject::invokeMethod(context, [handler = o.handler, userInfo] { handler(userInfo); },
                                      Qt::QueuedConnection);
        }
    }
}

NotificationHub::Token NotificationHub::addObserver(const QString& name, QObject* context, Handler handler)
{
    Q_ASSERT(context);
    QMutexLocker lock(&m_mutex);
    const Token token = m_nextToken++;
    m_observers.push_back(Observer { token, name, QPointer<QObject>(context), std::move(handler) });
    return token;
}

void NotificationHub::removeObserver(Token token)
{
    QMutexLocker lock(&m_mutex);
    std::erase_if(m_observers, [token](const Observer& o) { return o.token == token; });
}

} // namespace velquin
