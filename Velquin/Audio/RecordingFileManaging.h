#pragma once

#include <QList>
#include <QPair>
#include <QUrl>

namespace velquin {

// Where recordings live and how their files are named.
class RecordingFileManaging
{
public:
    virtual ~RecordingFileManaging() = default;

    // The base path (no extension) for a recording with this id that starts now.
    virtual QUrl recordingURL(const QString& recordingID) const = 0;
    // Creates the recordings folder when missing. Throws RecordingFolderError.
    virtual void ensureRecordingsDirectory() const = 0;
    // Moves recording files of older versions into the recordings folder; returns the (old, new)
    // pairs it dealt with. Never throws.
    virtual QList<QPair<QUrl, QUrl>> migrateLegacyRecordings() const = 0;
};

} // namespace velquin
