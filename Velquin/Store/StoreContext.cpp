/*
 * Opens, uses and closes one named SQLite connection, and turns database errors into StoreError.
 * Reads and writes meet in one prepare, bind and execute path; writes first pass the failure
 * countdown shared by the store's connections. The transaction steps keep m_inTransaction in line
 * with the database, and the write template relies on that flag to tell a nested call from an
 * outer one.
 */
#include "Store/StoreContext.h"

#include "Platform/Log.h"

#include <QSqlError>

namespace velquin {

namespace {

QString describe(const QSqlError& error)
{
    QString text = error.databaseText();
    if (text.isEmpty())
        text = error.driverText();
    if (text.isEmpty())
        text = QStringLiteral("unknown database error");
    return text;
}

} // namespace

StoreContext::StoreContext(StoreShared& shared, QString connectionName)
    : m_shared(shared)
    , m_connectionName(std::move(connectionName))
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(m_shared.databaseName);
    m_db.setConnectOptions(m_shared.connectOptions);
    if (!m_db.open()) {
        const QString error = describe(m_db.lastError());
        // The destructor does not run when a constructor throws, so the cleanup happens here. The
        // handle is dropped first because Qt warns about removing a connection that is still
        // referenced.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
        throw StoreError(error);
    }
    if (!m_shared.inMemory) {
        // Safe with WAL: a crash can lose the last commits, never corrupt the file.
        QSqlQuery pragma(m_db);
        pragma.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));
    }
}

StoreContext::~StoreContext()
{
    if (m_inTransaction)
        rollback();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
}

QSqlQuery StoreContext::run(const QString& sql, const QVariantList& values)
{
    QSqlQuery q(m_db);
    // Set before the statement runs, so that rows are streamed instead of cached; callers can only
    // step forwards.
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        throw StoreError(describe(q.lastError()));
    for (const QVariant& value : values)
        q.addBindValue(value);
    if (!q.exec())
        throw StoreError(describe(q.lastError()));
    return q;
}

QSqlQuery StoreContext::query(const QString& sql, const QVariantList& values)
{
    return run(sql, values);
}

QSqlQuery StoreContext::execWrite(const QString& sql, const QVariantList& values)
{
    int remaining = m_shared.writesUntilFailure.load();
    // A failed exchange reloads `remaining`, so the loop ends with the value this write itself
    // took. From 2, the first write takes 2 and runs; the second takes 1 and throws before
    // reaching SQLite.
    while (remaining > 0 && !m_shared.writesUntilFailure.compare_exchange_weak(remaining, remaining - 1)) { }
    if (remaining == 1)
        throw StoreError(QStringLiteral("disk I/O error (simulated write failure)"));
    return run(sql, values);
}

void StoreContext::begin()
{
    // IMMEDIATE takes the write lock at once, so a read-modify-write inside cannot be overtaken.
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        throw StoreError(describe(q.lastError()));
    // Set only after BEGIN succeeds: write() calls begin() outside its try block, so a failure
    // here triggers no rollback.
    m_inTransaction = true;
}

void StoreContext::commit()
{
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("COMMIT")))
        throw StoreError(describe(q.lastError()));
    // A failed COMMIT leaves the flag set and throws, and write() then rolls back.
    m_inTransaction = false;
}

void StoreContext::rollback()
{
    // Cleared even if ROLLBACK fails, or the next write would pass for a nested one and skip
    // BEGIN. The failure is logged, not thrown, because this runs in the destructor and while
    // another exception is being handled.
    m_inTransaction = false;
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("ROLLBACK")))
        qCWarning(logCategory("CoreDataManager")) << "Rolling back failed:" << describe(q.lastError());
}

} // namespace velquin
