#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace velquin {

// Generic-password items keyed by (service, account), held by the desktop's secret store.
// Status codes keep the numbering the keychain layer reports to users, so an error reads the same
// whichever store sits below.
namespace SecretStatus {
inline constexpr int Success = 0;
inline constexpr int NotAvailable = -25291;         // no secret service on the session bus
inline constexpr int DuplicateItem = -25299;
inline constexpr int ItemNotFound = -25300;
inline constexpr int InteractionNotAllowed = -25308; // the keyring is locked
inline constexpr int InternalError = -26276;         // any other failure of the service
} // namespace SecretStatus

class SecretStore
{
public:
    virtual ~SecretStore() = default;

    // Adds a new item; DuplicateItem when one exists for (service, account).
    virtual int add(const QString& service, const QString& account, const QByteArray& secret) = 0;
    // Replaces the secret of an existing item; ItemNotFound when there is none.
    virtual int update(const QString& service, const QString& account, const QByteArray& secret) = 0;
    // Copies the secret into *secret (may be null to test for presence only).
    virtual int copy(const QString& service, const QString& account, QByteArray* secret) = 0;
    virtual int remove(const QString& service, const QString& account) = 0;
};

// The desktop Secret Service through libsecret (gnome-keyring, KWallet's bridge, ...). Calls are
// synchronous; with no service or a locked default collection they fail with the codes above and
// never fall back to a file.
std::unique_ptr<SecretStore> makeSystemSecretStore();

} // namespace velquin
