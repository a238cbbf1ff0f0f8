#include "Transcription/OnDeviceParakeet.h"

#include "Audio/AudioFileLoader.h"
#include "Inference/Models/Parakeet.h"
#include "Platform/Async.h"
#include "Transcription/TranscriptionEngines.h"
#include "Transcription/TranscriptionError.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <mutex>

namespace velquin {

namespace {

using inference::ParakeetModel;
using inference::ParakeetToken;

// NVIDIA's Parakeet TDT 0.6B v3 (25 European languages, CC-BY-4.0) converted to safetensors with
// its NeMo configuration as config.json. The configuration comes last: its presence marks the
// whole as complete.
const PinnedRepository kParakeetV3 {
    QStringLiteral("mlx-community/parakeet-tdt-0.6b-v3"),
    QStringLiteral("ed2b7e8c15f9aaa0b5772e2efb986255eaef7e15"),
    {
        { QStringLiteral("model.safetensors"), 2508288736,
            QByteArray("05e01c7f396c298cf7d23f61da7b504adeab698f0aaeafd9c82d198625464592") },
        { QStringLiteral("config.json"), 244093,
            QByteArray("f320f1292511f34ec47f513755fe20fd01dbfc09a925d42730e66059a6e1ef4c") },
    },
};

class OnDeviceParakeetManager final : public ParakeetManager
{
public:
    explicit OnDeviceParakeetManager(std::shared_ptr<ParakeetModel> model)
        : m_model(std::move(model))
        , m_layers(m_model->config().predLayers)
    {
    }

    int decoderLayerCount() const override { return m_layers; }

    void setProgressHandler(ProgressCallback handler) override
    {
        std::lock_guard lock(m_handlerMutex);
        m_handler = std::move(handler);
    }

    QCoro::Task<ParakeetResult> transcribe(QString audioPath, ParakeetDecoderState state, std::stop_token stop) override
    {
        if (!QFileInfo(audioPath).isFile())
            throw TranscriptionError::audioFileNotFound();
        std::shared_ptr<ParakeetModel> model = m_model;
        if (!model || state.layers != m_layers)
            throw TranscriptionError::modelNotAvailable();
        auto work = async::runInBackground([this, model, audioPath, stop] {
            std::lock_guard running(m_running);
            QElapsedTimer clock;
            clock.start();
            const std::vector<float> samples = AudioFileLoader::load(audioPath, AudioFileLoader::ChannelMix::Sum);
            const std::vector<ParakeetToken> tokens = model->recognize(
                samples, [this](double fraction) { report(fraction); }, stop);
            if (stop.stop_requested())
                throw CancellationError();
            return makeResult(*model, tokens, double(samples.size()) / model->config().frontEnd.sampleRate,
                clock.nsecsElapsed() / 1e9);
        });
        ParakeetResult result = co_await std::move(work);
        co_return result;
    }

    QCoro::Task<void> cleanup() override
    {
        // Waits for a transcription still running on the worker, then lets the weights go.
        auto release = async::runInBackground([this] {
            std::lock_guard running(m_running);
            m_model.reset();
        });
        co_await std::move(release);
    }

private:
    void report(double fraction)
    {
        std::lock_guard lock(m_handlerMutex);
        if (m_handler)
            m_handler(fraction);
    }

    static ParakeetResult makeResult(
        const ParakeetModel& model, const std::vector<ParakeetToken>& tokens, double duration, double seconds)
    {
        const inference::ParakeetConfig& c = model.config();
        const double frame = c.frameSeconds();
        ParakeetResult result;
        result.text = model.text(tokens);
        result.duration = duration;
        result.processingTime = seconds;
        QList<ParakeetTokenTiming> timings;
        double confidence = 0;
        for (const ParakeetToken& t : tokens) {
            // A token lasts its duration: up to the frame the decoder moved on to, where the next
            // token starts (a token that kept its frame for the next one lasts no time).
            const double start = std::min(duration, t.frame * frame);
            const double end = std::min(duration, (t.frame + t.duration) * frame);
            timings.append({ c.vocabulary.value(t.id), t.id, start, std::max(start, end), t.confidence });
            confidence += t.confidence;
        }
        result.confidence = tokens.empty() ? 0.0f : float(confidence / double(tokens.size()));
        result.tokenTimings = timings;
        return result;
    }

    std::shared_ptr<ParakeetModel> m_model;
    const int m_layers;
    std::mutex m_running; // one transcription at a time; clean-up waits for it
    std::mutex m_handlerMutex;
    ProgressCallback m_handler;
};

} // namespace

const PinnedRepository& OnDeviceParakeetLibrary::pinnedModel()
{
    return kParakeetV3;
}

OnDeviceParakeetLibrary::OnDeviceParakeetLibrary(QString cacheDirectory, QString hubEndpoint, const PinnedRepository* pinned)
    : m_cacheDirectory(cacheDirectory.isEmpty() ? defaultCacheDirectory() : std::move(cacheDirectory))
    , m_hubEndpoint(std::move(hubEndpoint))
    , m_pinned(pinned ? pinned : &kParakeetV3)
{
}

QString OnDeviceParakeetLibrary::defaultCacheDirectory()
{
    return TranscriptionEngines::modelsDirectory(QStringLiteral("parakeet"));
}

ModelHubClient::Configuration OnDeviceParakeetLibrary::hubConfiguration() const
{
    return ModelHubClient::configurationFor(m_cacheDirectory, m_hubEndpoint);
}

QString OnDeviceParakeetLibrary::defaultModelsFolder() const
{
    return ModelHubClient(hubConfiguration()).localFolder(m_pinned->repo);
}

QCoro::Task<QString> OnDeviceParakeetLibrary::downloadModels(ProgressCallback progress, std::stop_token stop)
{
    auto hub = std::make_unique<ModelHubClient>(hubConfiguration());
    // A model once fetched loads without the network.
    if (hub->hasPinnedFiles(*m_pinned)) {
        if (progress)
            progress(1.0);
        co_return hub->localFolder(m_pinned->repo);
    }
    hub->removeStaleTemporaryFiles(m_pinned->repo);
    QString folder;
    try {
        auto fetching = hub->downloadPinned(*m_pinned, std::move(progress), stop);
        folder = co_await std::move(fetching);
    } catch (const ModelHubError& error) {
        // The hub client has removed the file it was writing.
        if (error.errorCase() == ModelHubError::Case::cancelled && stop.stop_requested())
            throw CancellationError();
        throw;
    }
    co_return folder;
}

QCoro::Task<std::shared_ptr<ParakeetManager>> OnDeviceParakeetLibrary::loadManager(QString modelsFolder)
{
    auto loading = async::runInBackground([modelsFolder] {
        ParakeetModel::Options options;
        // Half the memory of the stored floats, at a cost: bfloat16 weights move the joint's
        // logits by up to about 0.03 (0.005 on average) on the reference model, so a token whose
        // two best candidates lie closer than that can differ from the float weights' choice.
        // Near ties of the output layer itself are decided again from the stored floats.
        options.encoderWeights = ParakeetModel::EncoderWeights::bfloat16;
        return std::shared_ptr<ParakeetModel>(ParakeetModel::load(modelsFolder, options));
    });
    std::shared_ptr<ParakeetModel> model = co_await std::move(loading);
    co_return std::make_shared<OnDeviceParakeetManager>(std::move(model));
}

} // namespace velquin
