#pragma once

#include "Audio/RecordingFileManaging.h"
#include "Platform/Error.h"

#include <QString>

#include <functional>

namespace velquin {

class RecordingFolderError : public Error
{
public:
    using Error::Error;
};

// The recordings folder ($XDG_DATA_HOME/Velquin/Recordings) and the names of recording files:
// recording id + "_" + Unix seconds at start, with ".partial.caf" while recording and ".caf" once
// finished. The id is everything before the last "_".
class RecordingFileManager : public RecordingFileManaging
{
public:
    static constexpr const char* kPartialSuffix = ".partial.caf";
    static constexpr const char* kFinalSuffix = ".caf";

    // Seconds since 1970; tests inject a fixed clock.
    using Clock = std::function<qint64()>;
    explicit RecordingFileManager(Clock clock = {});

    static QString recordingsDirectory();
    // "Recordings" in the user's private temporary folder (never the shared /tmp); empty when that
    // folder is unusable.
    static QString legacyRecordingsDirectory();

    // The recording id of a file name (stem or full name), or an empty string when there is none.
    static QString recordingID(const QString& fileName);

    QUrl recordingURL(const QString& recordingID) const override;
    void ensureRecordingsDirectory() const override;
    QList<QPair<QUrl, QUrl>> migrateLegacyRecordings() const override;

private:
    Clock m_clock;
};

} // namespace velquin
