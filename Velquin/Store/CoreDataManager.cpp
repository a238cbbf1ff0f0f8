#include "Store/CoreDataManager.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("CoreDataManager");
}

QString uniqueConnectionName(const char* kind)
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("velquin-store-%1-%2").arg(QLatin1String(kind)).arg(counter.fetchAndAddRelaxed(1));
}

// Version 1: the four entities. Scalar attributes are NOT NULL with a default; text and dates
// (Unix milliseconds, UTC) may be NULL. Ids are indexed but not unique: rows are looked up by id and
// the oldest match wins.
const char* const kSchemaV1[] = {
    "CREATE TABLE UserRecording ("
    " pk INTEGER PRIMARY KEY,"
    " id TEXT, startDate INTEGER, endDate INTEGER, state INTEGER NOT NULL DEFAULT 0, errorMessage TEXT,"
    " recordingURL TEXT, microphoneURL TEXT, hasMicrophoneAudio INTEGER NOT NULL DEFAULT 0,"
    " applicationName TEXT, transcriptionText TEXT, summaryText TEXT, createdAt INTEGER, modifiedAt INTEGER)",
    "CREATE INDEX UserRecording_id ON UserRecording (id)",
    "CREATE INDEX UserRecording_createdAt ON UserRecording (createdAt)",
    "CREATE INDEX UserRecording_recordingURL ON UserRecording (recordingURL)",
    "CREATE TABLE LLMModel ("
    " pk INTEGER PRIMARY KEY,"
    " id TEXT, name TEXT, provider TEXT, keepAliveMinutes INTEGER NOT NULL DEFAULT 0,"
    " maxTokens INTEGER NOT NULL DEFAULT 0, temperature REAL NOT NULL DEFAULT 0)",
    "CREATE INDEX LLMModel_id ON LLMModel (id)",
    "CREATE TABLE UserPreferences ("
    " pk INTEGER PRIMARY KEY,"
    " id TEXT, selectedLLMModelID TEXT, selectedProvider TEXT,"
    " autoSummarizeEnabled INTEGER NOT NULL DEFAULT 0, autoDetectMeetings INTEGER NOT NULL DEFAULT 0,"
    " autoStopRecording INTEGER NOT NULL DEFAULT 0, onboarded INTEGER NOT NULL DEFAULT 0,"
    " summaryPromptTemplate TEXT, createdAt INTEGER, modifiedAt INTEGER,"
    " selectedLLMModel INTEGER REFERENCES LLMModel (pk) ON DELETE SET NULL)",
    "CREATE INDEX UserPreferences_id ON UserPreferences (id)",
    "CREATE TABLE WhisperModel ("
    " pk INTEGER PRIMARY KEY,"
    " name TEXT, variant TEXT, isDownloaded INTEGER NOT NULL DEFAULT 0, isSelected INTEGER NOT NULL DEFAULT "
    "0,"
    " downloadedAt INTEGER NOT NULL DEFAULT 0, fileSizeInMB INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX WhisperModel_name ON WhisperModel (name)",
};

// Transcripts and summaries are private: the store and SQLite's side files (which copy the store's
// mode when they are created) are for their owner only, also when an older version or another
// program left them readable by others. A newly created store is still empty at this point.
void makePrivate(const QString& storePath)
{
    for (const QString& suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
        const QByteArray path = QFile::encodeName(storePath + suffix);
        struct stat st = {};
        if (::stat(path.constData(), &st) != 0 || (st.st_mode & 0077) == 0)
            continue;
        if (::chmod(path.constData(), st.st_mode & 0700) != 0)
            qCWarning(lc()) << "Cannot make" << storePath + suffix << "private to its owner";
    }
}

} // namespace

CoreDataManager::CoreDataManager(const QString& modelName, bool inMemory)
    : m_shared(std::make_unique<StoreShared>())
    , m_ownerThread(QThread::currentThread())
{
    m_shared->inMemory = inMemory;
    if (inMemory) {
        // A named shared-cache database lives as long as one connection to it is open: the view
        // connection keeps it for the manager's life; each manager gets its own.
        static QAtomicInteger<quint64> counter;
        m_shared->databaseName
            = QStringLiteral("file:velquin-%1-%2-%3?mode=memory&cache=shared")
                  .arg(QString(modelName).remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]"))))
                  .arg(QCoreApplication::applicationPid())
                  .arg(counter.fetchAndAddRelaxed(1));
        m_shared->connectOptions = QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000");
    } else {
        if (modelName.isEmpty() || modelName.contains(QLatin1Char('/'))
            || modelName.startsWith(QLatin1Char('.')))
            throw StoreError(QStringLiteral("Invalid model name '%1'").arg(modelName));
        const QString folder = paths::dataDirectory();
        if (!paths::ensureDirectory(folder))
            throw StoreError(QStringLiteral("Cannot create the folder %1").arg(folder));
        m_storePath = folder + QLatin1Char('/') + modelName + QStringLiteral(".sqlite");
        m_shared->databaseName = m_storePath;
        m_shared->connectOptions = QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000");
    }

    m_view = std::make_unique<StoreContext>(*m_shared, uniqueConnectionName("view"));

    // Everything before the migration only reads, so a file we refuse stays byte for byte as it was.
    int version = 0;
    int objects = 0;
    {
        QSqlQuery q = m_view->query(QStringLiteral("PRAGMA user_version"));
        if (q.next())
            version = q.value(0).toInt();
    }
    {
        QSqlQuery q = m_view->query(QStringLiteral("SELECT count(*) FROM sqlite_master"));
        if (q.next())
            objects = q.value(0).toInt();
    }
    if (version > kSchemaVersion) {
        throw StoreError(
            QStringLiteral("The store %1 was written by a newer version of Velquin (schema version %2; "
                           "this version reads up to %3)")
                .arg(inMemory ? modelName : m_storePath)
                .arg(version)
                .arg(kSchemaVersion));
    }
    if (version == 0 && objects > 0)
        throw StoreError(
            QStringLiteral("The file %1 is an SQLite database of another program").arg(m_storePath));
    {
        // Long texts are read back as their stored bytes, which must therefore be UTF-8 (SQLite's
        // default, fixed when a database is created).
        QSqlQuery q = m_view->query(QStringLiteral("PRAGMA encoding"));
        if (q.next() && q.value(0).toString() != QLatin1String("UTF-8"))
            throw StoreError(QStringLiteral("The store %1 uses the text encoding %2, not UTF-8")
                                 .arg(m_storePath, q.value(0).toString()));
    }

    if (!inMemory) {
        makePrivate(m_storePath);
        QSqlQuery q = m_view->execWrite(QStringLiteral("PRAGMA journal_mode = WAL"));
        if (!q.next() || q.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0)
            qCWarning(lc()) << "The store does not use write-ahead logging";
    }
    if (version < kSchemaVersion)
        migrate(version);
    qCInfo(lc()) << "Store loaded:" << (inMemory ? QStringLiteral("in memory") : m_storePath);
}

CoreDataManager::~CoreDataManager() = default;

void CoreDataManager::migrate(int fromVersion)
{
    m_view->write([&] {
        if (fromVersion < 1) {
            for (const char* statement : kSchemaV1)
                m_view->execWrite(QString::fromLatin1(statement));
        }
        // Later versions add their steps here, each from the one before.
        m_view->execWrite(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
    });
    if (fromVersion > 0)
        qCInfo(lc()) << "Store migrated from schema version" << fromVersion << "to" << kSchemaVersion;
}

StoreContext& CoreDataManager::viewContext()
{
    // An SQLite connection must stay on its thread; a caller elsewhere gets an error, in every
    // build, instead of a connection shared behind its back.
    if (QThread::currentThread() != m_ownerThread)
        throw StoreError(QStringLiteral("The store's main connection was used off the main thread"));
    return *m_view;
}

std::unique_ptr<StoreContext> CoreDataManager::newBackgroundContext()
{
    return std::make_unique<StoreContext>(*m_shared, uniqueConnectionName("background"));
}

bool CoreDataManager::isInMemory() const
{
    return m_shared->inMemory;
}

QString CoreDataManager::loadFailureMessage(const QString& errorDescription)
{
    return QStringLiteral("Failed to load Core Data stack: ") + errorDescription;
}

void CoreDataManager::failNthWrite(int n)
{
    m_shared->writesUntilFailure.store(n);
}

} // namespace velquin
