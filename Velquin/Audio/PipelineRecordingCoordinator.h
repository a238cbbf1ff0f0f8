#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

namespace velquin {

// One running recording (sources, mixer, writer). For now it carries the launch-time salvage of
// recordings that ended without their stop.
class PipelineRecordingCoordinator
{
public:
    static constexpr int kOpusBitrate = 24000;
    // A partial file smaller than this holds no useful audio (about a quarter of a second).
    static constexpr qint64 kRecoverySizeThreshold = 8192;

    struct RecoveredRecording
    {
        QString recordingID;
        QUrl finalURL;
        QDateTime approximateEndDate; // when the last block was written
    };

    // Turns every ".partial.caf" left in `folder` into its ".caf" file and reports what it
    // salvaged. A partial file that is being recorded (its writer holds its lock, in this process
    // or another) is never touched; a name without a recording id is left alone before anything is
    // deleted; a stale final file is only ever replaced by a new one that has been read back;
    // the partial file is deleted only after that. A partial file too small to hold audio is
    // deleted. Never throws; runs on a worker thread.
    static QCoro::Task<QList<RecoveredRecording>> recoverPartialRecordings(QString folder);
    static QList<RecoveredRecording> recoverPartialRecordingsNow(const QString& folder);
};

} // namespace velquin
