#pragma once

#include "Transcription/RecordingSpeakerSet.h"

#include <QAbstractListModel>
#include <QHash>
#include <QVector>

namespace velquin {

// Text folded for searching: case- and diacritic-insensitive (Unicode case folding after the
// combining marks of the canonical decomposition are dropped), with each folded character's place
// in the original text so that a match can be marked there.
struct FoldedText
{
    QString text;
    QVector<int> origin; // origin[i]: index in the original of folded character i; one extra at the end

    static FoldedText fold(const QString& original);
    // Non-overlapping matches of `foldedQuery`, left to right, as ranges of the original text.
    QList<QPair<int, int>> matches(const QString& foldedQuery) const;
};

// A recording's speaker turns, filtered by the transcript search: the rows the screen's list draws
// (the list creates delegates only for the rows in view). Each row: its start and end, the time
// text, the speaker's label (empty when none) and its text as rich text with every match marked.
class TranscriptTurnsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(int totalCount READ totalCount NOTIFY countChanged)
    // A transcript without speaker turns is searched too: its text with every match marked (rich
    // text; empty while there is no query) and the number of matches.
    Q_PROPERTY(QString plainHtml READ plainHtml NOTIFY plainChanged)
    Q_PROPERTY(int plainMatchCount READ plainMatchCount NOTIFY plainChanged)

public:
    enum Role { StartRole = Qt::UserRole + 1, EndRole, TimeTextRole, LabelRole, HtmlRole, ClusterRole };

    explicit TranscriptTurnsModel(QObject* parent = nullptr);

    // The turns and each speaker's display label (cluster id -> label).
    void setTurns(const QList<SpeakerTurn>& turns, const QHash<int, QString>& labels);
    void setSpeakerSet(const RecordingSpeakerSet* set);
    QString query() const { return m_query; }
    void setQuery(const QString& query);
    int totalCount() const { return int(m_turns.size()); }
    // The whole transcript, for the search when it has no turns.
    void setPlainText(const QString& text);
    QString plainHtml() const;
    int plainMatchCount() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row of the shown turn that starts at `start`, -1 when none does.
    Q_INVOKABLE int rowOfStart(double start) const;
    // The start of the last turn beginning at or before `seconds`; -1 when every turn starts later.
    Q_INVOKABLE double turnStartAt(double seconds) const;
    Q_INVOKABLE static QString formatTime(double seconds);

    // The turns whose text contains the query (all of them for an empty folded query), in order.
    static QVector<int> filter(const QVector<FoldedText>& folded, const QString& foldedQuery);

signals:
    void queryChanged();
    void countChanged();
    void plainChanged();

private:
    void refilter();
    QString highlighted(int turn) const;
    static QString markedHtml(const QString& text, const QList<QPair<int, int>>& ranges);

    QList<SpeakerTurn> m_turns;
    QHash<int, QString> m_labels;
    QVector<FoldedText> m_folded;
    QString m_query;
    QString m_foldedQuery;
    QVector<int> m_shown;
    QString m_plain;
    FoldedText m_plainFolded;
    QList<QPair<int, int>> m_plainMatches; // of the query in the plain text, found once per change
};

} // namespace velquin
