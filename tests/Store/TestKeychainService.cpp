/*
 * Checks the keychain service and the API key validator over a fake store whose contents and
 * failures the tests control. Each test makes its own fake with a KeychainService on it, acts
 * through the service, and often looks into the fake's items to see what was really stored. Text
 * goes in as UTF-8 bytes under the pair of service and account, and a failing status from the
 * store has to come back in a KeychainError with the same number.
 */
#include "FakeSecretStore.h"
#include "LogCapture.h"
#include "Store/KeychainAPIValidator.h"
#include "Store/KeychainService.h"

#include <QtTest>

using namespace velquin;

namespace {
const QString kService = QStringLiteral("com.velquin.app");
const QString kAccount = QStringLiteral("com.velquin.transcription.openai_api_key");
} // namespace

class TestKeychainService : public QObject
{
    Q_OBJECT

private slots:
    void savingTwiceLeavesOneItemWithTheSecondValue()
    {
        test::FakeSecretStore store;
        KeychainService keychain(kService, store);
        keychain.save(kAccount, "first");
        keychain.save(kAccount, QString::fromUtf8("zweiter Schl\u00fcssel"));
        QCOMPARE(store.items().size(), 1);
        // Compares the raw bytes, not the decoded text: the u with two dots must lie there as the
        // two bytes 0xC3 0xBC.
        QCOMPARE(store.items().value({ kService, kAccount }),
            QString::fromUtf8("zweiter Schl\u00fcssel").toUtf8());
        QCOMPARE(keychain.retrieve(kAccount), std::optional(QString::fromUtf8("zweiter Schl\u00fcssel")));
        QVERIFY(keychain.exists(kAccount));
        QVERIFY(!KeychainService("other.service", store).exists(kAccount)); // items belong to one service
    }

    // A missing item is no error. Reading gives no value and deleting returns quietly, both before
    // the first save and after a delete.
    void missingItemReadsAsNoneAndDeletesQuietly()
    {
        test::FakeSecretStore store;
        KeychainService keychain(kService, store);
        QCOMPARE(keychain.retrieve(kAccount), std::nullopt);
        keychain.deleteItem(kAccount);
        keychain.save(kAccount, "k");
        keychain.deleteItem(kAccount);
        QVERIFY(!keychain.exists(kAccount));
        QCOMPARE(keychain.retrieve(kAccount), std::nullopt);
    }

    void badTextIsInvalidData()
    {
        test::FakeSecretStore store;
        KeychainService keychain(kService, store);
        // put() places the bytes in the fake directly, since save() starts from text and would
        // encode it. Neither 0xFF nor 0xFE can occur in valid UTF-8.
        store.put(kService, kAccount, QByteArray("\xff\xfe not utf-8"));
        try {
            keychain.retrieve(kAccount);
            QFAIL("expected invalidData");
        } catch (const KeychainError& error) {
            QCOMPARE(error.errorCase(), KeychainError::Case::invalidData);
            QCOMPARE(error.errorDescription(), "Invalid data provided for keychain operation");
        }
        // U+D800 is the first half of a surrogate pair without its second half, so the string has
        // no valid UTF-8 form. Storing it with a replacement character would quietly change the
        // secret; save() has to throw and leave no item.
        const QString loneSurrogate = QString(QChar(0xD800)) + "abc";
        QVERIFY_THROWS_EXCEPTION(KeychainError, keychain.save("other", loneSurrogate));
        QVERIFY(!store.items().contains({ kService, "other" }));
    }

    void storeFailuresSurfaceWithTheirStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("no secret service") << SecretStatus::NotAvailable;
        QTest::newRow("keyring locked") << SecretStatus::InteractionNotAllowed;
        QTest::newRow("service error") << SecretStatus::InternalError;
    }
    // Saves one value while the store works, then makes the store fail and expects the three calls
    // to throw with exactly the status that was set.
    void storeFailuresSurfaceWithTheirStatus()
    {
        QFETCH(int, status);
        test::FakeSecretStore store;
        KeychainService keychain(kService, store);
        keychain.save(kAccount, "kept");
        store.setFailWith(status);
        const QString expected = "Keychain operation failed with status: " + QString::number(status);
        const std::function<void()> calls[] = {
            [&] { keychain.save(kAccount, "new"); },
            [&] { keychain.retrieve(kAccount); },
            [&] { keychain.deleteItem(kAccount); },
        };
        // The calls share one store, so a call that changed the item despite its error would show
        // up in the last comparison.
        for (const auto& call : calls) {
            try {
                call();
                QFAIL("expected unexpectedStatus");
            } catch (const KeychainError& error) {
                QCOMPARE(error.errorCase(), KeychainError::Case::unexpectedStatus);
                QCOMPARE(error.status(), status);
                QCOMPARE(error.errorDescription(), expected);
            }
        }
        // exists() doesn't throw on a store failure but answers false. A false therefore doesn't
        // prove that the item is absent: it is still there, as the next check shows.
        QVERIFY(!keychain.exists(kAccount));
        QCOMPARE(store.items().value({ kService, kAccount }), QByteArray("kept"));
    }

    // Here the update fails while reading goes on working, so the old value can be fetched through
    // the service. An item that exists must not be lost when its replacement fails.
    void failedUpdateOfAnExistingItemIsReported()
    {
        test::FakeSecretStore store;
        KeychainService keychain(kService, store);
        keychain.save(kAccount, "old");
        store.setFailUpdateWith(SecretStatus::InteractionNotAllowed);
        QVERIFY_THROWS_EXCEPTION(KeychainError, keychain.save(kAccount, "new"));
        QCOMPARE(keychain.retrieve(kAccount), std::optional<QString>("old"));
    }

    void validator_data()
    {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<int>("failWith");
        QTest::addColumn<APIKeyValidationResult>("expected");
        using S = std::optional<QString>;
        // S() means that nothing is saved, and a failWith of 0 lets the store work normally.
        QTest::newRow("none") << S() << 0 << APIKeyValidationResult::missing;
        QTest::newRow("blanks only") << S(" \n\t ") << 0 << APIKeyValidationResult::missing;
        // The prefix "sk-or-" has 6 characters, so 4 more make 10, one too few. The next row adds
        // a fifth, and 11 is the shortest length accepted.
        QTest::newRow("prefix, 10 characters") << S("sk-or-abcd") << 0 << APIKeyValidationResult::malformed;
        QTest::newRow("prefix, 11 characters") << S("sk-or-abcde") << 0 << APIKeyValidationResult::valid;
        QTest::newRow("11 characters in blanks")
            << S("  sk-or-abcde\n") << 0 << APIKeyValidationResult::valid;
        QTest::newRow("other prefix")
            << S("sk-proj-0123456789abcdef") << 0 << APIKeyValidationResult::malformed;
        // The letter e and the combining accent U+0301 are two code units but one visible
        // character. The string has 11 units and 10 characters, so the result shows that
        // characters are counted.
        QTest::newRow("prefix, 10 characters with a combining mark")
            << S(QString::fromUtf8("sk-or-abce\u0301")) << 0 << APIKeyValidationResult::malformed;
        // The key itself is well formed, but a key that can't be read is reported as missing, not
        // as an error.
        QTest::newRow("store unavailable")
            << S("sk-or-abcdefghij") << int(SecretStatus::NotAvailable) << APIKeyValidationResult::missing;
    }
    void validator()
    {
        QFETCH(std::optional<QString>, stored);
        QFETCH(int, failWith);
        QFETCH(APIKeyValidationResult, expected);
        test::FakeSecretStore store;
        KeychainService keychain(kService, store);
        if (stored)
            keychain.save(kOpenRouterKeychainAccount, *stored);
        // Comes after the save, which would otherwise throw in the row where the store is
        // unavailable.
        store.setFailWith(failWith);
        test::LogCapture log;
        KeychainAPIValidator validator(keychain);
        QCOMPARE(validator.validate(), expected);
        if (stored) {
            // Makes the store work again so that the saved value can be compared.
            store.setFailWith(0);
            QCOMPARE(keychain.retrieve(kOpenRouterKeychainAccount), stored); // not trimmed in place
            // A value of blanks trims to an empty string, which is contained in any text, so the
            // log can't be searched for it.
            if (!stored->trimmed().isEmpty())
                QVERIFY(!log.contains(stored->trimmed()));
        }
    }
};

QTEST_GUILESS_MAIN(TestKeychainService)
#include "TestKeychainService.moc"
