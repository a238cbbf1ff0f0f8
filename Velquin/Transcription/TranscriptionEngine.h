#pragma once

#include "Transcription/TranscriptionTypes.h"

#include <QCoroTask>
#include <QString>

#include <stop_token>

namespace velquin {

// Every transcription engine: the on-device ones and one per cloud model. One shared instance per
// model lives for the whole process and is used on the main thread. Callers hold AsyncLock::shared()
// around load, transcribe, unload and deleting files.
class TranscriptionEngine
{
public:
    virtual ~TranscriptionEngine() = default;

    // The model's key: the name in the model records and what the catalogue matches.
    virtual QString modelName() const = 0;
    virtual QString displayName() const = 0;
    // Approximate download size; 0 for cloud engines.
    virtual int approxSizeMB() const = 0;
    virtual ModelInfo modelInfo() const = 0;
    virtual bool isRemote() const = 0;
    // False when this build cannot run the model on this computer: it is then never picked on its
    // own, and loading it fails with a clear error.
    virtual bool isAvailable() const { return true; }

    // Makes the model usable: fetches its files, or (cloud) checks the stored key with the provider.
    // A stop request ends a fetch with CancellationError; the file being fetched is not kept.
    virtual QCoro::Task<void> download(ProgressCallback progress, std::stop_token stop = {}) = 0;
    // Removes downloaded files; never fails towards the caller.
    virtual void deleteModelFiles() = 0;
    // Returns at once when already loaded.
    virtual QCoro::Task<void> load() = 0;
    // Harmless when nothing is loaded.
    virtual QCoro::Task<void> unload() = 0;
    // Transcribes one audio file. A stop request ends the work with CancellationError.
    virtual QCoro::Task<EngineTranscript> transcribe(
        QString audioPath, ProgressCallback progress, std::stop_token stop = {})
        = 0;
};

} // namespace velquin
