#pragma once

#include <QColor>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>

namespace velquin {

// A label the user attaches to recordings: a name and one of the ten palette colours.
struct Topic
{
    QString id; // an upper-case UUID
    QString name; // trimmed
    int colorIndex = 0; // stored as given; drawn through paletteIndex()

    // Any integer, negative ones included, as an index 0...9 into the palette.
    static int paletteIndex(int index);
    // The colour a new topic gets when none is chosen: the first palette colour nobody uses yet.
    static int nextColorIndex(const QList<int>& used);

    friend bool operator==(const Topic&, const Topic&) = default;
};

// The ten topic colours: blue, purple, pink, red, orange, yellow, green, teal, indigo, brown.
namespace TopicPalette {
constexpr int size = 10;
const QList<QColor>& colors();
QColor color(int colorIndex); // through Topic::paletteIndex
} // namespace TopicPalette

// Every topic and which recording carries which, kept in one small JSON file
// (<data>/Velquin/topics.json). Each change saves the whole file at once.
//
// A file that cannot be read or decoded holds the user's labels: it is moved aside as
// "topics.json.unreadable-<time>" and the store starts empty; when it cannot be moved, nothing is
// ever saved over it (changes stay in memory for this run). Main thread only.
class TopicStore : public QObject
{
    Q_OBJECT
    // For the screens: [{ id, name, colorIndex, color }], in creation order.
    Q_PROPERTY(QVariantList topics READ topicsForScreens NOTIFY topicsChanged)
    Q_PROPERTY(QVariantList topicsByName READ topicsByNameForScreens NOTIFY topicsChanged)
    Q_PROPERTY(QVariantList paletteColors READ paletteColorsForScreens CONSTANT)
public:
    static QString defaultFileLocation();
    static TopicStore& shared();

    explicit TopicStore(std::optional<QString> fileLocation = std::nullopt, QObject* parent = nullptr);

    QString fileLocation() const { return m_fileLocation; }
    const QList<Topic>& topics() const { return m_topics; }
    const QHash<QString, QString>& assignments() const { return m_assignments; }

    std::optional<Topic> topicForRecording(const QString& recordingID) const;
    std::optional<Topic> topicWithID(const QString& topicID) const;
    // The new topic, the existing one of the same name (any letter case), or none for a blank name.
    std::optional<Topic> createTopic(const QString& name, std::optional<int> colorIndex = std::nullopt);
    // Labels the recording with the topic, or removes its label when the id names no topic. Saves.
    void assign(const std::optional<QString>& topicID, const QString& recordingID);
    // Drops the recording's label; saves only when it had one (or always, when `alwaysSave`).
    bool removeAssignment(const QString& recordingID, bool alwaysSave = false);
    // Writes everything; false (and logged) when it could not.
    bool save();

    // Sorted by name, ignoring letter case as people read it (stable for equal names).
    QList<Topic> topicsSortedByName() const;

    Q_INVOKABLE QVariantMap topicFor(const QString& recordingID) const; // empty when none
    Q_INVOKABLE QString createAndAssign(const QString& name, int colorIndex, const QString& recordingID);
    Q_INVOKABLE void assignTopic(const QString& topicID, const QString& recordingID);
    Q_INVOKABLE void removeTopic(const QString& recordingID) { removeAssignment(recordingID, true); }
    Q_INVOKABLE int suggestedColorIndex() const;

signals:
    void topicsChanged();
    void assignmentsChanged();

private:
    void load();
    QVariantList topicsForScreens() const;
    QVariantList topicsByNameForScreens() const;
    QVariantList paletteColorsForScreens() const;

    QString m_fileLocation;
    QList<Topic> m_topics;
    QHash<QString, QString> m_assignments;
    bool m_fileInTheWay = false; // an unreadable file we could not move: never written over
};

} // namespace velquin
