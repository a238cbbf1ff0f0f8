#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velquin {

// One stretch of the transcript spoken by one speaker cluster (or by nobody we could tell).
struct SpeakerTurn
{
    std::optional<int> clusterID;
    QString text;
    double start = 0; // seconds from the start of the recording
    double end = 0;

    // A turn whose end lies before its start counts as no time at all.
    double length() const;
    bool operator==(const SpeakerTurn&) const = default;
};

// Adds a stretch of text to the turns being built: its text trimmed, skipped when blank, joined to
// the last turn when that has the same cluster (or both have none), else a new turn.
void appendToTurns(
    QList<SpeakerTurn>& turns, std::optional<int> clusterID, const QString& text, double start, double end);

// The speakers of one recording: its transcript in speaker turns, a voice centroid per cluster and
// the names the user gave or that were recognised from voice prints.
struct RecordingSpeakerSet
{
    // One display row per cluster that speaks.
    struct SpeakerRow
    {
        int clusterID = 0;
        std::optional<QString> name; // trimmed; none when unnamed
        QString fallbackLabel; // "Speaker A", "Speaker B", ...
        double speakingTime = 0;
        int turnCount = 0;
        std::optional<SpeakerTurn> sample; // the longest turn, the earliest of equals
        bool hasCentroid = false;
        bool operator==(const SpeakerRow&) const = default;
    };

    QList<SpeakerTurn> turns;
    QMap<int, QString> centroids; // cluster id -> Base64 of the centroid's little-endian floats
    QMap<int, QString> names; // stored as entered; readers trim
    int centroidDimension = 0;
    QDateTime createdAt; // always a whole second, UTC

    RecordingSpeakerSet() = default;
    // Encodes each centroid, takes the dimension from them (0 when there are none) and cuts the
    // date down to the whole second.
    RecordingSpeakerSet(QList<SpeakerTurn> turns, const QMap<int, std::vector<float>>& centroids,
        QMap<int, QString> names, const QDateTime& date);

    // Clusters in order of their first turn; turns without a cluster are left out.
    QList<int> clusterIDs() const;
    // The trimmed name, else the fallback label of the cluster's position, else "Speaker ?".
    QString displayName(int clusterID) const;
    QList<SpeakerRow> rows() const;
    // Turns as "Label: text", separated by blank lines; turns without a cluster have no prefix.
    QString labeledText() const;

    // "Speaker " + letters as spreadsheet columns: 0 -> A, 25 -> Z, 26 -> AA, 702 -> AAA.
    static QString fallbackLabel(qint64 position);

    // The speaker file: compact JSON. toJson throws Error for a time that is not a finite number;
    // fromJson throws JSONDecodingError for anything that is not a whole, well-formed set.
    QByteArray toJson() const;
    static RecordingSpeakerSet fromJson(const QByteArray& data);

    bool operator==(const RecordingSpeakerSet&) const = default;
};

} // namespace velquin
