#pragma once

#include "Platform/Error.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

namespace velquin {

// A speaker file or voice-print file whose content does not have the shape we write. The whole file
// is then unreadable: a partial read could lose what the rest of it holds.
class SpeakerDataError : public Error
{
public:
    explicit SpeakerDataError(const QString& detail)
        : Error(QStringLiteral("The data couldn't be read because it isn't in the correct format (") + detail
            + QStringLiteral(")."))
    {
    }
};

// The parts of our own JSON files shared by the speaker files and the voice prints.
namespace speakerformat {

// Speaker vectors are the little-endian bytes of their floats, as standard Base64.
QString encodeVector(const std::vector<float>& floats);
// The floats of a Base64 vector, or nothing when the text is not Base64 or does not hold exactly
// `dimension` floats.
std::optional<std::vector<float>> decodeVector(const QString& base64, qint64 dimension);

// A date cut down to the whole second before it (our files store whole seconds only).
QDateTime wholeSecond(const QDateTime& date);
// "2026-03-01T09:30:00Z": UTC, no fractional seconds.
QString formatDate(const QDateTime& date);
// An internet date-time with a "Z" or "+hh:mm" zone and no fractional seconds; throws otherwise.
QDateTime parseDate(const QString& text, const QString& path);

// Strict member readers: a missing member, null or another type throws (an optional member may be
// absent or null).
QString requiredString(const QJsonObject& object, const QString& key, const QString& path);
double requiredNumber(const QJsonObject& object, const QString& key, const QString& path);
qint64 requiredInteger(const QJsonObject& object, const QString& key, const QString& path);
std::optional<qint64> optionalInteger(const QJsonObject& object, const QString& key, const QString& path);
std::optional<QString> optionalString(const QJsonObject& object, const QString& key, const QString& path);
// A cluster id written as a JSON object key ("0", "12").
int clusterKey(const QString& key, const QString& path);
// A finite number for writing (JSON has no NaN or infinity); throws Error otherwise.
QJsonValue finiteNumber(double value, const QString& what);

} // namespace speakerformat
} // namespace velquin
