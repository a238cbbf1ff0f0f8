#pragma once

#include "Store/KeychainServiceType.h"

#include <QHash>

namespace velquin::test {

// Keychain items in memory. `failRetrieve` makes retrieve() throw like an unreachable store.
class FakeKeychainService : public KeychainServiceType
{
public:
    void save(const QString& key, const QString& value) override { items.insert(key, value); }
    std::optional<QString> retrieve(const QString& account) override
    {
        ++retrieveCount;
        if (failRetrieve)
            throw KeychainError::unexpectedStatus(-25291);
        auto it = items.constFind(account);
        if (it == items.constEnd())
            return std::nullopt;
        return *it;
    }
    void deleteItem(const QString& account) override { items.remove(account); }
    bool exists(const QString& account) override { return items.contains(account); }

    QHash<QString, QString> items;
    bool failRetrieve = false;
    int retrieveCount = 0;
};

} // namespace velquin::test
