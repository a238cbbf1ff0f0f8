#include "UI/Common/WarningManager.h"

#include <algorithm>

namespace velquin {

WarningManager::WarningManager(QObject* parent)
    : QObject(parent)
{
}

QMetaObject::Connection WarningManager::subscribeWarnings(
    QObject* context, std::function<void(const QList<WarningItem>&)> receiver)
{
    receiver(m_activeWarnings);
    return connect(this, &WarningManager::activeWarningsChanged, context,
        [receiver = std::move(receiver)](const QList<WarningItem>& warnings) { receiver(warnings); });
}

void WarningManager::addWarning(const WarningItem& item)
{
    const bool present = std::any_of(m_activeWarnings.cbegin(), m_activeWarnings.cend(),
        [&](const WarningItem& existing) { return existing.id == item.id; });
    if (present)
        return;
    QList<WarningItem> next = m_activeWarnings;
    next.append(item);
    publish(std::move(next));
}

void WarningManager::removeWarning(const QString& id)
{
    QList<WarningItem> next = m_activeWarnings;
    next.removeIf([&](const WarningItem& item) { return item.id == id; });
    if (next.size() == m_activeWarnings.size())
        return;
    publish(std::move(next));
}

void WarningManager::updateWarning(const WarningItem& item)
{
    for (qsizetype i = 0; i < m_activeWarnings.size(); ++i) {
        if (m_activeWarnings[i].id != item.id)
            continue;
        QList<WarningItem> next = m_activeWarnings;
        next[i] = item;
        publish(std::move(next));
        return;
    }
    addWarning(item);
}

void WarningManager::publish(QList<WarningItem> warnings)
{
    m_activeWarnings = std::move(warnings);
    emit activeWarningsChanged(m_activeWarnings);
}

} // namespace velquin
