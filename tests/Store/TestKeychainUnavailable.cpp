/*
 * Shows that keychain calls report an error and leave nothing behind when the secret service is
 * absent, out of reach or locked. The program has two modes: started normally it runs the test,
 * and with --child it makes the calls and prints one line for each. For each row the parent
 * prepares a bus, starts itself as the child in a changed environment, stops the daemons, and then
 * compares the output and looks for files. The environment must be complete before the child
 * starts, since that is how the child learns which bus to use.
 */
#include "Platform/SecretStore.h"
#include "Store/KeychainService.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstdio>

using namespace velquin;

namespace {

// Parent and child are the same program and share this constant, so the parent can search the
// child's output for the very text the child tried to save.
const QString kSecret = QStringLiteral("sk-or-v1-must-not-land-anywhere-4711");

// Child mode: every keychain call against whatever session bus the environment names, one line per
// call ("save unexpectedStatus -25291"). A separate process because libsecret and GDBus keep their
// first connection for the life of a process.
int runChild()
{
    // Declared before the service that refers to it, and so destroyed after it.
    auto store = makeSystemSecretStore();
    KeychainService keychain(QStringLiteral("com.velquin.test.absent"), *store);
    // The order is part of the expected output: the parent compares the lines as one exact text.
    const std::pair<const char*, std::function<void()>> calls[] = {
        { "save", [&] { keychain.save(kOpenRouterKeychainAccount, kSecret); } },
        { "retrieve", [&] { keychain.retrieve(kOpenRouterKeychainAccount); } },
        { "delete", [&] { keychain.deleteItem(kOpenRouterKeychainAccount); } },
    };
    for (const auto& [name, call] : calls) {
        // Stays as it is when a call returns normally, and the parent's comparison then fails.
        QString outcome = QStringLiteral("succeeded");
        try {
            call();
        } catch (const KeychainError& error) {
            outcome = error.errorDescription();
        }
        std::printf("%s: %s\n", name, qPrintable(outcome));
    }
    // Stands apart from the table because exists() answers with a bool instead of throwing when
    // the store can't be reached.
    std::printf("exists: %s\n", keychain.exists(kOpenRouterKeychainAccount) ? "true" : "false");
    return 0;
}

} // namespace

class TestKeychainUnavailable : public QObject
{
    Q_OBJECT

    // A real gnome-keyring on the given private bus, its login keyring created unlocked and then
    // locked again over D-Bus (locking needs no prompt; unlocking would).
    static bool startLockedKeyring(QProcess& keyring, const QString& busAddress, const QString& folder)
    {
        // The daemon and the dbus-send calls below get the same environment, so they meet on the
        // private bus and not on the user's.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        // The keyring's files go to the bus folder. In the child's home they would be taken for
        // files that a keychain call had written.
        env.insert("XDG_DATA_HOME", folder + "/keyring-data");
        env.insert("XDG_RUNTIME_DIR", folder);
        QDir().mkpath(folder + "/keyring-data");
        keyring.setProcessEnvironment(env);
        keyring.start("gnome-keyring-daemon", { "--foreground", "--unlock", "--components=secrets" });
        if (!keyring.waitForStarted(5000)) {
            qWarning("gnome-keyring-daemon (package gnome-keyring) is needed for this test");
            return false;
        }
        // With --unlock the daemon reads the password from its standard input up to the end, so
        // the channel has to be closed before it can go on.
        keyring.write("test-password");
        keyring.waitForBytesWritten(5000);
        keyring.closeWriteChannel();

        // Gives the text of the reply, or an empty string when the call timed out or failed. The
        // checks with contains() thus count a failed call as a no.
        auto busCall = [&](const QStringList& arguments) {
            QProcess call;
            call.setProcessEnvironment(env);
            call.start("dbus-send", QStringList { "--session", "--print-reply" } + arguments);
            const bool ok = call.waitForFinished(5000) && call.exitCode() == 0;
            return ok ? QString::fromUtf8(call.readAllStandardOutput()) : QString();
        };
        // A started process is not yet a ready one, as the daemon takes its name on the bus a
        // little later. Asks about every 50 ms and gives up once 10 seconds have passed.
        QDeadlineTimer deadline(10000);
        while (!busCall({ "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets" })
                    .contains("true")) {
            if (deadline.hasExpired()) {
                qWarning() << "The keyring did not appear on the bus:" << keyring.readAll();
                return false;
            }
            QThread::msleep(50);
        }
        // The reply is not looked at. What counts is the Locked property read next, which tells
        // whether the lock took effect.
        busCall({ "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service.Lock",
            "array:objpath:/org/freedesktop/secrets/aliases/default" });
        return busCall({ "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                           "org.freedesktop.DBus.Properties.Get", "string:org.freedesktop.Secret.Collection",
                           "string:Locked" })
            .contains("boolean true");
    }

private slots:
    void everyCallFailsAndNothingIsWritten_data()
    {
        QTest::addColumn<QString>("bus");
        QTest::addColumn<int>("status");
        QTest::newRow("no session bus") << "none" << SecretStatus::NotAvailable;
        QTest::newRow("bus address that leads nowhere") << "invalid" << SecretStatus::NotAvailable;
        QTest::newRow("bus without a secret service") << "empty" << SecretStatus::NotAvailable;
        // The service answers in this row, so the status must differ from the one for a missing
        // service.
        QTest::newRow("keyring locked") << "locked" << SecretStatus::InteractionNotAllowed;
    }
    void everyCallFailsAndNothingIsWritten()
    {
        QFETCH(QString, bus);
        QFETCH(int, status);
        // Starts empty and serves as each of the folders set below, so that a file written through
        // one of these variables is found at the end.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY"); // with a display, a store could wait on a password prompt
        env.remove("WAYLAND_DISPLAY");
        for (const char* var :
            { "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR" })
            env.insert(var, home.path());

        QTemporaryDir busDir; // destroyed after the daemons below have stopped
        QProcess daemon;
        QProcess keyring;
        if (bus == "none") {
            // Without an address, GDBus can still look for a bus socket in XDG_RUNTIME_DIR. That
            // variable points to the empty home folder, so the user's bus is not found that way.
            env.remove("DBUS_SESSION_BUS_ADDRESS");
        } else if (bus == "invalid") {
            env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-such-bus");
        } else {
            // A private bus that activates nothing, so no keyring can be started on it.
            QFile config(busDir.path() + "/bus.conf");
            QVERIFY(config.open(QIODevice::WriteOnly));
            // The placeholder becomes the bus folder, which keeps the socket out of the home
            // folder that is searched later.
            config.write(QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                             .arg(busDir.path())
                             .toUtf8());
            config.close();
            // --nofork keeps the daemon as the process that QProcess started, so terminate()
            // reaches it, and --print-address writes the address to its standard output.
            daemon.start(
                "dbus-daemon", { "--nofork", "--print-address", "--config-file=" + config.fileName() });
            QVERIFY2(daemon.waitForStarted(5000), "dbus-daemon (package dbus) is needed for this test");
            QVERIFY(daemon.waitForReadyRead(5000));
            // The address is the first line printed. The socket's name is picked by the daemon, so
            // it can't be known beforehand.
            const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
            QVERIFY(!address.isEmpty());
            env.insert("DBUS_SESSION_BUS_ADDRESS", address);
            if (bus == "locked")
                QVERIFY(startLockedKeyring(keyring, address, busDir.path()));
        }

        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), { "--child" });
        QVERIFY(child.waitForFinished(30000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        const QString err = QString::fromUtf8(child.readAllStandardError());
        // The keyring is stopped before the bus it is connected to. In rows that start no daemon,
        // both objects are in the NotRunning state and are passed over.
        for (QProcess* process : { &keyring, &daemon }) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                process->waitForFinished(5000);
            }
        }
        // An exception of another type than KeychainError would end the child abnormally and be
        // noticed here.
        QCOMPARE(child.exitCode(), 0);

        const QString failure = "Keychain operation failed with status: " + QString::number(status);
        // arg() replaces each occurrence of %1, so one call fills in all three lines. The exact
        // comparison also catches an extra or a missing line.
        QCOMPARE(out, QStringLiteral("save: %1\nretrieve: %1\ndelete: %1\nexists: false\n").arg(failure));
        QVERIFY(!out.contains(kSecret) && !err.contains(kSecret));
        // Hidden and system entries are included so that dot files and sockets count as well.
        QDirIterator files(
            home.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        QStringList written;
        while (files.hasNext())
            written << files.next();
        QVERIFY2(written.isEmpty(), qPrintable(written.join(", ")));
    }
};

// Written by hand because --child has to be dealt with before Qt Test reads the arguments, which
// it would reject as unknown.
int main(int argc, char* argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        return runChild();
    }
    QCoreApplication app(argc, argv);
    TestKeychainUnavailable test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestKeychainUnavailable.moc"
