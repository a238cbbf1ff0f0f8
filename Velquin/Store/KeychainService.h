#pragma once

#include "Platform/SecretStore.h"
#include "Store/KeychainServiceType.h"

namespace velquin {

// API keys as generic-password items of one service name, one item per account, in the desktop's
// secret store. Synchronous. Never writes a key anywhere else and never logs one.
class KeychainService final : public KeychainServiceType
{
public:
    KeychainService(QString service, SecretStore& store);

    QString service() const { return m_service; }

    void save(const QString& key, const QString& value) override;
    std::optional<QString> retrieve(const QString& account) override;
    void deleteItem(const QString& account) override;
    bool exists(const QString& account) override;

private:
    void update(const QString& key, const QString& value);

    QString m_service;
    SecretStore& m_store;
};

} // namespace velquin
