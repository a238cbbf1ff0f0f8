#include "Transcription/SpeakerFileFormat.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <QtEndian>

#include <cmath>
#include <limits>

namespace velquin::speakerformat {

QString encodeVector(const std::vector<float>& floats)
{
    QByteArray bytes(qsizetype(floats.size() * sizeof(float)), Qt::Uninitialized);
    for (size_t i = 0; i < floats.size(); ++i)
        qToLittleEndian<float>(floats[i], bytes.data() + i * sizeof(float));
    return QString::fromLatin1(bytes.toBase64());
}

std::optional<std::vector<float>> decodeVector(const QString& base64, qint64 dimension)
{
    if (dimension < 0 || dimension > std::numeric_limits<qsizetype>::max() / qint64(sizeof(float)))
        return std::nullopt;
    const QByteArray::FromBase64Result decoded
        = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    // Standard Base64 only: the padding must be there, as we always write it.
    if (base64.size() % 4 != 0)
        return std::nullopt;
    if (decoded.decoded.size() != dimension * qint64(sizeof(float)))
        return std::nullopt;
    std::vector<float> floats(static_cast<size_t>(dimension));
    for (qint64 i = 0; i < dimension; ++i)
        floats[size_t(i)] = qFromLittleEndian<float>(decoded.decoded.constData() + i * sizeof(float));
    return floats;
}

QDateTime wholeSecond(const QDateTime& date)
{
    const qint64 ms = date.toMSecsSinceEpoch();
    qint64 seconds = ms / 1000;
    if (ms % 1000 < 0)
        --seconds; // floor for dates before 1970 too
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
}

QString formatDate(const QDateTime& date)
{
    return wholeSecond(date).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

QDateTime parseDate(const QString& text, const QString& path)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(Z|[+-]\\d{2}:\\d{2})$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        throw JSONDecodingError(path + QStringLiteral(": \"") + text.left(40)
            + QStringLiteral("\" is not an internet date-time without fractional seconds"));
    const QDate day(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!day.isValid() || !time.isValid())
        throw JSONDecodingError(
            path + QStringLiteral(": \"") + text + QStringLiteral("\" is not a valid date"));
    int offset = 0;
    if (const QString zone = m.captured(7); zone != QLatin1String("Z")) {
        const int hours = zone.mid(1, 2).toInt();
        const int minutes = zone.mid(4, 2).toInt();
        if (hours > 23 || minutes > 59)
            throw JSONDecodingError(path + QStringLiteral(": bad time zone in \"") + text + QLatin1Char('"'));
        offset = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return QDateTime(day, time, QTimeZone(offset)).toUTC();
}

std::optional<int> optionalClusterID(const QJsonObject& object, const QString& path)
{
    const std::optional<qint64> id = json::optionalInteger(object, QStringLiteral("clusterID"), path);
    if (!id)
        return std::nullopt;
    if (*id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
        throw JSONDecodingError(QStringLiteral("\"") + path + QStringLiteral(".clusterID\" is out of range"));
    return int(*id);
}

int clusterKey(const QString& key, const QString& path)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = false;
    const int id = decimal.match(key).hasMatch() ? key.toInt(&ok) : 0;
    if (!ok)
        throw JSONDecodingError(
            path + QStringLiteral(": \"") + key.left(40) + QStringLiteral("\" is not a cluster id"));
    return id;
}

QJsonValue finiteNumber(double value, const QString& what)
{
    if (!std::isfinite(value))
        throw Error(QStringLiteral("The data couldn't be written because it isn't in the correct format (")
            + what + QStringLiteral(" is not a finite number)."));
    return QJsonValue(value);
}

} // namespace velquin::speakerformat
