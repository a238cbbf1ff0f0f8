#pragma once

#include "Store/KeychainServiceType.h"

namespace velquin {

// Tells whether the stored OpenRouter key looks usable: present, and of OpenRouter's key format.
class KeychainAPIValidator final : public KeychainAPIValidatorType
{
public:
    // The prefix with which OpenRouter issues its API keys.
    static inline const QString kOpenRouterKeyPrefix = QStringLiteral("sk-or-");

    explicit KeychainAPIValidator(KeychainServiceType& keychainService);

    APIKeyValidationResult validate() override;

private:
    KeychainServiceType& m_keychainService;
};

} // namespace velquin
