#pragma once

#include "Transcription/TranscriptionTypes.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

struct ParakeetTokenTiming
{
    QString token;
    int tokenId = 0;
    double start = 0;
    double end = 0;
    float confidence = 0;
};

struct ParakeetWordTiming
{
    QString word;
    double start = 0;
    double end = 0;
    friend bool operator==(const ParakeetWordTiming&, const ParakeetWordTiming&) = default;
};

struct ParakeetResult
{
    QString text;
    float confidence = 0;
    double duration = 0; // seconds of audio
    double processingTime = 0;
    std::optional<QList<ParakeetTokenTiming>> tokenTimings;
};

// Joins token timings into words: a token that begins with the word mark U+2581 or a space starts
// a new word (the mark dropped); other tokens extend the open word; "<blank>", "<pad>" and empty
// tokens are skipped; words empty after trimming are dropped.
QList<ParakeetWordTiming> mergeParakeetTokens(const QList<ParakeetTokenTiming>& tokens);

// The recurrent decoder's state; one per transcription.
struct ParakeetDecoderState
{
    int layers = 0;
};

// A loaded Parakeet TDT model ready to transcribe.
class ParakeetManager
{
public:
    virtual ~ParakeetManager() = default;
    virtual int decoderLayerCount() const = 0;
    // Receives the fraction done while a transcription runs (from any thread).
    virtual void setProgressHandler(ProgressCallback handler) = 0;
    virtual QCoro::Task<ParakeetResult> transcribe(
        QString audioPath, ParakeetDecoderState state, std::stop_token stop)
        = 0;
    virtual QCoro::Task<void> cleanup() = 0;
};

// The on-device Parakeet TDT v3 recogniser: model files in its own folder, a manager per load.
class ParakeetLibrary
{
public:
    virtual ~ParakeetLibrary() = default;
    virtual bool isAvailable() const = 0;
    // The folder the version-3 model files live in.
    virtual QString defaultModelsFolder() const = 0;
    // Fetches missing files (never again what is present) and answers the folder. A stop request
    // ends the fetch with CancellationError.
    virtual QCoro::Task<QString> downloadModels(ProgressCallback progress, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<std::shared_ptr<ParakeetManager>> loadManager(QString modelsFolder) = 0;

    static ParakeetLibrary& shared();
    static void setShared(ParakeetLibrary* library); // tests; null restores the default
};

} // namespace velquin
