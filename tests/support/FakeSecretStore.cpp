#include "FakeSecretStore.h"

namespace velquin::test {

int FakeSecretStore::add(const QString& service, const QString& account, const QByteArray& secret)
{
    QMutexLocker lock(&m_mutex);
    if (m_failWith != SecretStatus::Success)
        return m_failWith;
    if (m_items.contains({ service, account }))
        return SecretStatus::DuplicateItem;
    m_items.insert({ service, account }, secret);
    return SecretStatus::Success;
}

int FakeSecretStore::update(const QString& service, const QString& account, const QByteArray& secret)
{
    QMutexLocker lock(&m_mutex);
    if (m_failWith != SecretStatus::Success)
        return m_failWith;
    if (m_failUpdateWith != SecretStatus::Success)
        return m_failUpdateWith;
    if (!m_items.contains({ service, account }))
        return SecretStatus::ItemNotFound;
    m_items.insert({ service, account }, secret);
    return SecretStatus::Success;
}

int FakeSecretStore::copy(const QString& service, const QString& account, QByteArray* secret)
{
    QMutexLocker lock(&m_mutex);
    if (m_failWith != SecretStatus::Success)
        return m_failWith;
    const auto it = m_items.constFind({ service, account });
    if (it == m_items.constEnd())
        return SecretStatus::ItemNotFound;
    if (secret)
        *secret = *it;
    return SecretStatus::Success;
}

int FakeSecretStore::remove(const QString& service, const QString& account)
{
    QMutexLocker lock(&m_mutex);
    if (m_failWith != SecretStatus::Success)
        return m_failWith;
    return m_items.remove({ service, account }) > 0 ? SecretStatus::Success : SecretStatus::ItemNotFound;
}

void FakeSecretStore::put(const QString& service, const QString& account, const QByteArray& secret)
{
    QMutexLocker lock(&m_mutex);
    m_items.insert({ service, account }, secret);
}

QMap<QPair<QString, QString>, QByteArray> FakeSecretStore::items() const
{
    QMutexLocker lock(&m_mutex);
    return m_items;
}

} // namespace velquin::test
