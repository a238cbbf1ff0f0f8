#include "UI/Panel/RecordingListModel.h"

#include <QSet>

#include "LLM/SummaryReaders.h"
#include "Transcription/RecordingSpeakerStore.h"
#include "UI/Panel/TopicStore.h"

namespace velquin {

RecordingListModel::RecordingListModel(Context context, QObject* parent)
    : QAbstractListModel(parent)
    , m_context(std::move(context))
{
}

int RecordingListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_items.size());
}

QHash<int, QByteArray> RecordingListModel::roleNames() const
{
    return { { RecordingIDRole, "recordingID" }, { TitleRole, "title" },
        { ApplicationNameRole, "applicationName" }, { MetaRole, "meta" }, { StatusWordRole, "statusWord" },
        { DotColorRole, "dotColor" }, { IndicatorRole, "activityIndicator" }, { IsFailedRole, "isFailed" },
        { HasTranscriptRole, "hasTranscript" }, { HasSummaryRole, "hasSummary" }, { SnippetRole, "snippet" },
        { PeopleRole, "people" }, { TopicIDRole, "topicID" }, { TopicNameRole, "topicName" },
        { TopicColorRole, "topicColor" }, { ErrorMessageRole, "errorMessage" } };
}

QVariant RecordingListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_items.size())
        return {};
    const RecordingListing& item = m_items.at(index.row());
    const bool failed = item.state == RecordingProcessingState::transcriptionFailed
        || item.state == RecordingProcessingState::summarizationFailed;
    switch (role) {
    case RecordingIDRole:
        return item.id;
    case TitleRole:
        return item.displayTitle();
    case ApplicationNameRole:
        return item.applicationName.value_or(QString());
    case MetaRole: {
        QStringList parts;
        parts << formatRelativeDate(
            item.startDate, m_context.now ? m_context.now() : QDateTime::currentDateTime());
        if (item.endDate)
            parts << formatDuration(item.startDate.msecsTo(*item.endDate) / 1000.0);
        const QString word = statusWord(item.state);
        if (!word.isEmpty())
            parts << word;
        return parts.join(QStringLiteral(" • "));
    }
    case StatusWordRole:
        return statusWord(item.state);
    case DotColorRole:
        if (item.state == RecordingProcessingState::recording || failed)
            return QStringLiteral("red");
        return item.state == RecordingProcessingState::completed ? QStringLiteral("green")
                                                                 : QStringLiteral("orange");
    case IndicatorRole: {
        const bool active = m_context.hasActivity && m_context.hasActivity(item.id);
        if (active)
            return QStringLiteral("spinner");
        if (failed)
            return QStringLiteral("warning");
        switch (item.state) {
        case RecordingProcessingState::recorded:
        case RecordingProcessingState::transcribing:
        case RecordingProcessingState::transcribed:
        case RecordingProcessingState::summarizing:
            return QStringLiteral("spinner");
        default:
            return QString();
        }
    }
    case IsFailedRole:
        return failed;
    case HasTranscriptRole:
        return item.hasTranscript;
    case HasSummaryRole:
        return item.hasSummary;
    case SnippetRole:
        return m_context.snippet ? m_context.snippet(item.id) : QString();
    case PeopleRole: {
        QStringList names;
        if (m_context.speakers)
            names = m_context.speakers->speakerNames(item.id);
        if (names.isEmpty() && item.hasSummary) {
            if (!item.summaryHead) {
                // Read for the rows that are drawn only; the row updates when it arrives.
                if (m_context.needSummaryHead)
                    m_context.needSummaryHead(item.id);
            } else if (std::optional<QStringList> attendees = parseSummaryAttendees(*item.summaryHead)) {
                names = *attendees;
            }
        }
        return names.join(QStringLiteral(", "));
    }
    case TopicIDRole:
    case TopicNameRole:
    case TopicColorRole: {
        const std::optional<Topic> topic
            = m_context.topics ? m_context.topics->topicForRecording(item.id) : std::nullopt;
        if (!topic)
            return role == TopicColorRole ? QVariant(QColor()) : QVariant(QString());
        if (role == TopicIDRole)
            return topic->id;
        if (role == TopicNameRole)
            return topic->name;
        return TopicPalette::color(topic->colorIndex);
    }
    case ErrorMessageRole:
        return item.errorMessage.value_or(QString());
    default:
        return {};
    }
}

void RecordingListModel::setItems(QList<RecordingListing> items)
{
    const qsizetype before = m_items.size();
    // The same ids in the same order: only the rows' content changed.
    bool sameRows = items.size() == m_items.size();
    for (qsizetype i = 0; sameRows && i < items.size(); ++i)
        sameRows = items[i].id == m_items[i].id;
    if (sameRows) {
        m_items = std::move(items);
        if (!m_items.isEmpty())
            emit dataChanged(index(0), index(int(m_items.size()) - 1));
        return;
    }
    if (!patchRows(items)) {
        beginResetModel();
        m_items = std::move(items);
        endResetModel();
    }
    if (before != m_items.size())
        emit countChanged();
}

bool RecordingListModel::patchRows(QList<RecordingListing>& items)
{
    // Only when the rows that stay keep their order: then rows leave and arrive one run at a time,
    // and the views keep the delegates of the rest (with whatever is being typed into one of them).
    QSet<QString> oldIDs;
    QSet<QString> newIDs;
    for (const RecordingListing& item : std::as_const(m_items))
        oldIDs.insert(item.id);
    for (const RecordingListing& item : std::as_const(items))
        newIDs.insert(item.id);
    if (oldIDs.size() != m_items.size() || newIDs.size() != items.size())
        return false; // an id twice: start afresh
    QStringList stayingBefore;
    QStringList stayingAfter;
    for (const RecordingListing& item : std::as_const(m_items))
        if (newIDs.contains(item.id))
            stayingBefore << item.id;
    for (const RecordingListing& item : std::as_const(items))
        if (oldIDs.contains(item.id))
            stayingAfter << item.id;
    if (stayingBefore != stayingAfter)
        return false;

    for (qsizetype last = m_items.size() - 1; last >= 0;) {
        if (newIDs.contains(m_items[last].id)) {
            --last;
            continue;
        }
        qsizetype first = last;
        while (first > 0 && !newIDs.contains(m_items[first - 1].id))
            --first;
        beginRemoveRows({}, int(first), int(last));
        m_items.remove(first, last - first + 1);
        endRemoveRows();
        last = first - 1;
    }
    for (qsizetype first = 0; first < items.size();) {
        if (oldIDs.contains(items[first].id)) {
            m_items[first] = items[first];
            ++first;
            continue;
        }
        qsizetype last = first;
        while (last + 1 < items.size() && !oldIDs.contains(items[last + 1].id))
            ++last;
        beginInsertRows({}, int(first), int(last));
        for (qsizetype i = first; i <= last; ++i)
            m_items.insert(i, items[i]);
        endInsertRows();
        first = last + 1;
    }
    if (!m_items.isEmpty())
        emit dataChanged(index(0), index(int(m_items.size()) - 1));
    return true;
}

void RecordingListModel::setSummaryHeads(const QHash<QString, QString>& heads)
{
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        const auto it = heads.constFind(m_items[i].id);
        if (it == heads.constEnd())
            continue;
        m_items[i].summaryHead = it.value();
        emit dataChanged(index(int(i)), index(int(i)), { PeopleRole });
    }
}

void RecordingListModel::refreshAll()
{
    if (!m_items.isEmpty())
        emit dataChanged(index(0), index(int(m_items.size()) - 1));
}

QVariantMap RecordingListModel::get(int row) const
{
    QVariantMap map;
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.begin(); it != names.end(); ++it)
        map.insert(QString::fromLatin1(it.value()), data(index(row), it.key()));
    return map;
}

} // namespace velquin
