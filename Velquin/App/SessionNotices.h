#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace velquin {

// The session's wake and return notices from logind on the system bus: the computer woke from
// sleep (PrepareForSleep(false)), or this user's session became the active one again (its
// "Active" property turned true after a switch of users). Without logind nothing is ever sent.
class SessionNotices : public QObject
{
    Q_OBJECT
public:
    explicit SessionNotices(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

signals:
    void didWake();
    void sessionDidBecomeActive();
    // This process's login session was found (its return can be told from now on).
    void sessionFound();

private slots:
    void onPrepareForSleep(bool start);
    void onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&);

private:
    void followSession(const QString& path);

    QDBusConnection m_bus;
};

} // namespace velquin
