#pragma once

#include "Store/StoreError.h"

#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <utility>

namespace velquin {

// What every connection of one store shares: where the database is, the lock that orders writers,
// and the test hook that makes a chosen write fail.
struct StoreShared
{
    QString databaseName;
    QString connectOptions;
    bool inMemory = false;
    // SQLite allows one writer at a time anyway; taking our own lock first means connections of
    // this process queue here instead of spinning on SQLITE_BUSY. A shared-cache in-memory database
    // reports table locks instead of waiting on them, so there readers take the lock as well.
    QMutex lock;
    // Counts down on every write statement; the write that brings it to zero fails. 0 = off.
    std::atomic<int> writesUntilFailure { 0 };
};

// One SQLite connection, used only on the thread that opened it: the main thread's long-lived
// "view" connection, or a short-lived one that a background task opens and closes.
// Every value goes through a bound parameter; SQL text is never built from input.
class StoreContext
{
public:
    StoreContext(StoreShared& shared, QString connectionName);
    ~StoreContext();
    StoreContext(const StoreContext&) = delete;
    StoreContext& operator=(const StoreContext&) = delete;

    // Runs a statement that only reads. Throws StoreError.
    QSqlQuery query(const QString& sql, const QVariantList& values = {});
    // Runs a statement that changes the database (counted by the failure hook). Throws StoreError.
    QSqlQuery execWrite(const QString& sql, const QVariantList& values = {});

    // Runs fn inside one write transaction: either everything fn wrote is committed, or (when fn or
    // the commit throws) nothing is, and the exception goes on to the caller.
    template <typename Fn> decltype(auto) write(Fn&& fn)
    {
        if (m_inTransaction)
            return fn();
        QMutexLocker locker(&m_shared.lock);
        begin();
        try {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                commit();
            } else {
                decltype(auto) result = fn();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    // Runs fn for reading. In memory, writers wait meanwhile, so several statements inside see one
    // state of the store; on a file (WAL) each statement sees the latest commit and writers go on.
    template <typename Fn> decltype(auto) read(Fn&& fn)
    {
        if (m_inTransaction)
            return fn();
        QMutexLocker locker(m_shared.inMemory ? &m_shared.lock : nullptr);
        return fn();
    }

    bool inTransaction() const { return m_inTransaction; }
    QString connectionName() const { return m_connectionName; }

private:
    QSqlQuery run(const QString& sql, const QVariantList& values);
    void begin();
    void commit();
    void rollback();

    StoreShared& m_shared;
    QString m_connectionName;
    QSqlDatabase m_db;
    bool m_inTransaction = false;
};

} // namespace velquin
