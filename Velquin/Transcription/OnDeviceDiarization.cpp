#include "Transcription/OnDeviceDiarization.h"

#include "Inference/Models/SpeakerEmbedding.h"
#include "Inference/Models/SpeakerSegmentation.h"
#include "Inference/ThreadPool.h"
#include "Platform/Async.h"
#include "Transcription/SpeakerAttachment.h"

namespace velquin {

struct OnDeviceDiarizationEngine::Loaded
{
    SpeakerModels models;
    std::unique_ptr<inference::ThreadPool> pool;
};

SpeakerModelLoader speakerModelsFromFolders(QString segmentationFolder, QString embeddingFolder)
{
    return [segmentationFolder, embeddingFolder] {
        struct Networks
        {
            Networks(const QString& segmentationFolder, const QString& embeddingFolder)
                : segmentation(segmentationFolder)
                , embedding(embeddingFolder)
            {
            }
            inference::SpeakerSegmentation segmentation;
            inference::SpeakerEmbedding embedding;
        };
        auto networks = std::make_shared<Networks>(segmentationFolder, embeddingFolder);
        SpeakerModels models;
        models.parts = speakerNetworks(networks->segmentation, networks->embedding);
        models.owner = networks;
        return models;
    };
}

OnDeviceDiarizationEngine::OnDeviceDiarizationEngine(
    SpeakerModelLoader loader, SpeakerPipelineSettings settings)
    : m_loader(std::move(loader))
    , m_settings(std::move(settings))
{
}

OnDeviceDiarizationEngine::~OnDeviceDiarizationEngine() = default;

QCoro::Task<void> OnDeviceDiarizationEngine::loadModels()
{
    if (m_loaded)
        co_return;
    SpeakerModelLoader loader = m_loader;
    auto loading = async::runInBackground([loader] {
        auto loaded = std::make_shared<Loaded>();
        loaded->models = loader();
        loaded->pool = std::make_unique<inference::ThreadPool>(loaded->models.threads);
        return loaded;
    });
    m_loaded = co_await std::move(loading);
}

QCoro::Task<DiarizationResult> OnDeviceDiarizationEngine::diarize(
    std::shared_ptr<DiarizationAudio> audio, std::stop_token stop)
{
    if (!m_loaded)
        throw Error(QStringLiteral("The speaker models are not loaded."));
    std::shared_ptr<Loaded> loaded = m_loaded;
    const SpeakerPipelineSettings settings = m_settings;
    auto separating = async::runInBackground([loaded, audio, settings, stop] {
        return separateSpeakers(*audio, loaded->models.parts, settings, stop, loaded->pool.get());
    });
    DiarizationResult result = co_await std::move(separating);
    co_return result;
}

QList<QList<SpeakerSegment>> OnDeviceDiarizationEngine::attachSpeakers(
    const QList<TranscriptionResult>& records, const DiarizationResult& result,
    const SpeakerAttachmentStrategy& strategy)
{
    return attachSpeakersToWords(records, result, strategy);
}

QCoro::Task<void> OnDeviceDiarizationEngine::unloadModels()
{
    m_loaded.reset();
    co_return;
}

} // namespace velquin
