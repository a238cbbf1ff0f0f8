#pragma once

#include "Platform/SecretStore.h"

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QString>

namespace velquin::test {

// An in-memory secret store for the logic above SecretStore. `failWith` makes every call answer
// that status (a store that is absent, locked or broken); `failUpdateWith` only the update call.
class FakeSecretStore final : public SecretStore
{
public:
    int add(const QString& service, const QString& account, const QByteArray& secret) override;
    int update(const QString& service, const QString& account, const QByteArray& secret) override;
    int copy(const QString& service, const QString& account, QByteArray* secret) override;
    int remove(const QString& service, const QString& account) override;

    void setFailWith(int status) { m_failWith = status; }
    void setFailUpdateWith(int status) { m_failUpdateWith = status; }

    // Direct access for tests: plant raw bytes, look at what is stored.
    void put(const QString& service, const QString& account, const QByteArray& secret);
    QMap<QPair<QString, QString>, QByteArray> items() const;

private:
    mutable QMutex m_mutex;
    QMap<QPair<QString, QString>, QByteArray> m_items;
    int m_failWith = SecretStatus::Success;
    int m_failUpdateWith = SecretStatus::Success;
};

} // namespace velquin::test
