#pragma once

#include "Transcription/RecordingSpeakerSet.h"

#include <QHash>
#include <QString>

#include <optional>

namespace velquin {

// Keeps one speaker file per recording: <data>/Velquin/Speakers/<recording id>.json, with "/" and ".."
// in the id replaced by "_". Files are written atomically and readable by the user only.
//
// Reads are cached per recording id, including "no readable file", so the recordings list can ask
// for every recording's speaker names without touching the disk again. Used on the main thread only.
class RecordingSpeakerStore
{
public:
    // The speaker folder below the user's data folder.
    static QString defaultDirectory();
    static RecordingSpeakerStore& shared();

    explicit RecordingSpeakerStore(std::optional<QString> directory = std::nullopt);

    QString directory() const { return m_directory; }
    // Where the set of `recordingID` is kept; empty for an id that cannot name a file (NUL).
    QString fileLocation(const QString& recordingID) const;

    // The recording's set, or none when it has no readable file (an undecodable one is logged and
    // left on disk).
    std::optional<RecordingSpeakerSet> load(const QString& recordingID);
    // Writes the set and caches it; a failure is logged and leaves the cache as it was.
    void save(const RecordingSpeakerSet& set, const QString& recordingID);
    // Removes the file (a missing one is fine) and remembers that the recording has none.
    void remove(const QString& recordingID);
    // The recording's non-empty trimmed speaker names, in cluster order.
    QStringList speakerNames(const QString& recordingID);

private:
    std::optional<RecordingSpeakerSet> readFile(const QString& recordingID) const;

    QString m_directory;
    QHash<QString, std::optional<RecordingSpeakerSet>> m_cache;
};

} // namespace velquin
