#include "App/SessionNotices.h"

#include "Platform/Log.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <unistd.h>

namespace velquin {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");

} // namespace

SessionNotices::SessionNotices(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    if (!m_bus.isConnected())
        return;
    m_bus.connect(kService, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), this,
        SLOT(onPrepareForSleep(bool)));
    // Our session's object, found by our pid; its "Active" property tells a return to it.
    QDBusMessage call
        = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("GetSessionByPID"));
    call << uint(::getpid());
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        w->deleteLater();
        if (reply.isError()) {
            qCDebug(logCategory("SessionNotices")).noquote()
                << "No login session:" << reply.error().message();
            return;
        }
        followSession(reply.value().path());
    });
}

void SessionNotices::followSession(const QString& path)
{
    m_bus.connect(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"), this,
        SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
    emit sessionFound();
}

void SessionNotices::onPrepareForSleep(bool start)
{
    if (!start)
        emit didWake();
}

void SessionNotices::onSessionPropertiesChanged(
    const QString& interface, const QVariantMap& changed, const QStringList&)
{
    if (interface != kSession)
        return;
    const auto it = changed.constFind(QStringLiteral("Active"));
    if (it != changed.constEnd() && it->toBool())
        emit sessionDidBecomeActive();
}

} // namespace velquin
