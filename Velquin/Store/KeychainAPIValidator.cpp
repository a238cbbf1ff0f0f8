#include "Store/KeychainAPIValidator.h"

#include <QTextBoundaryFinder>

namespace velquin {

namespace {

qsizetype userPerceivedLength(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

KeychainAPIValidator::KeychainAPIValidator(KeychainServiceType& keychainService)
    : m_keychainService(keychainService)
{
}

APIKeyValidationResult KeychainAPIValidator::validate()
{
    std::optional<QString> stored;
    try {
        stored = m_keychainService.retrieve(kOpenRouterKeychainAccount);
    } catch (const Error&) {
        // Unreadable counts as absent; the cause was logged by the store without the key.
        return APIKeyValidationResult::missing;
    }
    if (!stored)
        return APIKeyValidationResult::missing;
    const QString key = stored->trimmed();
    if (key.isEmpty())
        return APIKeyValidationResult::missing;
    if (key.startsWith(kOpenRouterKeyPrefix) && userPerceivedLength(key) > 10)
        return APIKeyValidationResult::valid;
    return APIKeyValidationResult::malformed;
}

} // namespace velquin
