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
        throw SpeakerDataError(path + QStringLiteral(": \"") + text.left(40)
            + QStringLiteral("\" is not an internet date-time without fractional seconds"));
    const QDate day(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!day.isValid() || !time.isValid())
        throw SpeakerDataError(
            path + QStringLiteral(": \"") + text + QStringLiteral("\" is not a valid date"));
    int offset = 0;
    if (const QString zone = m.captured(7); zone != QLatin1String("Z")) {
        const int hours = zone.mid(1, 2).toInt();
        const int minutes = zone.mid(4, 2).toInt();
        if (hours > 23 || minutes > 59)
            throw SpeakerDataError(path + QStringLiteral(": bad time zone in \"") + text + QLatin1Char('"'));
        offset = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return QDateTime(day, time, QTimeZone(offset)).toUTC();
}

namespace {
QJsonValue member(const QJsonObject& object, const QString& key, const QString& path)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        throw SpeakerDataError(path + QLatin1Char('.') + key + QStringLiteral(" is missing"));
    return value;
}

[[noreturn]] void wrongType(const QString& path, const QString& key, const char* expected)
{
    throw SpeakerDataError(
        path + QLatin1Char('.') + key + QStringLiteral(" is not ") + QLatin1String(expected));
}

qint64 integerFrom(const QJsonValue& value, const QString& key, const QString& path)
{
    if (!value.isDouble())
        wrongType(path, key, "an integer");
    const double d = value.toDouble();
    // Whole numbers only; 2^53 keeps every accepted value exact.
    if (d != std::floor(d) || std::fabs(d) > 9007199254740992.0)
        wrongType(path, key, "an integer");
    return qint64(d);
}
} // namespace

QString requiredString(const QJsonObject& object, const QString& key, const QString& path)
{
    const QJsonValue value = member(object, key, path);
    if (!value.isString())
        wrongType(path, key, "a string");
    return value.toString();
}

double requiredNumber(const QJsonObject& object, const QString& key, const QString& path)
{
    const QJsonValue value = member(object, key, path);
    if (!value.isDouble())
        wrongType(path, key, "a number");
    return value.toDouble();
}

qint64 requiredInteger(const QJsonObject& object, const QString& key, const QString& path)
{
    return integerFrom(member(object, key, path), key, path);
}

std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key, const QString& path)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return integerFrom(value, key, path);
}

std::optional<QString> optionalString(const QJsonObject& object, const QString& key, const QString& path)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        wrongType(path, key, "a string");
    return value.toString();
}

int clusterKey(const QString& key, const QString& path)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = false;
    const int id = decimal.match(key).hasMatch() ? key.toInt(&ok) : 0;
    if (!ok)
        throw SpeakerDataError(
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
