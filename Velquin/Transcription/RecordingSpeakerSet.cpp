#include "Transcription/RecordingSpeakerSet.h"

#include "Transcription/SpeakerFileFormat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <limits>

namespace velquin {

using namespace speakerformat;

double SpeakerTurn::length() const
{
    return std::max(end - start, 0.0);
}

void appendToTurns(
    QList<SpeakerTurn>& turns, std::optional<int> clusterID, const QString& text, double start, double end)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    if (!turns.isEmpty() && turns.last().clusterID == clusterID) {
        SpeakerTurn& last = turns.last();
        last.text += QLatin1Char(' ') + trimmed;
        last.end = std::max(last.end, end);
    } else {
        turns.append(SpeakerTurn { clusterID, trimmed, start, end });
    }
}

RecordingSpeakerSet::RecordingSpeakerSet(QList<SpeakerTurn> turns_,
    const QMap<int, std::vector<float>>& centroids_, QMap<int, QString> names_, const QDateTime& date)
    : turns(std::move(turns_))
    , names(std::move(names_))
    , createdAt(wholeSecond(date))
{
    for (auto it = centroids_.cbegin(); it != centroids_.cend(); ++it)
        centroids.insert(it.key(), encodeVector(it.value()));
    centroidDimension = centroids_.isEmpty() ? 0 : int(centroids_.first().size());
}

QList<int> RecordingSpeakerSet::clusterIDs() const
{
    QList<int> ids;
    for (const SpeakerTurn& turn : turns)
        if (turn.clusterID && !ids.contains(*turn.clusterID))
            ids.append(*turn.clusterID);
    return ids;
}

namespace {
std::optional<QString> trimmedName(const QMap<int, QString>& names, int clusterID)
{
    const auto it = names.constFind(clusterID);
    if (it == names.cend())
        return std::nullopt;
    QString name = it->trimmed();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}
} // namespace

QString RecordingSpeakerSet::displayName(int clusterID) const
{
    if (std::optional<QString> name = trimmedName(names, clusterID))
        return *name;
    const qsizetype position = clusterIDs().indexOf(clusterID);
    return position >= 0 ? fallbackLabel(position) : QStringLiteral("Speaker ?");
}

QList<RecordingSpeakerSet::SpeakerRow> RecordingSpeakerSet::rows() const
{
    QList<SpeakerRow> rows;
    const QList<int> ids = clusterIDs();
    for (qsizetype i = 0; i < ids.size(); ++i) {
        SpeakerRow row;
        row.clusterID = ids[i];
        row.name = trimmedName(names, ids[i]);
        row.fallbackLabel = fallbackLabel(i);
        for (const SpeakerTurn& turn : turns) {
            if (turn.clusterID != ids[i])
                continue;
            row.speakingTime += turn.length();
            ++row.turnCount;
            if (!row.sample || turn.length() > row.sample->length())
                row.sample = turn;
        }
        row.hasCentroid = centroids.contains(ids[i]);
        rows.append(row);
    }
    return rows;
}

QString RecordingSpeakerSet::labeledText() const
{
    QMap<int, QString> labels;
    const QList<int> ids = clusterIDs();
    for (qsizetype i = 0; i < ids.size(); ++i)
        labels.insert(ids[i], trimmedName(names, ids[i]).value_or(fallbackLabel(i)));
    QStringList lines;
    lines.reserve(turns.size());
    for (const SpeakerTurn& turn : turns) {
        if (turn.clusterID && labels.contains(*turn.clusterID))
            lines.append(labels.value(*turn.clusterID) + QStringLiteral(": ") + turn.text);
        else
            lines.append(turn.text);
    }
    return lines.join(QStringLiteral("\n\n"));
}

QString RecordingSpeakerSet::fallbackLabel(qint64 position)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QString text;
    for (qint64 n = std::max<qint64>(position, 0); n >= 0; n = n / 26 - 1)
        text.prepend(QLatin1Char(letters[n % 26]));
    return QStringLiteral("Speaker ") + text;
}

QByteArray RecordingSpeakerSet::toJson() const
{
    QJsonArray turnArray;
    for (const SpeakerTurn& turn : turns) {
        QJsonObject object;
        if (turn.clusterID)
            object.insert(QStringLiteral("clusterID"), *turn.clusterID);
        object.insert(QStringLiteral("text"), turn.text);
        object.insert(QStringLiteral("start"), finiteNumber(turn.start, QStringLiteral("a turn's start")));
        object.insert(QStringLiteral("end"), finiteNumber(turn.end, QStringLiteral("a turn's end")));
        turnArray.append(object);
    }
    QJsonObject centroidObject;
    for (auto it = centroids.cbegin(); it != centroids.cend(); ++it)
        centroidObject.insert(QString::number(it.key()), it.value());
    QJsonObject nameObject;
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        nameObject.insert(QString::number(it.key()), it.value());

    QJsonObject root;
    root.insert(QStringLiteral("turns"), turnArray);
    root.insert(QStringLiteral("centroids"), centroidObject);
    root.insert(QStringLiteral("names"), nameObject);
    root.insert(QStringLiteral("centroidDimension"), centroidDimension);
    root.insert(QStringLiteral("createdAt"), formatDate(createdAt));
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

namespace {
QJsonObject objectMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isObject())
        throw SpeakerDataError(key
            + (value.isUndefined() ? QStringLiteral(" is missing") : QStringLiteral(" is not an object")));
    return value.toObject();
}

QMap<int, QString> clusterStrings(const QJsonObject& object, const QString& key)
{
    QMap<int, QString> result;
    const QJsonObject members = objectMember(object, key);
    for (auto it = members.begin(); it != members.end(); ++it) {
        const int id = clusterKey(it.key(), key);
        if (!it.value().isString())
            throw SpeakerDataError(key + QLatin1Char('.') + it.key() + QStringLiteral(" is not a string"));
        result.insert(id, it.value().toString());
    }
    return result;
}
} // namespace

RecordingSpeakerSet RecordingSpeakerSet::fromJson(const QByteArray& data)
{
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        throw SpeakerDataError(
            error.errorString() + QStringLiteral(" at offset ") + QString::number(error.offset));
    if (!doc.isObject())
        throw SpeakerDataError(QStringLiteral("not a JSON object"));
    const QJsonObject root = doc.object();

    RecordingSpeakerSet set;
    const QJsonValue turnsValue = root.value(QStringLiteral("turns"));
    if (!turnsValue.isArray())
        throw SpeakerDataError(turnsValue.isUndefined() ? QStringLiteral("turns is missing")
                                                        : QStringLiteral("turns is not an array"));
    const QJsonArray turnArray = turnsValue.toArray();
    set.turns.reserve(turnArray.size());
    for (qsizetype i = 0; i < turnArray.size(); ++i) {
        const QString path = QStringLiteral("turns[%1]").arg(i);
        if (!turnArray[i].isObject())
            throw SpeakerDataError(path + QStringLiteral(" is not an object"));
        const QJsonObject object = turnArray[i].toObject();
        SpeakerTurn turn;
        if (const std::optional<qint64> id = optionalInteger(object, QStringLiteral("clusterID"), path)) {
            if (*id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
                throw SpeakerDataError(path + QStringLiteral(".clusterID is out of range"));
            turn.clusterID = int(*id);
        }
        turn.text = requiredString(object, QStringLiteral("text"), path);
        turn.start = requiredNumber(object, QStringLiteral("start"), path);
        turn.end = requiredNumber(object, QStringLiteral("end"), path);
        set.turns.append(turn);
    }
    set.centroids = clusterStrings(root, QStringLiteral("centroids"));
    set.names = clusterStrings(root, QStringLiteral("names"));
    const qint64 dimension
        = requiredInteger(root, QStringLiteral("centroidDimension"), QStringLiteral("set"));
    if (dimension < std::numeric_limits<int>::min() || dimension > std::numeric_limits<int>::max())
        throw SpeakerDataError(QStringLiteral("centroidDimension is out of range"));
    set.centroidDimension = int(dimension);
    set.createdAt = parseDate(requiredString(root, QStringLiteral("createdAt"), QStringLiteral("set")),
        QStringLiteral("createdAt"));
    return set;
}

} // namespace velquin
