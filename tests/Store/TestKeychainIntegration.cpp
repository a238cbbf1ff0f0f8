/*
 * Runs the keychain service and the API key validator over the desktop's own secret service, so
 * that saving, replacing, reading and deleting are tried on real storage. initTestCase() stops the
 * run unless the prepared bus is announced, and then creates the one store the tests share; each
 * test puts its own KeychainService on top. Items outlast a test and even the process, which is
 * why the service name is random and cleanupTestCase() removes the accounts at the end.
 */
#include "LogCapture.h"
#include "Platform/SecretStore.h"
#include "Store/KeychainAPIValidator.h"
#include "Store/KeychainService.h"
#include "TestEnvironment.h"

#include <QDirIterator>
#include <QUuid>
#include <QtTest>

using namespace velquin;

// The keychain over the real desktop secret store: the unlocked gnome-keyring on the private session
// bus that scripts/test.sh starts.
class TestKeychainIntegration : public QObject
{
    Q_OBJECT

    std::unique_ptr<SecretStore> m_store;
    // A service name of this run only, so runs never see each other's items.
    const QString m_service = "com.velquin.test." + QUuid::createUuid().toString(QUuid::Id128);

private slots:
    // A failure here keeps Qt Test from running the test functions, so a user's own keyring is not
    // used when the variable is unset.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("VELQUIN_TEST_SECRET_SERVICE")) {
            QFAIL("This test needs the private session bus with an unlocked gnome-keyring that "
                  "./scripts/test.sh "
                  "starts (VELQUIN_TEST_SECRET_SERVICE is not set). Run it through ./scripts/test.sh, or: "
                  "bash -c 'source scripts/services.sh; start_test_services; <test binary>; "
                  "stop_test_services'");
        }
        m_store = makeSystemSecretStore();
    }

    void cleanupTestCase()
    {
        // The store is still null if initTestCase() failed before creating it.
        if (!m_store)
            return;
        // Names the accounts used by the tests above and below; a test that uses another account
        // needs an entry here. An item that is already gone does no harm, as the results are
        // ignored.
        for (const QString& account :
            { QStringLiteral("a"), QStringLiteral("bytes"), kOpenRouterKeychainAccount })
            m_store->remove(m_service, account);
    }

    void roundTripOverwriteAndDelete()
    {
        test::TestEnvironment env;
        test::LogCapture log;
        KeychainService keychain(m_service, *m_store);
        // The random tail makes a match in the log or in a file conclusive, and the letters
        // outside ASCII test the way through UTF-8 and back.
        const QString secret
            = QString::fromUtf8("sk-first-\u00e9\u6f22\u5b57-") + QUuid::createUuid().toString(QUuid::Id128);
        const QString second = "sk-second-" + QUuid::createUuid().toString(QUuid::Id128);

        QVERIFY(!keychain.exists("a"));
        QCOMPARE(keychain.retrieve("a"), std::nullopt);
        keychain.save("a", secret);
        QVERIFY(keychain.exists("a"));
        QCOMPARE(keychain.retrieve("a"), std::optional(secret));
        keychain.save("a", second);
        QCOMPARE(keychain.retrieve("a"), std::optional(second));
        // Reads through a second store object, so the value can't come from something the first
        // one remembers. The temporary store lives until the end of the full expression, long
        // enough for retrieve().
        QCOMPARE(KeychainService(m_service, *makeSystemSecretStore()).retrieve("a"), std::optional(second));
        // One item for (service, account): after one delete nothing is left.
        keychain.deleteItem("a");
        QVERIFY(!keychain.exists("a"));
        QCOMPARE(keychain.retrieve("a"), std::nullopt);
        // Deleting an item that no longer exists must not throw.
        keychain.deleteItem("a");

        QVERIFY(!log.contains(secret) && !log.contains(second));
        // Nothing of the key reaches the files of the application.
        QDirIterator it(env.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(!f.readAll().contains(second.toUtf8()), qPrintable(f.fileName()));
        }
    }

    void storedBytesThatAreNotTextAreInvalidData()
    {
        // Added through the store, because save() takes text. 0xC3 opens a two-byte UTF-8
        // sequence, 0x28 can't continue it, and 0xFF has no place in UTF-8 at all.
        QCOMPARE(m_store->add(m_service, "bytes", QByteArray("\xc3\x28\xff")), SecretStatus::Success);
        KeychainService keychain(m_service, *m_store);
        try {
            keychain.retrieve("bytes");
            QFAIL("expected invalidData");
        } catch (const KeychainError& error) {
            QCOMPARE(error.errorCase(), KeychainError::Case::invalidData);
        }
        // The item can't be read as text but still counts as existing, and add() reports it as a
        // duplicate instead of replacing it.
        QVERIFY(keychain.exists("bytes"));
        QCOMPARE(m_store->add(m_service, "bytes", QByteArray("x")), SecretStatus::DuplicateItem);
    }

    void validatorReadsTheRealItem()
    {
        KeychainService keychain(m_service, *m_store);
        KeychainAPIValidator validator(keychain);
        // Holds because no other test here saves to this account.
        QCOMPARE(validator.validate(), APIKeyValidationResult::missing);
        keychain.save(kOpenRouterKeychainAccount, "  sk-or-v1-0123456789\n");
        QCOMPARE(validator.validate(), APIKeyValidationResult::valid);
        // The prefix is right, but with 8 characters the key is too short.
        keychain.save(kOpenRouterKeychainAccount, "sk-or-v1");
        QCOMPARE(validator.validate(), APIKeyValidationResult::malformed);
    }
};

QTEST_GUILESS_MAIN(TestKeychainIntegration)
#include "TestKeychainIntegration.moc"
