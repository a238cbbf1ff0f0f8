#include "UI/Panel/RecordingSearch.h"

#include "Platform/Log.h"
#include "Store/CoreDataManagerType.h"
#include "Store/Records.h"
#include "Store/StoreRows.h"

#include <QMutex>
#include <QPointer>
#include <QReadWriteLock>
#include <QThreadPool>

#include <atomic>
#include <cstring>
#include <thread>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("RecordingSearch");
}

QString textOf(const QSqlQuery& query, int column)
{
    std::optional<QString> text;
    rows::fromDb(query, column, text);
    return text.value_or(QString());
}

// Lower-cases UTF-8 text without decoding it as a whole: ASCII bytes by table, every other
// character through its lower-case mapping. Queries go through the same function, so a match in
// these copies is a match of the lower-cased texts. Invalid bytes are kept as they are.
void appendFolded(std::string& out, const char* data, qsizetype size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const auto* end = p + size;
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            out.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++p;
            continue;
        }
        int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (length == 1 || end - p < length) {
            out.push_back(char(c));
            ++p;
            continue;
        }
        char32_t code = c & (0x7F >> length);
        bool valid = true;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                valid = false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        if (!valid) {
            out.push_back(char(c));
            ++p;
            continue;
        }
        const char32_t lower = QChar::toLower(code);
        if (lower == code) {
            out.append(reinterpret_cast<const char*>(p), size_t(length));
        } else if (lower < 0x800) {
            out.push_back(char(0xC0 | (lower >> 6)));
            out.push_back(char(0x80 | (lower & 0x3F)));
        } else if (lower < 0x10000) {
            out.push_back(char(0xE0 | (lower >> 12)));
            out.push_back(char(0x80 | ((lower >> 6) & 0x3F)));
            out.push_back(char(0x80 | (lower & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (lower >> 18)));
            out.push_back(char(0x80 | ((lower >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((lower >> 6) & 0x3F)));
            out.push_back(char(0x80 | (lower & 0x3F)));
        }
        p += length;
    }
}

QByteArray bytesOf(const QSqlQuery& query, int column)
{
    return query.isNull(column) ? QByteArray() : query.value(column).toByteArray();
}

// Title, transcript and summary, lower-cased, apart by NUL bytes so a match never spans two of them.
QByteArray fold(const QByteArray& title, const QByteArray& transcript, const QByteArray& summary)
{
    std::string out;
    out.reserve(size_t(title.size() + transcript.size() + summary.size() + 2));
    appendFolded(out, title.constData(), title.size());
    out.push_back('\0');
    appendFolded(out, transcript.constData(), transcript.size());
    out.push_back('\0');
    appendFolded(out, summary.constData(), summary.size());
    return QByteArray(out.data(), qsizetype(out.size()));
}

QByteArray foldQuery(const QString& query)
{
    const QByteArray utf8 = query.toUtf8();
    std::string out;
    appendFolded(out, utf8.constData(), utf8.size());
    QByteArray folded(out.data(), qsizetype(out.size()));
    folded.replace('\0', QByteArray());
    return folded;
}

const QString kSelectText
    = QStringLiteral("SELECT id, CAST(applicationName AS BLOB), CAST(transcriptionText AS BLOB), "
                     "CAST(summaryText AS BLOB), pk FROM UserRecording");

// The excerpt around the first hit of `text`, found by scanning a window around the hit rather
// than the whole text for grapheme clusters; the whole text only when the window does not find it.
std::optional<QString> excerpt(const QString& text, const QString& query, int radius)
{
    const qsizetype hit = text.indexOf(query, 0, Qt::CaseInsensitive);
    if (hit >= 0) {
        const qsizetype margin = radius + 16;
        qsizetype from = std::max<qsizetype>(0, hit - margin);
        qsizetype to = std::min<qsizetype>(text.size(), hit + query.size() + margin);
        if (from > 0 && text.at(from).isLowSurrogate())
            --from;
        if (to < text.size() && text.at(to).isLowSurrogate())
            ++to;
        RecordingInfo window;
        window.transcriptionText = text.mid(from, to - from);
        if (std::optional<QString> snippet = window.searchSnippet(query, radius)) {
            const QString ellipsis = QStringLiteral("…");
            if (from > 0 && !snippet->startsWith(ellipsis))
                snippet->prepend(ellipsis);
            if (to < text.size() && !snippet->endsWith(ellipsis))
                snippet->append(ellipsis);
            return snippet;
        }
    }
    RecordingInfo whole;
    whole.transcriptionText = text;
    return whole.searchSnippet(query, radius);
}

} // namespace

struct RecordingSearch::Corpus
{
    QMutex mutex; // one search at a time works on the copies
    bool built = false;
    QHash<QString, QByteArray> folded;
    std::atomic<qint64> bytes { 0 };
    // The last query's lower-cased bytes and hits: a longer query that contains it scans only those.
    QByteArray lastQuery;
    QSet<QString> lastMatches;
    bool lastValid = false;

    QMutex dirtyMutex;
    QSet<QString> dirty;

    // Excerpt reads hold it for reading; the owner takes it for writing as it goes, so that none
    // of them is still in the store when the store goes.
    QReadWriteLock excerptReaders;

    void put(const QString& id, QByteArray bytesOf)
    {
        const auto it = folded.find(id);
        if (it != folded.end())
            bytes -= it->size();
        bytes += bytesOf.size();
        folded.insert(id, std::move(bytesOf));
    }
    void drop(const QString& id)
    {
        const auto it = folded.find(id);
        if (it == folded.end())
            return;
        bytes -= it->size();
        folded.erase(it);
    }
};

RecordingSearch::RecordingSearch(CoreDataManagerType& store, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_corpus(std::make_shared<Corpus>())
{
}

RecordingSearch::~RecordingSearch()
{
    m_current.request_stop();
    m_lifetime.request_stop();
    // A search under way holds the corpus lock until it has noticed the stop, an excerpt read its
    // reader lock.
    QMutexLocker wait(&m_corpus->mutex);
    QWriteLocker waitForExcerpts(&m_corpus->excerptReaders);
}

void RecordingSearch::invalidate(const QString& recordingID)
{
    QMutexLocker locker(&m_corpus->dirtyMutex);
    m_corpus->dirty.insert(recordingID);
}

qint64 RecordingSearch::corpusBytes() const
{
    return m_corpus->bytes.load();
}

void RecordingSearch::cancel()
{
    m_current.request_stop();
    m_current = std::stop_source();
    ++m_generation;
}

void RecordingSearch::search(const QString& query, const QStringList& candidates)
{
    cancel();
    const quint64 generation = m_generation;
    std::stop_token stop = m_current.get_token();
    QPointer<RecordingSearch> self(this);
    ++m_running;
    emit isSearchingChanged();
    // The task holds the copies and the store, never this object, which may be gone when it runs.
    QThreadPool::globalInstance()->start(
        [self, store = &m_store, corpus = m_corpus, query, candidates, stop, generation] {
            Result result;
            if (stop.stop_requested()) {
                result.cancelled = true;
            } else {
                try {
                    result = run(*store, *corpus, query, candidates, stop);
                } catch (const std::exception& error) {
                    qCCritical(lc()).noquote() << "Search failed:" << QString::fromUtf8(error.what());
                    result.query = query;
                }
            }
            QMetaObject::invokeMethod(
                qApp,
                [self, result = std::move(result), generation] {
                    if (!self)
                        return;
                    --self->m_running;
                    if (generation == self->m_generation && !result.cancelled)
                        emit self->finished(result);
                },
                Qt::QueuedConnection);
        });
}

void RecordingSearch::build(CoreDataManagerType& store, Corpus& corpus)
{
    // Several connections read a range of rows each; the oldest row of an id wins, as in the store.
    struct Entry
    {
        qint64 pk;
        QString id;
        QByteArray folded;
    };
    qint64 low = 0;
    qint64 high = -1;
    {
        std::unique_ptr<StoreContext> context = store.newBackgroundContext();
        context->read([&] {
            QSqlQuery range = context->query(QStringLiteral("SELECT min(pk), max(pk) FROM UserRecording"));
            if (range.next() && !range.isNull(0)) {
                low = range.value(0).toLongLong();
                high = range.value(1).toLongLong();
            }
        });
    }
    const int parts = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    auto found = std::vector<std::vector<Entry>>(size_t(parts));
    auto failures = std::vector<std::exception_ptr>(size_t(parts));
    {
        std::vector<std::jthread> readers;
        const qint64 span = (high - low) / parts + 1;
        for (int part = 0; part < parts && high >= low; ++part) {
            readers.emplace_back([&, part] {
                try {
                    std::unique_ptr<StoreContext> context = store.newBackgroundContext();
                    context->read([&] {
                        QSqlQuery rows
                            = context->query(kSelectText + QStringLiteral(" WHERE pk BETWEEN ? AND ?"),
                                { low + part * span, low + (part + 1) * span - 1 });
                        while (rows.next()) {
                            if (rows.isNull(0))
                                continue;
                            found[size_t(part)].push_back({ rows.value(4).toLongLong(), textOf(rows, 0),
                                fold(bytesOf(rows, 1), bytesOf(rows, 2), bytesOf(rows, 3)) });
                        }
                    });
                } catch (...) {
                    failures[size_t(part)] = std::current_exception();
                }
            });
        }
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
    for (std::vector<Entry>& part : found) {
        std::sort(part.begin(), part.end(), [](const Entry& a, const Entry& b) { return a.pk < b.pk; });
        for (Entry& entry : part) {
            if (!corpus.folded.contains(entry.id))
                corpus.put(entry.id, std::move(entry.folded));
        }
    }
    corpus.built = true;
}

QHash<QString, QString> RecordingSearch::excerpts(
    StoreContext& context, const QString& query, const QStringList& ids, std::stop_token stop)
{
    QHash<QString, QString> found;
    for (const QString& id : ids) {
        if (stop.stop_requested())
            break;
        context.read([&] {
            QSqlQuery row
                = context.query(kSelectText + QStringLiteral(" WHERE id = ? ORDER BY pk LIMIT 1"), { id });
            found.insert(id, QString()); // also for a row deleted meanwhile, so it is not asked for again
            if (!row.next())
                return;
            for (int column : { 2, 3 }) {
                if (row.isNull(column))
                    continue;
                if (std::optional<QString> snippet = excerpt(textOf(row, column), query, kSnippetRadius)) {
                    found.insert(id, *snippet);
                    return;
                }
            }
        });
    }
    return found;
}

void RecordingSearch::requestExcerpts(const QString& query, const QStringList& ids)
{
    QPointer<RecordingSearch> self(this);
    // Like a search, the task holds the copies (for their reader lock) and the store, never this
    // object; the store stays until the owner has seen every reader leave.
    QThreadPool::globalInstance()->start([self, store = &m_store, corpus = m_corpus, query, ids,
                                             stop = m_current.get_token(),
                                             lifetime = m_lifetime.get_token()] {
        QReadLocker reading(&corpus->excerptReaders);
        if (stop.stop_requested() || lifetime.stop_requested())
            return;
        QHash<QString, QString> found;
        try {
            std::unique_ptr<StoreContext> context = store->newBackgroundContext();
            found = excerpts(*context, query, ids, stop);
        } catch (const std::exception& error) {
            qCWarning(lc()).noquote() << "Could not read excerpts:" << QString::fromUtf8(error.what());
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, query, found] {
                if (self)
                    emit self->excerptsReady(query, found);
            },
            Qt::QueuedConnection);
    });
}

void RecordingSearch::prepare()
{
    if (m_corpus->built)
        return;
    QThreadPool::globalInstance()->start([store = &m_store, corpus = m_corpus,
                                             stop = m_lifetime.get_token()] {
        QMutexLocker locker(&corpus->mutex);
        if (stop.stop_requested() || corpus->built)
            return;
        try {
            build(*store, *corpus);
        } catch (const std::exception& error) {
            qCWarning(lc()).noquote() << "Could not prepare the search:" << QString::fromUtf8(error.what());
        }
    });
}

void RecordingSearch::release()
{
    cancel();
    QThreadPool::globalInstance()->start([corpus = m_corpus] {
        QMutexLocker locker(&corpus->mutex);
        corpus->folded.clear();
        corpus->folded.squeeze();
        corpus->bytes = 0;
        corpus->built = false;
        corpus->lastValid = false;
    });
}

RecordingSearch::Result RecordingSearch::searchNow(
    const QString& query, const QStringList& candidates, std::stop_token stop)
{
    return run(m_store, *m_corpus, query, candidates, stop);
}

RecordingSearch::Result RecordingSearch::run(CoreDataManagerType& store, Corpus& corpus, const QString& query,
    const QStringList& candidates, std::stop_token stop)
{
    Result result;
    result.query = query;
    QMutexLocker locker(&corpus.mutex);
    // The owner stops every search before it goes and then waits for this lock: a search that gets
    // it afterwards sees the stop and touches nothing.
    if (stop.stop_requested()) {
        result.cancelled = true;
        return result;
    }
    std::unique_ptr<StoreContext> context = store.newBackgroundContext();

    QSet<QString> dirty;
    {
        QMutexLocker dirtyLocker(&corpus.dirtyMutex);
        dirty.swap(corpus.dirty);
    }
    if (!corpus.built) {
        build(store, corpus);
        dirty.clear();
    }
    // Rows the list has but the copies lack (created since) are read like changed ones.
    for (const QString& id : candidates) {
        if (!corpus.folded.contains(id))
            dirty.insert(id);
    }
    if (!dirty.isEmpty()) {
        corpus.lastValid = false;
        for (const QString& id : std::as_const(dirty)) {
            context->read([&] {
                QSqlQuery row = context->query(
                    kSelectText + QStringLiteral(" WHERE id = ? ORDER BY pk LIMIT 1"), { id });
                if (row.next())
                    corpus.put(id, fold(bytesOf(row, 1), bytesOf(row, 2), bytesOf(row, 3)));
                else
                    corpus.drop(id);
            });
        }
    }

    const QByteArray needle = foldQuery(query);
    const bool narrowed
        = corpus.lastValid && !corpus.lastQuery.isEmpty() && needle.contains(corpus.lastQuery);
    std::vector<std::pair<const QString*, const QByteArray*>> work;
    work.reserve(candidates.size());
    for (const QString& id : candidates) {
        if (narrowed && !corpus.lastMatches.contains(id))
            continue;
        const auto it = corpus.folded.constFind(id);
        if (it != corpus.folded.constEnd())
            work.emplace_back(&id, &it.value());
    }

    std::vector<char> hit(work.size(), 0);
    std::atomic<size_t> next { 0 };
    auto scan = [&] {
        constexpr size_t batch = 16;
        for (;;) {
            if (stop.stop_requested())
                return;
            const size_t from = next.fetch_add(batch);
            if (from >= work.size())
                return;
            const size_t to = std::min(work.size(), from + batch);
            for (size_t i = from; i < to; ++i) {
                const QByteArray& text = *work[i].second;
                hit[i] = needle.isEmpty()
                    || memmem(
                           text.constData(), size_t(text.size()), needle.constData(), size_t(needle.size()))
                        != nullptr;
            }
        }
    };
    const unsigned helpers = std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1);
    {
        std::vector<std::jthread> threads;
        if (work.size() > 64) {
            for (unsigned i = 0; i < helpers; ++i)
                threads.emplace_back(scan);
        }
        scan();
    }
    if (stop.stop_requested()) {
        result.cancelled = true;
        return result;
    }
    QStringList ordered;
    for (size_t i = 0; i < work.size(); ++i) {
        if (hit[i]) {
            result.matches.insert(*work[i].first);
            ordered.append(*work[i].first);
        }
    }
    corpus.lastQuery = needle;
    corpus.lastMatches = result.matches;
    corpus.lastValid = true;

    // Excerpts from the stored texts, for the rows a panel shows first; the others on demand.
    result.snippets = excerpts(*context, query, ordered.mid(0, kSnippetCount), stop);
    if (stop.stop_requested())
        result.cancelled = true;
    return result;
}

} // namespace velquin
