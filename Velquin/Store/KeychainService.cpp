#include "Store/KeychainService.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace velquin {

namespace {

// UTF-8 without loss: a lone surrogate cannot be encoded and is refused rather than replaced.
QByteArray utf8OrThrow(const QString& value)
{
    QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QByteArray bytes = encoder.encode(value);
    if (encoder.hasError())
        throw KeychainError::invalidData();
    return bytes;
}

} // namespace

KeychainService::KeychainService(QString service, SecretStore& store)
    : m_service(std::move(service))
    , m_store(store)
{
}

void KeychainService::save(const QString& key, const QString& value)
{
    const QByteArray data = utf8OrThrow(value);
    const int status = m_store.add(m_service, key, data);
    if (status == SecretStatus::Success)
        return;
    if (status == SecretStatus::DuplicateItem) {
        update(key, value);
        return;
    }
    throw KeychainError::unexpectedStatus(status);
}

void KeychainService::update(const QString& key, const QString& value)
{
    const QByteArray data = utf8OrThrow(value);
    const int status = m_store.update(m_service, key, data);
    if (status != SecretStatus::Success)
        throw KeychainError::unexpectedStatus(status);
}

std::optional<QString> KeychainService::retrieve(const QString& account)
{
    QByteArray data;
    const int status = m_store.copy(m_service, account, &data);
    if (status == SecretStatus::ItemNotFound)
        return std::nullopt;
    if (status != SecretStatus::Success)
        throw KeychainError::unexpectedStatus(status);
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(data);
    if (decoder.hasError())
        throw KeychainError::invalidData();
    return text;
}

void KeychainService::deleteItem(const QString& account)
{
    const int status = m_store.remove(m_service, account);
    if (status != SecretStatus::Success && status != SecretStatus::ItemNotFound)
        throw KeychainError::unexpectedStatus(status);
}

bool KeychainService::exists(const QString& account)
{
    return m_store.copy(m_service, account, nullptr) == SecretStatus::Success;
}

} // namespace velquin
