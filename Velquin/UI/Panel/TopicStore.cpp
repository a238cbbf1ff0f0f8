#include "UI/Panel/TopicStore.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"
#include "Platform/PrivateFile.h"

#include <QCollator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("Topics");
}

constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

bool isInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    return std::isfinite(d) && std::floor(d) == d && std::abs(d) <= double(std::numeric_limits<int>::max());
}

// Reads the file's content; an empty text on success, else why it is unusable.
QString decode(const QByteArray& data, QList<Topic>* topics, QHash<QString, QString>* assignments)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return parseError.errorString();
    if (!document.isObject())
        return QStringLiteral("the file does not hold a JSON object");
    const QJsonObject root = document.object();
    if (!root.value(QLatin1String("topics")).isArray())
        return QStringLiteral("\"topics\" is missing or not a list");
    if (!root.value(QLatin1String("assignments")).isObject())
        return QStringLiteral("\"assignments\" is missing or not an object");
    QList<Topic> readTopics;
    for (const QJsonValue& value : root.value(QLatin1String("topics")).toArray()) {
        const QJsonObject object = value.toObject();
        const QJsonValue id = object.value(QLatin1String("id"));
        const QJsonValue name = object.value(QLatin1String("name"));
        const QJsonValue colorIndex = object.value(QLatin1String("colorIndex"));
        if (!value.isObject() || !id.isString() || !name.isString() || !isInteger(colorIndex))
            return QStringLiteral("a topic lacks its id, name or colour index");
        readTopics.append({ id.toString(), name.toString(), colorIndex.toInt() });
    }
    QHash<QString, QString> readAssignments;
    const QJsonObject assigned = root.value(QLatin1String("assignments")).toObject();
    for (auto it = assigned.begin(); it != assigned.end(); ++it) {
        if (!it.value().isString())
            return QStringLiteral("an assignment does not name a topic");
        readAssignments.insert(it.key(), it.value().toString());
    }
    *topics = std::move(readTopics);
    *assignments = std::move(readAssignments);
    return {};
}

QVariantMap forScreens(const Topic& topic)
{
    return { { QStringLiteral("id"), topic.id }, { QStringLiteral("name"), topic.name },
        { QStringLiteral("colorIndex"), topic.colorIndex },
        { QStringLiteral("color"), TopicPalette::color(topic.colorIndex) } };
}

} // namespace

int Topic::paletteIndex(int index)
{
    const int n = TopicPalette::size;
    return (index % n + n) % n;
}

int Topic::nextColorIndex(const QList<int>& used)
{
    bool taken[TopicPalette::size] = {};
    for (int index : used)
        taken[paletteIndex(index)] = true;
    for (int i = 0; i < TopicPalette::size; ++i) {
        if (!taken[i])
            return i;
    }
    return int(used.size() % TopicPalette::size);
}

const QList<QColor>& TopicPalette::colors()
{
    static const QList<QColor> palette = { QColor(0x0a, 0x84, 0xff), QColor(0xbf, 0x5a, 0xf2),
        QColor(0xff, 0x37, 0x5f), QColor(0xff, 0x45, 0x3a), QColor(0xff, 0x9f, 0x0a),
        QColor(0xff, 0xd6, 0x0a), QColor(0x30, 0xd1, 0x58), QColor(0x40, 0xc8, 0xe0),
        QColor(0x5e, 0x5c, 0xe6), QColor(0xac, 0x8e, 0x68) };
    return palette;
}

QColor TopicPalette::color(int colorIndex)
{
    return colors().at(Topic::paletteIndex(colorIndex));
}

QString TopicStore::defaultFileLocation()
{
    return paths::dataDirectory() + QStringLiteral("/topics.json");
}

TopicStore& TopicStore::shared()
{
    static TopicStore* store = new TopicStore();
    return *store;
}

TopicStore::TopicStore(std::optional<QString> fileLocation, QObject* parent)
    : QObject(parent)
    , m_fileLocation(fileLocation.value_or(defaultFileLocation()))
{
    load();
}

void TopicStore::load()
{
    QList<Topic> topics;
    QHash<QString, QString> assignments;
    const files::KeptRead read = files::readOrSetAside(m_fileLocation, kMaxFileBytes,
        [&](const QByteArray& data) { return decode(data, &topics, &assignments); });
    switch (read.status) {
    case files::KeptRead::Status::Missing:
        return;
    case files::KeptRead::Status::SetAside:
        qCCritical(lc()).noquote() << "[Topics] store unreadable, starting empty:" << read.problem
                                   << "(kept as" << read.asidePath + QLatin1Char(')');
        return;
    case files::KeptRead::Status::InTheWay:
        m_fileInTheWay = true;
        qCCritical(lc()).noquote() << "[Topics] store unreadable, starting empty:" << read.problem
                                   << "(it could not be moved aside, so changes are not saved over it)";
        return;
    case files::KeptRead::Status::Read:
        break;
    }
    m_topics = std::move(topics);
    // Labels of topics that no longer exist are dropped here; the next save writes the cleaned list.
    for (auto it = assignments.begin(); it != assignments.end(); ++it) {
        if (topicWithID(it.value()))
            m_assignments.insert(it.key(), it.value());
    }
}

bool TopicStore::save()
{
    if (m_fileInTheWay) {
        qCCritical(lc()) << "[Topics] failed to save: the unreadable topics file could not be moved aside";
        return false;
    }
    QJsonArray topics;
    for (const Topic& topic : m_topics) {
        topics.append(QJsonObject { { QStringLiteral("id"), topic.id },
            { QStringLiteral("name"), topic.name }, { QStringLiteral("colorIndex"), topic.colorIndex } });
    }
    QJsonObject assignments;
    for (auto it = m_assignments.begin(); it != m_assignments.end(); ++it)
        assignments.insert(it.key(), it.value());
    const QJsonObject root { { QStringLiteral("topics"), topics },
        { QStringLiteral("assignments"), assignments } };
    QString error;
    if (!files::writePrivateFile(
            m_fileLocation, QJsonDocument(root).toJson(QJsonDocument::Compact), &error)) {
        qCCritical(lc()).noquote() << "[Topics] failed to save:" << error;
        return false;
    }
    return true;
}

std::optional<Topic> TopicStore::topicWithID(const QString& topicID) const
{
    for (const Topic& topic : m_topics) {
        if (topic.id == topicID)
            return topic;
    }
    return std::nullopt;
}

std::optional<Topic> TopicStore::topicForRecording(const QString& recordingID) const
{
    const auto it = m_assignments.constFind(recordingID);
    if (it == m_assignments.constEnd())
        return std::nullopt;
    return topicWithID(it.value());
}

std::optional<Topic> TopicStore::createTopic(const QString& name, std::optional<int> colorIndex)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QString lowered = trimmed.toLower();
    for (const Topic& topic : m_topics) {
        if (topic.name.toLower() == lowered)
            return topic;
    }
    int color = 0;
    if (colorIndex) {
        color = *colorIndex;
    } else {
        QList<int> used;
        for (const Topic& topic : m_topics)
            used.append(topic.colorIndex);
        color = Topic::nextColorIndex(used);
    }
    Topic topic { QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), trimmed, color };
    m_topics.append(topic);
    emit topicsChanged();
    save();
    qCInfo(lc()).noquote() << "[Topics] created" << trimmed;
    return topic;
}

void TopicStore::assign(const std::optional<QString>& topicID, const QString& recordingID)
{
    if (topicID && topicWithID(*topicID)) {
        m_assignments.insert(recordingID, *topicID);
        emit assignmentsChanged();
    } else if (m_assignments.remove(recordingID) > 0) {
        emit assignmentsChanged();
    }
    save();
}

bool TopicStore::removeAssignment(const QString& recordingID, bool alwaysSave)
{
    const bool removed = m_assignments.remove(recordingID) > 0;
    if (removed)
        emit assignmentsChanged();
    if (removed || alwaysSave)
        save();
    return removed;
}

QList<Topic> TopicStore::topicsSortedByName() const
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    QList<Topic> sorted = m_topics;
    std::stable_sort(sorted.begin(), sorted.end(),
        [&](const Topic& a, const Topic& b) { return collator.compare(a.name, b.name) < 0; });
    return sorted;
}

QVariantMap TopicStore::topicFor(const QString& recordingID) const
{
    const std::optional<Topic> topic = topicForRecording(recordingID);
    return topic ? forScreens(*topic) : QVariantMap();
}

QString TopicStore::createAndAssign(const QString& name, int colorIndex, const QString& recordingID)
{
    const std::optional<Topic> topic = createTopic(name, colorIndex);
    if (!topic)
        return {};
    assign(topic->id, recordingID);
    return topic->id;
}

void TopicStore::assignTopic(const QString& topicID, const QString& recordingID)
{
    assign(topicID.isEmpty() ? std::nullopt : std::optional<QString>(topicID), recordingID);
}

int TopicStore::suggestedColorIndex() const
{
    QList<int> used;
    for (const Topic& topic : m_topics)
        used.append(topic.colorIndex);
    return Topic::nextColorIndex(used);
}

QVariantList TopicStore::topicsForScreens() const
{
    QVariantList list;
    for (const Topic& topic : m_topics)
        list.append(forScreens(topic));
    return list;
}

QVariantList TopicStore::topicsByNameForScreens() const
{
    QVariantList list;
    for (const Topic& topic : topicsSortedByName())
        list.append(forScreens(topic));
    return list;
}

QVariantList TopicStore::paletteColorsForScreens() const
{
    QVariantList list;
    for (const QColor& color : TopicPalette::colors())
        list.append(color);
    return list;
}

} // namespace velquin
