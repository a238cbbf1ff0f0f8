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
QMap<int, QString> clusterStrings(const QJsonObject& root, const QString& key)
{
    QMap<int, QString> result;
    const QJsonObject members = json::requiredObject(root, key, {});
    for (auto it = members.begin(); it != members.end(); ++it) {
        const int id = clusterKey(it.key(), key);
        if (!it.value().isString())
            throw JSONDecodingError(QStringLiteral("\"") + key + QLatin1Char('.') + it.key()
                + QStringLiteral("\" is not a string"));
        result.insert(id, it.value().toString());
    }
    return result;
}
} // namespace

RecordingSpeakerSet RecordingSpeakerSet::fromJson(const QByteArray& data)
{
    const QJsonObject root = json::parseObject(data);
    RecordingSpeakerSet set;
    const QJsonArray turnArray = json::requiredArray(root, QStringLiteral("turns"), {});
    set.turns.reserve(turnArray.size());
    for (qsizetype i = 0; i < turnArray.size(); ++i) {
        const QString path = QStringLiteral("turns[%1]").arg(i);
        const QJsonObject object = json::elementObject(turnArray[i], path);
        SpeakerTurn turn;
        turn.clusterID = optionalClusterID(object, path);
        turn.text = json::requiredString(object, QStringLiteral("text"), path);
        turn.start = json::requiredNumber(object, QStringLiteral("start"), path);
        turn.end = json::requiredNumber(object, QStringLiteral("end"), path);
        set.turns.append(turn);
    }
    set.centroids = clusterStrings(root, QStringLiteral("centroids"));
    set.names = clusterStrings(root, QStringLiteral("names"));
    const qint64 dimension = json::requiredInteger(root, QStringLiteral("centroidDimension"), {});
    if (dimension < std::numeric_limits<int>::min() || dimension > std::numeric_limits<int>::max())
        throw JSONDecodingError(QStringLiteral("centroidDimension is out of range"));
    set.centroidDimension = int(dimension);
    set.createdAt
        = parseDate(json::requiredString(root, QStringLiteral("createdAt"), {}), QStringLiteral("createdAt"));
    return set;
}

} // namespace velquin
