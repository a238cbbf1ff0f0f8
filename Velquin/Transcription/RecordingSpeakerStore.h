#pragma once

#include "Transcription/RecordingSpeakerSet.h"

#include <QHash>
#include <QString>

#include <optional>

namespace velquin {

// Keeps one speaker file per recording: <data>/Velquin/Speakers/<recording id>.json; ids are plain
// tokens (letters, digits, '.', '_', '-', not starting with '.'), other ids have no file. Files are
// written atomically and readable by the user only.
//
// Reads are cached per recording id, including "no file", so the recordings list can ask for every
// recording's speaker names without touching the disk again. A file that cannot be read or decoded
// holds names the user typed: it is moved aside as "<id>.json.unreadable-<time>" and never written
// over; when it cannot be moved, nothing is saved for that recording and the read is retried next
// time. Used on the main thread only.
class RecordingSpeakerStore
{
public:
    // The speaker folder below the user's data folder.
    static QString defaultDirectory();
    static RecordingSpeakerStore& shared();

    explicit RecordingSpeakerStore(std::optional<QString> directory = std::nullopt);

    QString directory() const { return m_directory; }
    // Where the set of `recordingID` is kept; empty for an id that is not a plain token.
    QString fileLocation(const QString& recordingID) const;

    // The recording's set, or none when it has no readable file (an unreadable one is logged and
    // set aside).
    std::optional<RecordingSpeakerSet> load(const QString& recordingID);
    // Writes the set and caches it; a failure is logged, leaves the cache as it was and returns false.
    bool save(const RecordingSpeakerSet& set, const QString& recordingID);
    // Removes the file (a missing one is fine) and remembers that the recording has none.
    void remove(const QString& recordingID);
    // The recording's non-empty trimmed speaker names, in cluster order.
    QStringList speakerNames(const QString& recordingID);

private:
    // Reads into *set; false when an unreadable file could not be moved out of the way.
    bool readFile(const QString& recordingID, std::optional<RecordingSpeakerSet>* set) const;

    QString m_directory;
    QHash<QString, std::optional<RecordingSpeakerSet>> m_cache;
};

} // namespace velquin
