#pragma once

#include "Transcription/ParakeetLibrary.h"
#include "Transcription/SpeechLibrary.h"
#include "Transcription/TranscriptionEngine.h"

#include <QList>

#include <memory>

namespace velquin {

// Parakeet TDT 0.6B v3: one pass over the whole file, words grouped into segments.
class ParakeetEngine final : public TranscriptionEngine
{
public:
    static ParakeetEngine& shared();
    explicit ParakeetEngine(ParakeetLibrary* library = nullptr); // null: ParakeetLibrary::shared()

    QString modelName() const override { return QStringLiteral("parakeet-tdt-0.6b-v3"); }
    QString displayName() const override { return QStringLiteral("Parakeet TDT 0.6B v3"); }
    int approxSizeMB() const override { return 600; }
    ModelInfo modelInfo() const override;
    bool isRemote() const override { return false; }
    bool isAvailable() const override { return library().isAvailable(); }

    QCoro::Task<void> download(ProgressCallback progress, std::stop_token stop = {}) override;
    void deleteModelFiles() override;
    QCoro::Task<void> load() override;
    QCoro::Task<void> unload() override;
    QCoro::Task<EngineTranscript> transcribe(
        QString audioPath, ProgressCallback progress, std::stop_token stop = {}) override;

    bool isLoaded() const { return m_manager != nullptr; }
    // The record of one result: segments of at most 40 words, split at pauses of 1 s or more.
    static TranscriptionResult buildRecord(const ParakeetResult& result);

private:
    ParakeetLibrary& library() const { return m_library ? *m_library : ParakeetLibrary::shared(); }
    ParakeetLibrary* m_library;
    std::shared_ptr<ParakeetManager> m_manager;
};

// Cohere Transcribe 2B (8-bit): blocks of at most 120 s recognised one after another in the
// language chosen in the settings.
class CohereTranscribeEngine final : public TranscriptionEngine
{
public:
    static CohereTranscribeEngine& shared();
    explicit CohereTranscribeEngine(SpeechLibrary* library = nullptr);

    QString modelName() const override { return QStringLiteral("cohere-transcribe-2b-8bit"); }
    QString displayName() const override { return QStringLiteral("Cohere Transcribe 2B (8-bit)"); }
    int approxSizeMB() const override { return 2300; }
    ModelInfo modelInfo() const override;
    bool isRemote() const override { return false; }
    bool isAvailable() const override { return library().runsCohere(); }

    QCoro::Task<void> download(ProgressCallback progress, std::stop_token stop = {}) override;
    void deleteModelFiles() override;
    QCoro::Task<void> load() override;
    QCoro::Task<void> unload() override;
    QCoro::Task<EngineTranscript> transcribe(
        QString audioPath, ProgressCallback progress, std::stop_token stop = {}) override;

    bool isLoaded() const { return m_model != nullptr; }
    static QString repository();
    static QString engineFolder();
    // "velquin.transcription.cohereLanguage", "en" when absent.
    static QString language();

private:
    SpeechLibrary& library() const { return m_library ? *m_library : SpeechLibrary::shared(); }
    SpeechLibrary* m_library;
    std::shared_ptr<CohereRecognizer> m_model;
};

// Qwen3-ASR with a voice-activity model: utterances of at most 10 s within blocks of at most 120 s.
class Qwen3ASREngine final : public TranscriptionEngine
{
public:
    struct Variant
    {
        QString modelName;
        QString displayName;
        int approxSizeMB;
        ModelInfo info;
        QString repositoryName; // model part of the repository id
    };

    static Qwen3ASREngine& small();
    static Qwen3ASREngine& large();
    static Variant smallVariant();
    static Variant largeVariant();
    Qwen3ASREngine(Variant variant, SpeechLibrary* library = nullptr, Qwen3ASREngine* sibling = nullptr);

    QString modelName() const override { return m_variant.modelName; }
    QString displayName() const override { return m_variant.displayName; }
    int approxSizeMB() const override { return m_variant.approxSizeMB; }
    ModelInfo modelInfo() const override { return m_variant.info; }
    bool isRemote() const override { return false; }
    bool isAvailable() const override { return library().isAvailable(); }

    QCoro::Task<void> download(ProgressCallback progress, std::stop_token stop = {}) override;
    void deleteModelFiles() override;
    QCoro::Task<void> load() override;
    QCoro::Task<void> unload() override;
    QCoro::Task<EngineTranscript> transcribe(
        QString audioPath, ProgressCallback progress, std::stop_token stop = {}) override;

    bool isLoaded() const { return m_streaming != nullptr; }
    bool weightsPresent();
    void setSibling(Qwen3ASREngine* sibling) { m_sibling = sibling; }

    QString asrModelID() const;
    static QString voiceActivityModelID();
    // The folder below the Models folder shared by both sizes and the voice-activity model.
    static QString sharedFolder();

    struct Utterance
    {
        QString text;
        float start = 0; // on the recording's timeline
        float end = 0;
    };
    static TranscriptionResult buildRecord(const QList<Utterance>& utterances, double totalSeconds);

private:
    SpeechLibrary& library() const { return m_library ? *m_library : SpeechLibrary::shared(); }
    Variant m_variant;
    SpeechLibrary* m_library;
    Qwen3ASREngine* m_sibling;
    std::shared_ptr<Qwen3Recognizer> m_asr;
    std::shared_ptr<StreamingRecognizer> m_streaming;
};

} // namespace velquin
