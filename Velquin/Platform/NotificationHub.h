#pragma once

#include <QMetaObject>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace velquin {

// The process-wide notification centre: a notification is a name plus a key/value map.
// post() may be called from any thread; each observer is called on the thread of its context
// object (directly when that is the posting thread, otherwise queued to its event loop).
// An observer goes away with removeObserver() or when its context object is destroyed; from then
// on its handler is never called, not even by a post that was already under way.
class NotificationHub
{
public:
    using Handler = std::function<void(const QVariantMap& userInfo)>;
    using Token = quint64;

    static NotificationHub& instance();

    void post(const QString& name, const QVariantMap& userInfo = {});
    Token addObserver(const QString& name, QObject* context, Handler handler);
    void removeObserver(Token token);

private:
    // What a delivery needs once the hub's lock is released.
    struct Delivery
    {
        Handler handler;
        std::atomic<bool> removed { false };
    };
    struct Observer
    {
        Token token;
        QString name;
        // Used from another thread only under m_mutex: the context's destruction removes this
        // entry under the same lock, before the object is gone.
        QObject* context;
        std::shared_ptr<Delivery> delivery;
        QMetaObject::Connection watch;
    };

    void forget(Token token); // under m_mutex

    QMutex m_mutex;
    std::vector<Observer> m_observers;
    Token m_nextToken = 1;
};

} // namespace velquin
