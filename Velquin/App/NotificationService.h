#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <QCoroTask>

#include <optional>

namespace velquin {

// A desktop notification: title, text, the data that comes back when the user answers it
// ("action" = "open_app" opens the panel), and buttons beyond the click on the notification itself.
struct UserNotification
{
    QString title;
    QString body;
    QVariantMap userInfo;
    QList<QPair<QString, QString>> actions; // key, label
};

class NotificationServiceType : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // The notification's id, or none when the desktop shows no notifications.
    virtual QCoro::Task<std::optional<uint>> post(UserNotification notification) = 0;

signals:
    // The user clicked a notification of ours ("default") or one of its buttons.
    void didReceive(const QVariantMap& userInfo, const QString& actionKey);
};

// Desktop notifications through org.freedesktop.Notifications on the session bus. A click on the
// notification itself comes back as the action "default".
class NotificationService : public NotificationServiceType
{
    Q_OBJECT
public:
    explicit NotificationService(
        QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    QCoro::Task<std::optional<uint>> post(UserNotification notification) override;

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    QHash<uint, QVariantMap> m_shown; // answers can still come for these
};

} // namespace velquin
