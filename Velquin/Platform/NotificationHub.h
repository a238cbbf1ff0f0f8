#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace velquin {

// The process-wide notification centre: a notification is a name plus a key/value map.
// post() may be called from any thread; each observer is called on the thread of its context
// object (directly when that is the posting thread, otherwise queued to its event loop).
// An observer goes away with removeObserver() or when its context object is destroyed.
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
    struct Observer {
        Token token;
        QString name;
        QPointer<QObject> context;
        Handler handler;
    };

    QMutex m_mutex;
    std::vector<Observer> m_observers;
    Token m_nextToken = 1;
};

} // namespace velquin
