#pragma once

#include "Store/CoreDataManagerType.h"

#include <QString>

class QThread;

#include <memory>

namespace velquin {

// Owns the SQLite store "<data folder>/<modelName>.sqlite" (or a private in-memory database) with
// the four entity tables, and brings its schema up to date when it opens.
//
// Opening never destroys anything: a file that is not a readable store, or one written by a newer
// version (PRAGMA user_version above ours), makes the constructor throw StoreError and is left
// exactly as it was. The program then stops with loadFailureMessage() (see App/main.cpp).
// One instance lives for the whole process; background work must have finished before it goes.
class CoreDataManager final : public CoreDataManagerType
{
public:
    static constexpr int kSchemaVersion = 1;

    // Throws StoreError when the store cannot be loaded.
    CoreDataManager(const QString& modelName, bool inMemory);
    ~CoreDataManager() override;

    // Throws StoreError on any thread but the one that built the manager.
    StoreContext& viewContext() override;
    std::unique_ptr<StoreContext> newBackgroundContext() override;

    // The database file (empty for an in-memory store).
    QString storePath() const { return m_storePath; }
    bool isInMemory() const;

    // "Failed to load Core Data stack: " + the error: what the program logs before it exits.
    static QString loadFailureMessage(const QString& errorDescription);

    // Test hook: the n-th write statement from now on (counted over every connection of this store)
    // fails as a disk error would. 0 turns it off.
    void failNthWrite(int n);

private:
    void migrate(int fromVersion);

    std::unique_ptr<StoreShared> m_shared;
    QThread* m_ownerThread;
    QString m_storePath;
    std::unique_ptr<StoreContext> m_view;
};

} // namespace velquin
