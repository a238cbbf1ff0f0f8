#pragma once

#include "Transcription/TranscriptionTypes.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <span>
#include <stop_token>

namespace velquin {

// A loaded Cohere Transcribe recogniser. Blocking; called from a worker thread.
class CohereRecognizer
{
public:
    virtual ~CohereRecognizer() = default;
    virtual QString transcribe(std::span<const float> samples, int sampleRate, int maxNewTokens,
        const QString& language, double chunkLimitSeconds)
        = 0;
};

// A loaded Qwen3-ASR recogniser.
class Qwen3Recognizer
{
public:
    virtual ~Qwen3Recognizer() = default;
    virtual void release() = 0;
};

class VoiceActivityModel
{
public:
    virtual ~VoiceActivityModel() = default;
};

struct StreamingRecognizerConfig
{
    double maxUtteranceSeconds = 10.0;
    float vadOnset = 0.5f;
    float vadOffset = 0.35f;
    double minSpeechSeconds = 0.25;
    double minSilenceSeconds = 0.1;
    double vadWindowSeconds = 0.032;
    double vadStepRatio = 1.0;
    int maxTokensPerUtterance = 448;
    bool partialResults = false;
    double partialResultInterval = 1.0;
};

struct RecognizedUtterance
{
    QString text;
    float start = 0; // seconds from the start of the samples given
    float end = 0;
    bool isFinal = true;
};

// The recogniser paired with a voice-activity model: speech split into utterances and each
// recognised. Blocking; called from a worker thread.
class StreamingRecognizer
{
public:
    using UtteranceSink = std::function<void(const RecognizedUtterance&)>;

    virtual ~StreamingRecognizer() = default;
    // Hands each utterance to `sink` as soon as it is recognised, in order. A stop request ends the
    // work within a few decoding steps with CancellationError.
    virtual void recognize(std::span<const float> samples, int sampleRate, const StreamingRecognizerConfig& config,
        const UtteranceSink& sink, std::stop_token stop)
        = 0;
};

// The on-device speech library for the Cohere Transcribe and Qwen3-ASR models.
class SpeechLibrary
{
public:
    virtual ~SpeechLibrary() = default;
    virtual bool isAvailable() const = 0;
    // Whether loadCohere can give a recogniser (the library may run Qwen3-ASR only).
    virtual bool runsCohere() const { return isAvailable(); }
    // The folder of `repository` below `base`, created when needed. Throws when it cannot.
    virtual QString resolveModelFolder(const QString& repository, const QString& base) = 0;
    // A stop request ends the fetch with CancellationError.
    virtual QCoro::Task<void> downloadModel(QString repository, QString folder, QStringList extraFiles,
        ProgressCallback progress, std::stop_token stop = {})
        = 0;
    virtual bool hasWeights(const QString& folder) = 0;
    // Each loader fetches missing files before loading.
    virtual QCoro::Task<std::shared_ptr<CohereRecognizer>> loadCohere(QString repository, QString folder) = 0;
    virtual QCoro::Task<std::shared_ptr<Qwen3Recognizer>> loadQwen3(QString repository, QString folder) = 0;
    virtual QCoro::Task<std::shared_ptr<VoiceActivityModel>> loadVoiceActivity(
        QString repository, QString folder)
        = 0;
    virtual std::shared_ptr<StreamingRecognizer> makeStreamingRecognizer(
        std::shared_ptr<Qwen3Recognizer> asr, std::shared_ptr<VoiceActivityModel> vad)
        = 0;
    virtual void clearBufferCache() = 0;

    // The model-hub account that publishes these speech models (a build setting).
    static QString modelAccount();

    static SpeechLibrary& shared();
    static void setShared(SpeechLibrary* library); // tests; null restores the default
};

} // namespace velquin
