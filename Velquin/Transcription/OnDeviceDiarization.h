#pragma once

#include "Transcription/DiarizationEngine.h"
#include "Transcription/SpeakerPipeline.h"

#include <QString>

#include <functional>
#include <memory>

namespace velquin {

// What a loaded engine runs: the pipeline's parts and whatever must stay alive behind them.
struct SpeakerModels
{
    SpeakerPipelineParts parts;
    std::shared_ptr<const void> owner; // the networks the parts call
    int threads = 0; // workers for the pipeline; 0: one per physical core
};

// Loads the models; runs on a worker thread and throws with a clear text when they cannot be used.
using SpeakerModelLoader = std::function<SpeakerModels()>;

// The on-device networks from their folders (model.safetensors of each).
SpeakerModelLoader speakerModelsFromFolders(QString segmentationFolder, QString embeddingFolder);

// The diarisation engine on this computer's CPU: the speaker-separation pipeline over the recording
// read piece by piece, speakers attached to words by sub-segments. Loading and separating run on
// worker threads; a separation keeps the models it started with even if they are unloaded
// meanwhile.
class OnDeviceDiarizationEngine : public DiarizationEngine
{
public:
    explicit OnDeviceDiarizationEngine(SpeakerModelLoader loader, SpeakerPipelineSettings settings = {});
    ~OnDeviceDiarizationEngine() override;

    QCoro::Task<void> loadModels() override;
    QCoro::Task<DiarizationResult> diarize(
        std::shared_ptr<DiarizationAudio> audio, std::stop_token stop) override;
    QList<QList<SpeakerSegment>> attachSpeakers(const QList<TranscriptionResult>& records,
        const DiarizationResult& result, const SpeakerAttachmentStrategy& strategy) override;
    QCoro::Task<void> unloadModels() override;

    bool isLoaded() const { return m_loaded != nullptr; }

private:
    struct Loaded;
    SpeakerModelLoader m_loader;
    SpeakerPipelineSettings m_settings;
    std::shared_ptr<Loaded> m_loaded;
};

} // namespace velquin
