#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace velquin {

// One enrolled voice: the centroid of one speaker cluster of one recording.
struct VoicePrint
{
    QString vector; // Base64 of `dimension` little-endian floats
    qint64 dimension = 0; // as stored; a count that does not fit the vector makes it undecodable
    QDateTime createdAt; // a whole second, UTC
    std::optional<QString> recordingID;
    std::optional<int> clusterID;

    // The floats of a Base64 vector, or none when the text is not Base64 or does not hold exactly
    // `dimension` floats.
    static std::optional<std::vector<float>> floatVector(const QString& base64, qint64 dimension);
    std::optional<std::vector<float>> floats() const { return floatVector(vector, dimension); }

    bool operator==(const VoicePrint&) const = default;
};

// A speaker the user named, with the prints learnt for that name (at most 8 after an enrolment).
struct KnownSpeaker
{
    QString name; // as last entered, trimmed
    QList<VoicePrint> prints;

    QString id() const { return name.toLower(); }
    bool operator==(const KnownSpeaker&) const = default;
};

} // namespace velquin
