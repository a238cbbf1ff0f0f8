#include "App/NotificationService.h"

#include "Platform/Log.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>

#include <QCoroDBusPendingCall>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("NotificationService");
}

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

} // namespace

NotificationService::NotificationService(QDBusConnection bus, QObject* parent)
    : NotificationServiceType(parent)
    , m_bus(std::move(bus))
{
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
        SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
        SLOT(onNotificationClosed(uint, uint)));
}

QCoro::Task<std::optional<uint>> NotificationService::post(UserNotification notification)
{
    QStringList actions { QStringLiteral("default"), QStringLiteral("Open Velquin") };
    for (const auto& [key, label] : notification.actions)
        actions << key << label;
    // Shown as a banner with the desktop's message sound, named after our desktop entry.
    const QVariantMap hints { { QStringLiteral("desktop-entry"), QStringLiteral("velquin") },
        { QStringLiteral("sound-name"), QStringLiteral("message-new-instant") },
        { QStringLiteral("urgency"), QVariant::fromValue(uchar(1)) } };
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Velquin") << uint(0) << QStringLiteral("velquin") << notification.title
         << notification.body << actions << hints << int(-1);
    QPointer<NotificationService> self(this);
    const QDBusPendingCall pending = m_bus.asyncCall(call, 10000);
    co_await pending;
    QDBusPendingReply<uint> reply = pending;
    if (reply.isError()) {
        qCWarning(lc()).noquote() << "Notification not shown:" << reply.error().message();
        co_return std::nullopt;
    }
    const uint id = reply.value();
    if (self)
        m_shown.insert(id, notification.userInfo);
    co_return id;
}

void NotificationService::onActionInvoked(uint id, const QString& actionKey)
{
    const auto it = m_shown.constFind(id);
    if (it == m_shown.constEnd())
        return; // another program's notification
    emit didReceive(*it, actionKey);
}

void NotificationService::onNotificationClosed(uint id, uint)
{
    m_shown.remove(id);
}

} // namespace velquin
