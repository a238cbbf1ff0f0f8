#pragma once

#include "Platform/Error.h"

#include <QString>

#include <optional>

namespace velquin {

inline const QString kOpenRouterKeychainAccount = QStringLiteral("com.velquin.openrouter_api_key");
inline const QString kDefaultKeychainService = QStringLiteral("com.velquin.app");

class KeychainError : public Error
{
public:
    enum class Case { unexpectedStatus, invalidData, itemNotFound, duplicateItem };

    static KeychainError unexpectedStatus(qint32 status)
    {
        return { Case::unexpectedStatus, status,
                 QStringLiteral("Keychain operation failed with status: ") + QString::number(status) };
    }
    static KeychainError invalidData() { return { Case::invalidData, 0, QStringLiteral("Invalid data provided for keychain operation") }; }
    static KeychainError itemNotFound() { return { Case::itemNotFound, 0, QStringLiteral("Item not found in keychain") }; }
    static KeychainError duplicateItem() { return { Case::duplicateItem, 0, QStringLiteral("Item already exists in keychain") }; }

    Case errorCase() const { return m_case; }
    qint32 status() const { return m_status; }

private:
    KeychainError(Case c, qint32 status, QString text)
        : Error(std::move(text))
        , m_case(c)
        , m_status(status)
    {
    }
    Case m_case;
    qint32 m_status;
};

// API keys by account name, in the desktop's secret store. Synchronous.
class KeychainServiceType
{
public:
    virtual ~KeychainServiceType() = default;

    virtual void save(const QString& key, const QString& value) = 0;            // throws KeychainError
    virtual std::optional<QString> retrieve(const QString& account) = 0;         // throws KeychainError
    virtual void deleteItem(const QString& account) = 0;                        // throws KeychainError
    virtual bool exists(const QString& account) = 0;                            // never throws
};

enum class APIKeyValidationResult { valid, missing, malformed };

class KeychainAPIValidatorType
{
public:
    virtual ~KeychainAPIValidatorType() = default;
    virtual APIKeyValidationResult validate() = 0;
};

} // namespace velquin
