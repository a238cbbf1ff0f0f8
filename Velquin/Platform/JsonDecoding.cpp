#include "Platform/JsonDecoding.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace velquin::json {

namespace {

QString at(const QString& path, const QString& key)
{
    return path.isEmpty() ? key : path + QLatin1Char('.') + key;
}

[[noreturn]] void missing(const QString& path, const QString& key)
{
    throw JSONDecodingError(QStringLiteral("missing value for \"") + at(path, key) + QStringLiteral("\""));
}

[[noreturn]] void mismatch(const QString& path, const QString& key, const char* expected)
{
    throw JSONDecodingError(
        QStringLiteral("\"") + at(path, key) + QStringLiteral("\" is not ") + QLatin1String(expected));
}

// Present and not null.
bool present(const QJsonObject& object, const QString& key)
{
    auto it = object.constFind(key);
    return it != object.constEnd() && !it->isNull() && !it->isUndefined();
}

std::optional<qint64> toInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d || d < -9.2e18 || d > 9.2e18)
        return std::nullopt;
    return qint64(d);
}

// The code unit of the "\\uXXXX" escape at `at`, or -1 when there is none there.
int escapedUnit(const QByteArray& text, qsizetype at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    int unit = 0;
    for (qsizetype i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

} // namespace

QByteArray withSoundEscapes(const QByteArray& body)
{
    if (!body.contains("\\u"))
        return body;
    QByteArray text = body;
    // Escapes only occur inside strings, so a walk from escape to escape needs no notion of strings.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\')
            continue;
        if (text[i + 1] != 'u') {
            ++i; // an escaped character, such as the second half of "\\\\"
            continue;
        }
        const int unit = escapedUnit(text, i);
        if (unit < 0) {
            ++i;
            continue;
        }
        bool replace = unit == 0 || QChar::isLowSurrogate(char16_t(unit));
        if (QChar::isHighSurrogate(char16_t(unit))) {
            const int next = escapedUnit(text, i + 6);
            if (next >= 0 && QChar::isLowSurrogate(char16_t(next))) {
                i += 11; // the pair stands
                continue;
            }
            replace = true;
        }
        if (replace)
            text.replace(i + 2, 4, "FFFD"); // the same length: nothing else moves
        i += 5;
    }
    return text;
}

namespace {

QJsonDocument parse(const QByteArray& body)
{
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(withSoundEscapes(body), &error);
    if (error.error != QJsonParseError::NoError)
        throw JSONDecodingError(QStringLiteral("not valid JSON: ") + error.errorString());
    return document;
}

} // namespace

QJsonObject parseObject(const QByteArray& body)
{
    QJsonDocument document = parse(body);
    if (!document.isObject())
        throw JSONDecodingError(QStringLiteral("expected an object"));
    return document.object();
}

QJsonArray parseArray(const QByteArray& body)
{
    QJsonDocument document = parse(body);
    if (!document.isArray())
        throw JSONDecodingError(QStringLiteral("expected an array"));
    return document.array();
}

namespace {

// The value under `key` when it is present and not null; a value of another type fails.
std::optional<QJsonValue> typedValue(const QJsonObject& object, const QString& key, const QString& path,
    bool (QJsonValue::*isExpectedType)() const, const char* expected)
{
    if (!present(object, key))
        return std::nullopt;
    QJsonValue value = object.value(key);
    if (!(value.*isExpectedType)())
        mismatch(path, key, expected);
    return value;
}

template <typename T> T required(std::optional<T> value, const QString& path, const QString& key)
{
    if (!value)
        missing(path, key);
    return std::move(*value);
}

} // namespace

std::optional<QString> optionalString(const QJsonObject& object, const QString& key, const QString& path)
{
    if (auto value = typedValue(object, key, path, &QJsonValue::isString, "a string"))
        return value->toString();
    return std::nullopt;
}

QString requiredString(const QJsonObject& object, const QString& key, const QString& path)
{
    return required(optionalString(object, key, path), path, key);
}

double requiredNumber(const QJsonObject& object, const QString& key, const QString& path)
{
    if (!present(object, key))
        missing(path, key);
    const QJsonValue value = object.value(key);
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        mismatch(path, key, "a number");
    return value.toDouble();
}

std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key, const QString& path)
{
    if (!present(object, key))
        return std::nullopt;
    auto number = toInteger(object.value(key));
    if (!number)
        mismatch(path, key, "a whole number");
    return number;
}

qint64 requiredInteger(const QJsonObject& object, const QString& key, const QString& path)
{
    return required(optionalInteger(object, key, path), path, key);
}

std::optional<bool> optionalBool(const QJsonObject& object, const QString& key, const QString& path)
{
    if (auto value = typedValue(object, key, path, &QJsonValue::isBool, "a Boolean"))
        return value->toBool();
    return std::nullopt;
}

std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key, const QString& path)
{
    if (auto value = typedValue(object, key, path, &QJsonValue::isObject, "an object"))
        return value->toObject();
    return std::nullopt;
}

QJsonObject requiredObject(const QJsonObject& object, const QString& key, const QString& path)
{
    return required(optionalObject(object, key, path), path, key);
}

QJsonArray requiredArray(const QJsonObject& object, const QString& key, const QString& path)
{
    auto value = typedValue(object, key, path, &QJsonValue::isArray, "an array");
    return required(std::move(value), path, key).toArray();
}

QJsonObject elementObject(const QJsonValue& value, const QString& path)
{
    if (!value.isObject())
        throw JSONDecodingError(QStringLiteral("\"") + path + QStringLiteral("\" is not an object"));
    return value.toObject();
}

} // namespace velquin::json
