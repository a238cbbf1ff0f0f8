#include "App/NotificationService.h"
#include "App/SessionNotices.h"
#include "TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QtTest>

using namespace velquin;

namespace {

// The desktop's notification server, as the test's own object on the private session bus.
class NotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown
    {
        QString appName, summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Shown> shown;

public slots:
    uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
        const QStringList& actions, const QVariantMap& hints, int)
    {
        shown.append({ appName, summary, body, actions, hints });
        return uint(shown.size() + 40);
    }

public:
    void send(const QString& name, const QVariantList& arguments)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), name);
        signal.setArguments(arguments);
        QDBusConnection::sessionBus().send(signal);
    }
};

// logind's manager and one session, on the private session bus in place of the system bus.
class Login : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public slots:
    QDBusObjectPath GetSessionByPID(uint)
    {
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/_32"));
    }

public:
    void sleep(bool start)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << start;
        QDBusConnection::sessionBus().send(signal);
    }
    void sessionChanged(const QString& interface, bool active)
    {
        QDBusMessage signal
            = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1/session/_32"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        signal << interface << QVariantMap { { QStringLiteral("Active"), active } } << QStringList();
        QDBusConnection::sessionBus().send(signal);
    }
};

// The program's side: a connection of its own to the same bus.
QDBusConnection clientBus()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("velquin-client"));
}

} // namespace

class TestNotifications : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QFAIL("needs the private session bus (source scripts/services.sh; start_test_services)");
    }

    void notificationIsShownAndItsAnswerComesBack()
    {
        NotificationServer server;
        auto bus = QDBusConnection::sessionBus();
        QVERIFY(
            bus.registerObject("/org/freedesktop/Notifications", &server, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.Notifications"));

        NotificationService service(clientBus());
        QSignalSpy answers(&service, &NotificationServiceType::didReceive);
        UserNotification notice;
        notice.title = "Velquin 2.0 is available";
        notice.body = "A newer version of Velquin is out.";
        notice.userInfo = { { "action", "open_app" } };
        notice.actions = { { "open_page", "Open Download Page" } };
        const std::optional<uint> id = test::await(service.post(notice));
        QCOMPARE(id, std::optional<uint>(41));
        QCOMPARE(server.shown.size(), 1);
        QCOMPARE(server.shown[0].appName, QString("Velquin"));
        QCOMPARE(server.shown[0].summary, notice.title);
        QCOMPARE(server.shown[0].body, notice.body);
        QCOMPARE(server.shown[0].actions,
            QStringList({ "default", "Open Velquin", "open_page", "Open Download Page" }));
        QCOMPARE(server.shown[0].hints.value("desktop-entry").toString(), QString("velquin"));

        // Another program's notification, then ours clicked, then our button.
        server.send("ActionInvoked", { uint(7), QString("default") });
        server.send("ActionInvoked", { uint(41), QString("default") });
        QVERIFY(answers.wait(10000));
        QCOMPARE(answers.size(), 1);
        QCOMPARE(answers[0][0].toMap().value("action").toString(), QString("open_app"));
        QCOMPARE(answers[0][1].toString(), QString("default"));
        server.send("ActionInvoked", { uint(41), QString("open_page") });
        QVERIFY(answers.wait(10000));
        QCOMPARE(answers[1][1].toString(), QString("open_page"));

        // Once closed, a late answer for it is not ours to act on.
        notice.userInfo = { { "action", "marker" } };
        QCOMPARE(test::await(service.post(notice)), std::optional<uint>(42));
        server.send("NotificationClosed", { uint(41), uint(2) });
        server.send("ActionInvoked", { uint(41), QString("default") });
        server.send("ActionInvoked", { uint(42), QString("default") }); // arrives after
        QVERIFY(answers.wait(10000));
        QCOMPARE(answers.size(), 3);
        QCOMPARE(answers[2][0].toMap().value("action").toString(), QString("marker"));

        bus.unregisterService("org.freedesktop.Notifications");
        bus.unregisterObject("/org/freedesktop/Notifications");
    }

    // A desktop without a notification server: nothing is shown and nothing fails.
    void withoutANotificationServerNothingIsShown()
    {
        NotificationService service(clientBus());
        UserNotification notice;
        notice.title = "Velquin 2.0 is available";
        QCOMPARE(test::await(service.post(notice)), std::optional<uint>());
    }

    void wakeAndSessionReturnAreReported()
    {
        Login login;
        auto bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerObject("/org/freedesktop/login1", &login, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.login1"));
        SessionNotices notices(clientBus());
        QSignalSpy woke(&notices, &SessionNotices::didWake);
        QSignalSpy back(&notices, &SessionNotices::sessionDidBecomeActive);
        QSignalSpy found(&notices, &SessionNotices::sessionFound);
        QVERIFY(found.wait(10000)); // the session's object is looked up on the bus

        login.sleep(true); // going to sleep: nothing yet
        login.sleep(false);
        QVERIFY(woke.wait(10000));
        QCOMPARE(woke.size(), 1);

        login.sessionChanged("org.freedesktop.login1.User", true); // not the session's interface
        login.sessionChanged("org.freedesktop.login1.Session", false); // switched away
        login.sessionChanged("org.freedesktop.login1.Session", true);
        QVERIFY(back.wait(10000));
        QCOMPARE(back.size(), 1);

        bus.unregisterService("org.freedesktop.login1");
        bus.unregisterObject("/org/freedesktop/login1");
    }
};

QTEST_GUILESS_MAIN(TestNotifications)
#include "TestNotifications.moc"
