#pragma once

#include "Platform/Error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace velquin {

// A JSON answer that does not have the shape we rely on. Decoding is strict: a required member
// that is missing, null or of another type fails the whole body, and so does an optional member
// of the wrong type; members we do not know are ignored.
class JSONDecodingError : public Error
{
public:
    explicit JSONDecodingError(const QString& detail)
        : Error(QStringLiteral("The data couldn't be read because it isn't in the correct format (") + detail
            + QStringLiteral(")."))
    {
    }
};

namespace json {

// `body` with every escape that names no character, an unpaired surrogate or NUL, turned into
// U+FFFD: the JSON reader would join a lone high surrogate with the character after it, and a NUL has
// no place in the texts we keep. Everything else stays byte for byte. The readers below apply it.
QByteArray withSoundEscapes(const QByteArray& body);

// Parses a whole body that must be a JSON object.
QJsonObject parseObject(const QByteArray& body);
// Parses a whole body that must be a JSON array.
QJsonArray parseArray(const QByteArray& body);

QString requiredString(const QJsonObject& object, const QString& key, const QString& path);
std::optional<QString> optionalString(const QJsonObject& object, const QString& key, const QString& path);
// Integers must be whole numbers; a fraction fails like any other wrong type.
std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key, const QString& path);
qint64 requiredInteger(const QJsonObject& object, const QString& key, const QString& path);
// Any finite number.
double requiredNumber(const QJsonObject& object, const QString& key, const QString& path);
std::optional<bool> optionalBool(const QJsonObject& object, const QString& key, const QString& path);
QJsonObject requiredObject(const QJsonObject& object, const QString& key, const QString& path);
std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key, const QString& path);
QJsonArray requiredArray(const QJsonObject& object, const QString& key, const QString& path);
// An array element that must be an object.
QJsonObject elementObject(const QJsonValue& value, const QString& path);

} // namespace json
} // namespace velquin
