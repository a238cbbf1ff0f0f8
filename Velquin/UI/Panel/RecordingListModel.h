#pragma once

#include "UI/Panel/RecordingListing.h"

#include <QAbstractListModel>
#include <QHash>

#include <functional>

namespace velquin {

class RecordingSpeakerStore;
class TopicStore;
struct ProcessingActivity;

// The rows the home screen shows, with everything each row draws worked out on demand (so only
// the rows on screen pay for their meta line, people line and topic).
class RecordingListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role {
        RecordingIDRole = Qt::UserRole + 1,
        TitleRole,
        ApplicationNameRole,
        MetaRole,
        StatusWordRole,
        DotColorRole, // "red", "orange", "green"
        IndicatorRole, // "spinner", "warning" or ""
        IsFailedRole,
        HasTranscriptRole,
        HasSummaryRole,
        SnippetRole,
        PeopleRole,
        TopicIDRole,
        TopicNameRole,
        TopicColorRole,
        ErrorMessageRole,
    };

    struct Context
    {
        TopicStore* topics = nullptr;
        RecordingSpeakerStore* speakers = nullptr;
        std::function<bool(const QString&)> hasActivity;
        std::function<QString(const QString&)> snippet;
        std::function<QDateTime()> now;
        std::function<void(const QString&)> needSummaryHead; // a drawn row lacks its summary's start
    };

    explicit RecordingListModel(Context context, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<RecordingListing>& items() const { return m_items; }
    // Replaces the rows. Rows that stay keep their delegates whenever the rows that stay keep their
    // order (a recording added, ended or removed elsewhere).
    void setItems(QList<RecordingListing> items);
    void setSummaryHeads(const QHash<QString, QString>& heads);
    // Everything a row shows may have changed (activities, topics, snippets).
    void refreshAll();

    Q_INVOKABLE QVariantMap get(int row) const;

signals:
    void countChanged();

private:
    // Turns the rows into `items` by removals and insertions; false when that cannot keep the order.
    bool patchRows(QList<RecordingListing>& items);

    Context m_context;
    QList<RecordingListing> m_items;
};

} // namespace velquin
