#include "UI/Recording/TranscriptTurnsModel.h"

#include <cmath>

namespace velquin {

FoldedText FoldedText::fold(const QString& original)
{
    FoldedText result;
    result.text.reserve(original.size());
    result.origin.reserve(original.size() + 1);
    const qsizetype n = original.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = original.at(i);
        if (c.unicode() < 0x80) {
            const char16_t lower
                = (c.unicode() >= 'A' && c.unicode() <= 'Z') ? char16_t(c.unicode() + 32) : c.unicode();
            result.text.append(QChar(lower));
            result.origin.append(int(i));
            ++i;
            continue;
        }
        const qsizetype length
            = (c.isHighSurrogate() && i + 1 < n && original.at(i + 1).isLowSurrogate()) ? 2 : 1;
        const QString decomposed = original.mid(i, length).normalized(QString::NormalizationForm_D);
        QString kept;
        for (const QChar d : decomposed) {
            const QChar::Category category = d.category();
            if (category != QChar::Mark_NonSpacing && category != QChar::Mark_Enclosing)
                kept.append(d);
        }
        const QString folded = kept.toCaseFolded();
        for (const QChar f : folded) {
            result.text.append(f);
            result.origin.append(int(i));
        }
        i += length;
    }
    result.origin.append(int(n));
    return result;
}

QList<QPair<int, int>> FoldedText::matches(const QString& foldedQuery) const
{
    QList<QPair<int, int>> ranges;
    if (foldedQuery.isEmpty())
        return ranges;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(foldedQuery, from);
        if (at < 0)
            break;
        const qsizetype end = at + foldedQuery.size();
        // The original range runs to where the next folded character begins.
        const int originalEnd = end < text.size() ? origin.at(end) : origin.last();
        ranges.append({ origin.at(at), originalEnd });
        from = end;
    }
    return ranges;
}

TranscriptTurnsModel::TranscriptTurnsModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void TranscriptTurnsModel::setSpeakerSet(const RecordingSpeakerSet* set)
{
    if (!set) {
        setTurns({}, {});
        return;
    }
    QHash<int, QString> labels;
    for (const int cluster : set->clusterIDs())
        labels.insert(cluster, set->displayName(cluster));
    setTurns(set->turns, labels);
}

void TranscriptTurnsModel::setTurns(const QList<SpeakerTurn>& turns, const QHash<int, QString>& labels)
{
    beginResetModel();
    m_turns = turns;
    m_labels = labels;
    m_folded.clear();
    m_folded.reserve(turns.size());
    for (const SpeakerTurn& turn : turns)
        m_folded.append(FoldedText::fold(turn.text));
    m_shown = filter(m_folded, m_foldedQuery);
    endResetModel();
    emit countChanged();
}

void TranscriptTurnsModel::setQuery(const QString& query)
{
    if (query == m_query)
        return;
    m_query = query;
    m_foldedQuery = FoldedText::fold(query).text;
    m_plainMatches = m_plainFolded.matches(m_foldedQuery);
    refilter();
    emit queryChanged();
    emit plainChanged();
}

void TranscriptTurnsModel::setPlainText(const QString& text)
{
    if (text == m_plain)
        return;
    m_plain = text;
    m_plainFolded = FoldedText::fold(text);
    m_plainMatches = m_plainFolded.matches(m_foldedQuery);
    emit plainChanged();
}

QString TranscriptTurnsModel::plainHtml() const
{
    if (m_foldedQuery.isEmpty())
        return {};
    // The transcript's own line breaks and spacing stay as they are.
    return QStringLiteral("<div style=\"white-space:pre-wrap\">")
        + markedHtml(m_plain, m_plainMatches) + QStringLiteral("</div>");
}

int TranscriptTurnsModel::plainMatchCount() const
{
    return int(m_plainMatches.size());
}

QVector<int> TranscriptTurnsModel::filter(const QVector<FoldedText>& folded, const QString& foldedQuery)
{
    QVector<int> shown;
    shown.reserve(folded.size());
    for (int i = 0; i < folded.size(); ++i) {
        if (foldedQuery.isEmpty() || folded.at(i).text.contains(foldedQuery))
            shown.append(i);
    }
    return shown;
}

void TranscriptTurnsModel::refilter()
{
    beginResetModel();
    m_shown = filter(m_folded, m_foldedQuery);
    endResetModel();
    emit countChanged();
}

int TranscriptTurnsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_shown.size());
}

QString TranscriptTurnsModel::highlighted(int turn) const
{
    return markedHtml(m_turns.at(turn).text, m_folded.at(turn).matches(m_foldedQuery));
}

QString TranscriptTurnsModel::markedHtml(const QString& text, const QList<QPair<int, int>>& ranges)
{
    QString html;
    html.reserve(text.size() + ranges.size() * 64);
    int at = 0;
    for (const auto& [begin, end] : ranges) {
        html += text.mid(at, begin - at).toHtmlEscaped();
        html += QStringLiteral("<span style=\"background-color:rgba(255,214,0,0.35)\">")
            + text.mid(begin, end - begin).toHtmlEscaped() + QStringLiteral("</span>");
        at = end;
    }
    html += text.mid(at).toHtmlEscaped();
    return html;
}

QVariant TranscriptTurnsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_shown.size())
        return {};
    const int turn = m_shown.at(index.row());
    const SpeakerTurn& t = m_turns.at(turn);
    switch (role) {
    case StartRole:
        return t.start;
    case EndRole:
        return t.end;
    case TimeTextRole:
        return formatTime(t.start);
    case LabelRole:
        return t.clusterID ? m_labels.value(*t.clusterID) : QString();
    case ClusterRole:
        return t.clusterID ? *t.clusterID : -1;
    case HtmlRole:
    case Qt::DisplayRole:
        return highlighted(turn);
    default:
        return {};
    }
}

QHash<int, QByteArray> TranscriptTurnsModel::roleNames() const
{
    return { { StartRole, "start" }, { EndRole, "end" }, { TimeTextRole, "timeText" }, { LabelRole, "label" },
        { HtmlRole, "html" }, { ClusterRole, "clusterID" } };
}

int TranscriptTurnsModel::rowOfStart(double start) const
{
    for (int row = 0; row < m_shown.size(); ++row) {
        if (m_turns.at(m_shown.at(row)).start == start)
            return row;
    }
    return -1;
}

double TranscriptTurnsModel::turnStartAt(double seconds) const
{
    for (qsizetype i = m_turns.size() - 1; i >= 0; --i) {
        if (m_turns.at(i).start <= seconds)
            return m_turns.at(i).start;
    }
    return -1;
}

QString TranscriptTurnsModel::formatTime(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return QStringLiteral("0:00");
    const auto s = static_cast<qint64>(seconds);
    if (s < 3600)
        return QString::asprintf("%lld:%02lld", (s % 3600) / 60, s % 60);
    return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

} // namespace velquin
