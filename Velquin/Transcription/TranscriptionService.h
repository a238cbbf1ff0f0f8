#pragma once

#include "Transcription/AsyncLock.h"
#include "Transcription/SpeakerDiarizing.h"
#include "Transcription/TranscriptionEngine.h"
#include "Transcription/TranscriptionEngines.h"
#include "Transcription/WhisperRecognizer.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

class Defaults;
class WhisperModelRepositoryType;

struct TranscriptionOutcome
{
    QString combinedText; // speaker-labelled when diarised
    double transcriptionDuration = 0; // load + transcription + speakers
    QString modelUsed;
    std::optional<int> speakerCount;
    std::optional<RecordingSpeakerSet> speakers;

    friend bool operator==(const TranscriptionOutcome&, const TranscriptionOutcome&) = default;
};

class TranscriptionServiceType
{
public:
    virtual ~TranscriptionServiceType() = default;

    // Warms the selected model once at launch and releases it again; never fails.
    virtual QCoro::Task<void> prewarm() = 0;
    // Transcribes one audio file under the model lock. Throws TranscriptionError, an engine's own
    // error, a store error, or CancellationError after a stop request.
    virtual QCoro::Task<TranscriptionOutcome> transcribe(
        QString audioPath, ProgressCallback progress, std::stop_token stop = {})
        = 0;
    // Releases the transcription model and the diarisation models.
    virtual QCoro::Task<void> unloadModel() = 0;
    // The model a transcription would use now, or none. Takes no lock.
    virtual QCoro::Task<std::optional<QString>> currentModelName() = 0;
};

// Owns the one transcription model in memory: an engine of the catalogue or a Whisper model.
// Main thread only.
class TranscriptionService : public TranscriptionServiceType
{
public:
    using EngineList = std::function<QList<TranscriptionEngine*>()>;

    struct Dependencies
    {
        EngineList engines; // default: TranscriptionEngines::all
        QList<TranscriptionEngines::RetiredModel> retiredModels; // default: the catalogue's
        WhisperBackend* whisper = nullptr; // default: WhisperBackend::shared()
        SpeakerDiarizing* diarizer = nullptr; // default: SpeakerDiarizing::shared()
        Defaults* defaults = nullptr; // default: Defaults::standard()
        AsyncLock* lock = nullptr; // default: AsyncLock::shared()
    };

    explicit TranscriptionService(WhisperModelRepositoryType& repository);
    TranscriptionService(WhisperModelRepositoryType& repository, Dependencies dependencies);

    QCoro::Task<void> prewarm() override;
    QCoro::Task<TranscriptionOutcome> transcribe(
        QString audioPath, ProgressCallback progress, std::stop_token stop = {}) override;
    QCoro::Task<void> unloadModel() override;
    QCoro::Task<std::optional<QString>> currentModelName() override;

    // Deletes the records and files of models earlier versions offered. Errors are ignored.
    static QCoro::Task<void> removeRetiredModels(
        WhisperModelRepositoryType& repository, QList<TranscriptionEngines::RetiredModel> retired);

    // Inside the lock only.
    // A Whisper model already on this computer loads without the network; one that is not is
    // fetched first. A stop request ends the fetch with CancellationError.
    QCoro::Task<void> ensureModelLoaded(std::stop_token stop = {});
    QCoro::Task<void> loadModel(QString name, bool downloaded, std::stop_token stop = {});
    QCoro::Task<void> releaseModel();

    std::optional<QString> loadedModelName() const { return m_loadedModelName; }
    bool hasWhisperRecognizer() const { return m_whisperRecognizer != nullptr; }

    // The records' texts, trimmed, empty ones dropped, joined with single spaces.
    static QString combinedText(const QList<TranscriptionResult>& records);
    static WhisperDecodingOptions whisperDecodingOptions(bool wordTimestamps);

private:
    QCoro::Task<TranscriptionOutcome> runTranscription(
        QString audioPath, ProgressCallback progress, std::stop_token stop);
    QCoro::Task<QList<TranscriptionResult>> transcribeWithWhisper(QString audioPath,
        std::shared_ptr<WhisperRecognizer> recognizer, bool wordTimestamps, ProgressCallback progress,
        std::stop_token stop);
    TranscriptionEngine* engineNamed(const QString& name) const;
    bool isFallbackCandidate(const QString& name) const;
    void calibrate(double audioSeconds, double transcriptionSeconds);

    WhisperModelRepositoryType& m_repository;
    Dependencies m_deps;
    std::shared_ptr<WhisperRecognizer> m_whisperRecognizer;
    std::optional<QString> m_loadedModelName;
};

// Seconds of audio in a file (frame count / rate), or none when it cannot be opened.
std::optional<double> audioFileDurationSeconds(const QString& path);

} // namespace velquin
