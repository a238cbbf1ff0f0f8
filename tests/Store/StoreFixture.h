#pragma once

#include "Platform/NotificationHub.h"
#include "Store/CoreDataManager.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

namespace velquin::test {

// A clock that moves one second per reading, from a fixed start, so every stored time is known.
inline std::function<QDateTime()> steppingClock(std::shared_ptr<std::atomic<int>> ticks = nullptr)
{
    if (!ticks)
        ticks = std::make_shared<std::atomic<int>>(0);
    return
        [ticks] { return QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC).addSecs(ticks->fetch_add(1)); };
}

inline QDateTime clockStart()
{
    return QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
}

// Records the recording notifications ("name id") delivered to the main thread.
class NotificationRecorder : public QObject
{
public:
    explicit NotificationRecorder(const QStringList& names)
    {
        for (const QString& name : names) {
            NotificationHub::instance().addObserver(name, this, [this, name](const QVariantMap& userInfo) {
                m_received << name + QLatin1Char(' ') + userInfo.value(QStringLiteral("id")).toString();
            });
        }
    }
    // Everything posted before the awaited operation returned has been queued by then.
    QStringList received()
    {
        QCoreApplication::processEvents();
        return m_received;
    }

private:
    QStringList m_received;
};

// Runs a write statement on the view connection, as another program or an older version might have
// left the data.
inline void rawWrite(CoreDataManager& store, const QString& sql, const QVariantList& values = {})
{
    StoreContext& context = store.viewContext();
    context.write([&] { context.execWrite(sql, values); });
}

inline QVariant rawValue(CoreDataManager& store, const QString& sql, const QVariantList& values = {})
{
    QSqlQuery q = store.viewContext().query(sql, values);
    return q.next() ? q.value(0) : QVariant();
}

} // namespace velquin::test
