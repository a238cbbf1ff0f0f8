#include "UI/Panel/RecordingSearch.h"

#include "Platform/Log.h"
#include "Store/CoreDataManagerType.h"
#include "Store/Records.h"
#include "Store/StoreRows.h"

#include <QMutex>
#include <QPointer>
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

// Title, transcript and summary, lower-cased, apart by NUL bytes so a match never spans two of them.
QByteArray fold(const QString& title, const QString& transcript, const QString& summary)
{
    QByteArray folded = title.toLower().toUtf8();
    folded.append('\0');
    folded.append(transcript.toLower().toUtf8());
    folded.append('\0');
    folded.append(summary.toLower().toUtf8());
    return folded;
}

const QString kSelectText = QStringLiteral("SELECT id, applicationName, CAST(transcriptionText AS BLOB), "
                                           "CAST(summaryText AS BLOB) FROM UserRecording");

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
    // A search under way holds the corpus lock until it has noticed the stop.
    QMutexLocker wait(&m_corpus->mutex);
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
        context->read([&] {
            QSqlQuery rows = context->query(kSelectText);
            while (rows.next()) {
                if (rows.isNull(0))
                    continue;
                corpus.put(textOf(rows, 0), fold(textOf(rows, 1), textOf(rows, 2), textOf(rows, 3)));
            }
        });
        corpus.built = true;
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
                    corpus.put(id, fold(textOf(row, 1), textOf(row, 2), textOf(row, 3)));
                else
                    corpus.drop(id);
            });
        }
    }

    QByteArray needle = query.toLower().toUtf8();
    needle.replace('\0', QByteArray());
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

    // Excerpts from the stored texts, for the rows a panel shows first.
    for (qsizetype i = 0; i < ordered.size() && i < kSnippetCount; ++i) {
        if (stop.stop_requested()) {
            result.cancelled = true;
            return result;
        }
        context->read([&] {
            QSqlQuery row = context->query(
                kSelectText + QStringLiteral(" WHERE id = ? ORDER BY pk LIMIT 1"), { ordered[i] });
            if (!row.next())
                return;
            for (int column : { 2, 3 }) {
                if (row.isNull(column))
                    continue;
                if (std::optional<QString> snippet = excerpt(textOf(row, column), query, kSnippetRadius)) {
                    result.snippets.insert(ordered[i], *snippet);
                    return;
                }
            }
        });
    }
    return result;
}

} // namespace velquin
