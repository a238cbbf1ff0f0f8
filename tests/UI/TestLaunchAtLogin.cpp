#include "Platform/Defaults.h"
#include "TestEnvironment.h"
#include "UI/Common/LaunchAtLogin.h"
#include "UI/Common/WarningManager.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace velquin;
namespace login = velquin::launchAtLogin;

namespace {

const QString program = QStringLiteral("/opt/Velquin/bin/velquin");

void writeEntry(const QString& extra = {})
{
    QDir().mkpath(QFileInfo(login::autostartEntryPath()).absolutePath());
    QFile f(login::autostartEntryPath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nType=Application\nExec=velquin --login\n" + extra.toUtf8());
}

// The autostart folder cannot be made: a file sits where it belongs.
void blockAutostartFolder()
{
    const QString folder = QFileInfo(login::autostartEntryPath()).absolutePath();
    QDir().mkpath(QFileInfo(folder).absolutePath());
    QFile f(folder);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

} // namespace

class TestLaunchAtLogin : public QObject
{
    Q_OBJECT

private slots:
    void startupKeepsPreferenceAndEntryInStep_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("entry"); // "none", "enabled", "hidden"
        QTest::addColumn<QJsonValue>("storedAfter");
        QTest::addColumn<bool>("entryAfter");
        const QJsonValue absent(QJsonValue::Undefined);
        QTest::newRow("first launch registers") << absent << "none" << QJsonValue(true) << true;
        QTest::newRow("absent, registered") << absent << "enabled" << absent << true;
        QTest::newRow("entry removed by the user")
            << QJsonValue(true) << "none" << QJsonValue(false) << false;
        QTest::newRow("entry switched off by the desktop")
            << QJsonValue(true) << "hidden" << QJsonValue(false) << false;
        QTest::newRow("off stays off, entry kept")
            << QJsonValue(false) << "enabled" << QJsonValue(false) << true;
        QTest::newRow("off, no entry") << QJsonValue(false) << "none" << QJsonValue(false) << false;
        QTest::newRow("on, registered") << QJsonValue(true) << "enabled" << QJsonValue(true) << true;
        QTest::newRow("a string reads as absent") << QJsonValue("yes") << "none" << QJsonValue(true) << true;
    }
    void startupKeepsPreferenceAndEntryInStep()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, entry);
        QFETCH(QJsonValue, storedAfter);
        QFETCH(bool, entryAfter);
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/Velquin/defaults.json"));
        if (!stored.isUndefined())
            defaults.setValue(login::kPreferenceKey, stored);
        if (entry == "enabled")
            writeEntry();
        else if (entry == "hidden")
            writeEntry("Hidden=true\n");
        WarningManager warnings;
        login::syncLaunchAtLoginAtStartup(defaults, &warnings, program);
        QCOMPARE(defaults.value(login::kPreferenceKey), storedAfter);
        QCOMPARE(login::status() == login::Status::enabled, entryAfter);
        QVERIFY(warnings.activeWarnings().isEmpty());
        if (stored.isString())
            QVERIFY(login::isLaunchAtLoginEnabled(defaults)); // a string reads as on
    }

    // The entry starts the installed program, marked as a launch at login, whatever its path holds.
    void entryStartsThisProgramAtLogin()
    {
        test::TestEnvironment env;
        const QString odd = QStringLiteral("/home/a b/it's \"$HOME\" 100%/velquin");
        QVERIFY(!login::setLaunchAtLogin(true, odd));
        QFile f(login::autostartEntryPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY2(text.contains(
                     QStringLiteral("Exec=\"/home/a b/it's \\\\\"\\\\$HOME\\\\\" 100%%/velquin\" --login\n")),
            qPrintable(text));
        QCOMPARE(login::status(), login::Status::enabled);
        QVERIFY(!login::setLaunchAtLogin(false, odd));
        QCOMPARE(login::status(), login::Status::notRegistered);
        QVERIFY(!QFile::exists(login::autostartEntryPath()));

        QVERIFY(login::wasLaunchedAsLoginItem({ "velquin", "--login" }));
        QVERIFY(!login::wasLaunchedAsLoginItem({ "velquin" }));
        QVERIFY(!login::wasLaunchedAsLoginItem({ "--login" })); // the program's own name
    }

    // A registration that fails leaves the preference as it was and says why; it never claims a
    // login item that does not exist.
    void failedRegistrationRollsThePreferenceBack_data()
    {
        QTest::addColumn<QJsonValue>("before");
        QTest::newRow("was off") << QJsonValue(false);
        QTest::newRow("was absent") << QJsonValue(QJsonValue::Undefined);
    }
    void failedRegistrationRollsThePreferenceBack()
    {
        QFETCH(QJsonValue, before);
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/Velquin/defaults.json"));
        if (!before.isUndefined())
            defaults.setValue(login::kPreferenceKey, before);
        blockAutostartFolder();
        const std::optional<QString> failure = login::applyLaunchAtLoginChoice(true, defaults, program);
        QVERIFY(failure);
        QVERIFY2(failure->contains(QStringLiteral("autostart")), qPrintable(*failure));
        QCOMPARE(defaults.value(login::kPreferenceKey), before);
        defaults.reload();
        QCOMPARE(defaults.value(login::kPreferenceKey), before);
    }

    // The choice cannot be saved (the settings folder cannot be made): the desktop is left as it
    // was, and the user is told, rather than an entry that the next start would contradict.
    void anUnsavedChoiceLeavesTheDesktopAlone()
    {
        test::TestEnvironment env;
        const QString blocker = env.configHome() + QStringLiteral("/Velquin");
        QVERIFY(QDir().mkpath(env.configHome()));
        {
            QFile file(blocker); // a file where the settings folder should be
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        Defaults defaults(blocker + QStringLiteral("/defaults.json"));
        const std::optional<QString> failure = login::applyLaunchAtLoginChoice(true, defaults, program);
        QCOMPARE(failure, std::optional<QString>(QStringLiteral("The setting could not be saved.")));
        QVERIFY(!QFile::exists(login::autostartEntryPath()));
    }

    // The first launch's registration fails: the preference is not left on, and the user sees why.
    void failedFirstRegistrationShowsAWarning()
    {
        test::TestEnvironment env;
        Defaults defaults(env.configHome() + QStringLiteral("/Velquin/defaults.json"));
        blockAutostartFolder();
        WarningManager warnings;
        login::syncLaunchAtLoginAtStartup(defaults, &warnings, program);
        QVERIFY(!defaults.contains(login::kPreferenceKey));
        QCOMPARE(warnings.activeWarnings().size(), 1);
        QCOMPARE(warnings.activeWarnings().first().id, login::kWarningId);
        QVERIFY(warnings.activeWarnings().first().message.contains(QStringLiteral("cannot be created")));
    }
};

QTEST_GUILESS_MAIN(TestLaunchAtLogin)
#include "TestLaunchAtLogin.moc"
