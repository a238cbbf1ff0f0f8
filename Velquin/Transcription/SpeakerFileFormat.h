#pragma once

#include "Platform/JsonDecoding.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

namespace velquin {

// The parts of our own JSON files shared by the speaker files and the voice prints. A file whose
// content does not have the shape we write is unreadable as a whole (JSONDecodingError): a partial
// read could lose what the rest of it holds.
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
// An internet date-time with a "Z" or "+hh:mm" zone and no fractional seconds; throws
// JSONDecodingError otherwise.
QDateTime parseDate(const QString& text, const QString& path);

// An optional "clusterID" member: absent or null is none; anything but a whole number that fits a
// cluster id throws.
std::optional<int> optionalClusterID(const QJsonObject& object, const QString& path);
// A cluster id written as a JSON object key ("0", "12").
int clusterKey(const QString& key, const QString& path);
// A finite number for writing (JSON has no NaN or infinity); throws Error otherwise.
QJsonValue finiteNumber(double value, const QString& what);

} // namespace speakerformat
} // namespace velquin
