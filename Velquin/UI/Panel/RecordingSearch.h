#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <stop_token>

namespace velquin {

class CoreDataManagerType;
class StoreContext;

// Searches titles, transcripts and summaries as the user types, off the main thread.
//
// The first search (or prepare()) reads every recording's text once into a lower-cased copy (UTF-8,
// in memory, about the size of the texts);
// each keystroke then scans those copies for the lower-cased query, in parallel, and looks up the
// exact excerpt (grapheme clusters, canonical equivalence) only around the first hit of the rows
// shown first. A query that extends the previous one only scans the previous hits. A newer query
// cancels the older search, whose result is never delivered. Rows that change are read again
// before the next search; deleted rows are forgotten.
class RecordingSearch : public QObject
{
    Q_OBJECT
public:
    static constexpr int kSnippetRadius = 40;
    // Excerpts are made for this many hits, in list order (the rows a panel shows first).
    static constexpr int kSnippetCount = 24;

    struct Result
    {
        QString query; // as asked (trimmed)
        QSet<QString> matches;
        QHash<QString, QString> snippets;
        bool cancelled = false;
    };

    explicit RecordingSearch(CoreDataManagerType& store, QObject* parent = nullptr);
    ~RecordingSearch() override; // cancels and waits for a search under way

    // Searches `candidates` (recording ids, in list order) for `query`; finished() follows unless a
    // newer search or cancel() comes first.
    void search(const QString& query, const QStringList& candidates);
    void cancel();
    bool isSearching() const { return m_running > 0; }

    // Reads the texts in the background ahead of the first keystroke (when the search field gets
    // the focus); release() lets them go when searching is over.
    void prepare();
    void release();

    // Excerpts for more hits of `query` (rows scrolled into view); excerptsReady() follows unless
    // a newer search comes first. A hit in the title alone gives an empty excerpt.
    void requestExcerpts(const QString& query, const QStringList& ids);

    // The row changed or is new: its text is read again before the next scan.
    void invalidate(const QString& recordingID);
    void forget(const QString& recordingID) { invalidate(recordingID); }

    // The whole search on the calling thread (benchmarks and tests).
    Result searchNow(const QString& query, const QStringList& candidates, std::stop_token stop = {});
    // Bytes held by the lower-cased copies (0 before the first search).
    qint64 corpusBytes() const;

signals:
    void finished(const velquin::RecordingSearch::Result& result);
    void isSearchingChanged();
    void excerptsReady(const QString& query, const QHash<QString, QString>& excerpts);

private:
    struct Corpus;
    static void build(CoreDataManagerType& store, Corpus& corpus);
    static QHash<QString, QString> excerpts(
        StoreContext& context, const QString& query, const QStringList& ids, std::stop_token stop);
    static Result run(CoreDataManagerType& store, Corpus& corpus, const QString& query,
        const QStringList& candidates, std::stop_token stop);
    CoreDataManagerType& m_store;
    std::shared_ptr<Corpus> m_corpus;
    std::stop_source m_current;
    std::stop_source m_lifetime;
    quint64 m_generation = 0;
    int m_running = 0;
};

} // namespace velquin
