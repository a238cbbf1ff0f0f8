#include "Transcription/OnDeviceSpeech.h"

#include "Audio/AudioFileLoader.h"
#include "Inference/Models/CohereTranscribe.h"
#include "Inference/Models/Qwen3Asr.h"
#include "Inference/ThreadPool.h"
#include "ModelHub/ModelHubClient.h"
#include "Platform/Async.h"
#include "Platform/Error.h"
#include "Transcription/AudioBlockSplitter.h"
#include "Transcription/SpeechModelFiles.h"
#include "Transcription/TranscriptionError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <malloc.h>

#include <algorithm>
#include <mutex>

namespace velquin {

namespace {

constexpr int kRate = 16000;
constexpr int kWindow = inference::SileroVad::kWindowSamples;

ModelHubClient::Configuration hubConfiguration(const QString& endpoint, const QString& base)
{
    ModelHubClient::Configuration configuration;
    if (!endpoint.isEmpty())
        configuration.endpoint = endpoint;
    configuration.cacheDirectory = base;
    return configuration;
}

// The base folder a resolved model folder sits in, checked to be the one the resolver gives.
QString baseOf(const QString& repository, const QString& folder)
{
    const QString base = QFileInfo(folder).absolutePath();
    const ModelHubClient hub(hubConfiguration({}, base));
    if (hub.localFolder(repository) != QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
        throw Error(QStringLiteral("The folder %1 does not belong to the model %2.").arg(folder, repository));
    return base;
}

class OnDeviceQwen3Recognizer final : public Qwen3Recognizer
{
public:
    explicit OnDeviceQwen3Recognizer(std::unique_ptr<inference::Qwen3Asr> model)
        : m_model(std::move(model))
    {
    }

    // Returns at once, even while a block is recognised: that work ends at its next utterance and
    // the model goes with it.
    void release() override
    {
        std::lock_guard lock(m_mutex);
        m_model.reset();
    }

    // Every piece recognised in turn, its text handed to `recognized` with the piece's index. The
    // encoder reads all pieces at once; a stop request ends the work between pieces or decoding
    // steps with CancellationError.
    void recognize(std::span<const std::span<const float>> pieces, int maxNewTokens,
        const std::function<void(size_t, const QString&)>& recognized, std::stop_token stop)
    {
        // The model runs one recognition at a time.
        std::lock_guard running(m_running);
        const std::shared_ptr<inference::Qwen3Asr> model = loaded();
        try {
            const std::vector<std::vector<float>> features = model->encodeBatch(pieces, stop);
            for (size_t i = 0; i < features.size() && !stop.stop_requested(); ++i) {
                loaded();
                const std::vector<int> tokens = model->generateFrom(features[i], maxNewTokens, stop);
                if (stop.stop_requested())
                    break;
                recognized(i, model->output(tokens).text);
            }
        } catch (const inference::DecodeCancelled&) {
        }
        if (stop.stop_requested())
            throw CancellationError();
    }

private:
    std::shared_ptr<inference::Qwen3Asr> loaded()
    {
        std::lock_guard lock(m_mutex);
        if (!m_model)
            throw Error(QStringLiteral("The Qwen3-ASR model was unloaded."));
        return m_model;
    }

    std::mutex m_running;
    std::mutex m_mutex;
    std::shared_ptr<inference::Qwen3Asr> m_model;
};

class OnDeviceCohereRecognizer final : public CohereRecognizer
{
public:
    explicit OnDeviceCohereRecognizer(std::unique_ptr<inference::CohereTranscribe> model)
        : m_model(std::move(model))
    {
    }

    QString transcribe(std::span<const float> samples, int sampleRate, int maxNewTokens, const QString& language,
        double chunkLimitSeconds) override
    {
        std::lock_guard lock(m_mutex);
        std::vector<float> resampled;
        if (sampleRate != kRate) {
            if (sampleRate <= 0)
                throw Error(QStringLiteral("Speech cannot be recognised at a sample rate of %1 Hz.").arg(sampleRate));
            resampled = AudioFileLoader::resample(std::vector<float>(samples.begin(), samples.end()), sampleRate, kRate);
            samples = resampled;
        }
        // Longer speech is read in chunks the model takes at once, cut at quiet points; their texts
        // are joined as the language writes words.
        const double limit = std::min(chunkLimitSeconds, m_model->config().maxClipSeconds);
        const double search = std::min(5.0, limit / 4);
        QStringList texts;
        for (const SampleRange& chunk : splitAudioIntoBlocks(samples, kRate, limit, search)) {
            const QString text = m_model
                                     ->transcribe(samples.subspan(size_t(chunk.start), size_t(chunk.length())),
                                         language, maxNewTokens)
                                     .trimmed();
            if (!text.isEmpty())
                texts << text;
        }
        const bool unspaced = language == QLatin1String("ja") || language == QLatin1String("zh");
        return texts.join(unspaced ? QString() : QStringLiteral(" "));
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<inference::CohereTranscribe> m_model;
};

class OnDeviceVoiceActivity final : public VoiceActivityModel
{
public:
    explicit OnDeviceVoiceActivity(const QString& folder)
        : model(folder)
    {
    }
    inference::SileroVad model;
};

class OnDeviceStreamingRecognizer final : public StreamingRecognizer
{
public:
    OnDeviceStreamingRecognizer(std::shared_ptr<OnDeviceQwen3Recognizer> asr,
        std::shared_ptr<OnDeviceVoiceActivity> vad, int threads)
        : m_asr(std::move(asr))
        , m_vad(std::move(vad))
        , m_pool(threads)
    {
    }

    void recognize(std::span<const float> samples, int sampleRate, const StreamingRecognizerConfig& config,
        const UtteranceSink& sink, std::stop_token stop) override
    {
        if (sampleRate != kRate)
            throw Error(QStringLiteral("Speech is recognised at 16 kHz; %1 Hz samples were given.").arg(sampleRate));
        // The model's own window (32 ms, read once each) stands for the analysis window and step.
        inference::VoiceActivitySettings settings;
        settings.onset = config.vadOnset;
        settings.offset = config.vadOffset;
        settings.minSpeechSeconds = config.minSpeechSeconds;
        settings.minSilenceSeconds = config.minSilenceSeconds;
        inference::SileroVad::State state;
        const std::vector<float> probabilities = m_vad->model.probabilities(samples, state, &m_pool);
        inference::SpeechSegmenter segmenter(settings);
        std::vector<inference::SpeechSpan> spans;
        for (float p : probabilities)
            segmenter.push(p, spans);
        segmenter.finish(int64_t(samples.size()), spans);
        const auto maxSamples = int64_t(config.maxUtteranceSeconds * kRate);
        spans = limitUtterances(spans, probabilities, maxSamples);

        std::vector<std::span<const float>> pieces;
        for (const inference::SpeechSpan& span : spans)
            pieces.push_back(samples.subspan(size_t(span.start), size_t(span.end - span.start)));
        m_asr->recognize(pieces, config.maxTokensPerUtterance, [&](size_t i, const QString& text) {
            RecognizedUtterance u;
            u.text = text;
            u.start = float(double(spans[i].start) / kRate);
            u.end = float(double(spans[i].end) / kRate);
            u.isFinal = true;
            sink(u);
        }, stop);
    }

private:
    std::shared_ptr<OnDeviceQwen3Recognizer> m_asr;
    std::shared_ptr<OnDeviceVoiceActivity> m_vad;
    inference::ThreadPool m_pool;
};

} // namespace

std::vector<inference::SpeechSpan> limitUtterances(
    const std::vector<inference::SpeechSpan>& spans, const std::vector<float>& probabilities, int64_t maxSamples)
{
    std::vector<inference::SpeechSpan> out;
    const int64_t search = 3 * kRate;
    for (inference::SpeechSpan span : spans) {
        while (maxSamples > 0 && span.end - span.start > maxSamples) {
            const int64_t limit = span.start + maxSamples;
            int64_t cut = limit;
            float quietest = 2.0f;
            // Windows that start after the search begins and end by the limit.
            for (int64_t w = (std::max(span.start + 1, limit - search) + kWindow - 1) / kWindow;
                 (w + 1) * kWindow <= limit && w < int64_t(probabilities.size()); ++w) {
                if (probabilities[size_t(w)] <= quietest) {
                    quietest = probabilities[size_t(w)];
                    cut = w * kWindow;
                }
            }
            out.push_back({ span.start, cut });
            span.start = cut;
        }
        out.push_back(span);
    }
    return out;
}

OnDeviceSpeechLibrary::OnDeviceSpeechLibrary()
    : OnDeviceSpeechLibrary(Options {})
{
}

OnDeviceSpeechLibrary::OnDeviceSpeechLibrary(Options options)
    : m_options(std::move(options))
{
}

QString OnDeviceSpeechLibrary::pinnedRevision(const QString& repository)
{
    // Repositories fetched at a fixed commit. Their files' sizes and hashes are not listed here:
    // each file is checked against the size and hash the hub announces for that commit.
    static const QHash<QString, QString> revisions {
        { QStringLiteral("aufklarer/Cohere-Transcribe-2B-MLX-8bit"),
            QStringLiteral("924ad09b5bc13619c16248d2c6b625b430e9e192") },
    };
    return revisions.value(repository, QStringLiteral("main"));
}

bool OnDeviceSpeechLibrary::isDataFile(const QString& name)
{
    // Plain names of data formats: pickles, scripts and binaries of any kind are never fetched.
    static const QStringList kinds { QStringLiteral("json"), QStringLiteral("txt"), QStringLiteral("model"),
        QStringLiteral("safetensors") };
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.startsWith(QLatin1Char('.')) && kinds.contains(QFileInfo(name).suffix().toLower());
}

QString OnDeviceSpeechLibrary::resolveModelFolder(const QString& repository, const QString& base)
{
    if (!ModelHubClient::isValidRepositoryId(repository))
        throw ModelHubError::invalidRepository(repository);
    const ModelHubClient hub(hubConfiguration(m_options.hubEndpoint, base));
    const QString folder = hub.localFolder(repository);
    if (!QDir().mkpath(folder))
        throw Error(QStringLiteral("The model folder %1 cannot be created.").arg(folder));
    return folder;
}

QCoro::Task<void> OnDeviceSpeechLibrary::downloadModel(QString repository, QString folder,
    QStringList extraFiles, ProgressCallback progress, std::stop_token stop)
{
    for (const QString& name : extraFiles) {
        if (!isDataFile(name))
            throw ModelHubError::unsafePath(name);
    }
    const QString base = baseOf(repository, folder);
    const PinnedRepository& vad = SpeechModelFiles::pinned(SpeechModelFiles::Model::voiceActivity);
    try {
        if (repository == vad.repo) {
            // Fixed files of known sizes and hashes, nothing else.
            auto hub = std::make_unique<ModelHubClient>(hubConfiguration(m_options.hubEndpoint, base));
            auto fetching = hub->downloadPinned(
                vad,
                [progress](double p) {
                    if (progress)
                        progress(p);
                },
                stop);
            co_await std::move(fetching);
            co_return;
        }
        auto fetching = downloadSnapshot(repository, base, extraFiles, progress, stop);
        co_await std::move(fetching);
    } catch (const ModelHubError& error) {
        // The hub client has removed the file it was writing.
        if (error.errorCase() == ModelHubError::Case::cancelled && stop.stop_requested())
            throw CancellationError();
        throw;
    }
}

QCoro::Task<void> OnDeviceSpeechLibrary::downloadSnapshot(
    QString repository, QString base, QStringList extraFiles, ProgressCallback progress, std::stop_token stop)
{
    QStringList globs { QStringLiteral("*.safetensors"), QStringLiteral("model.safetensors.index.json"),
        QStringLiteral("config.json") };
    for (const QString& name : extraFiles) {
        if (!globs.contains(name))
            globs << name;
    }
    auto hub = std::make_unique<ModelHubClient>(hubConfiguration(m_options.hubEndpoint, base));
    hub->removeStaleTemporaryFiles(repository);
    // The configuration comes last: with it present, the weights before it are complete.
    auto fetching = hub->downloadSnapshot(repository, pinnedRevision(repository), globs,
        [progress](double p) {
            if (progress)
                progress(p);
        },
        stop, { QStringLiteral("config.json") });
    co_await std::move(fetching);
}

bool OnDeviceSpeechLibrary::hasWeights(const QString& folder)
{
    const QDir dir(folder);
    if (!dir.exists(QStringLiteral("config.json")))
        return false;
    QFile index(dir.filePath(QStringLiteral("model.safetensors.index.json")));
    if (!index.open(QIODevice::ReadOnly))
        return dir.exists(QStringLiteral("model.safetensors"));
    const QJsonObject map = QJsonDocument::fromJson(index.readAll()).object().value(QLatin1String("weight_map")).toObject();
    if (map.isEmpty())
        return false;
    for (const QJsonValue& shard : map) {
        if (!isDataFile(shard.toString()) || !dir.exists(shard.toString()))
            return false;
    }
    return true;
}

QCoro::Task<std::shared_ptr<CohereRecognizer>> OnDeviceSpeechLibrary::loadCohere(QString repository, QString folder)
{
    if (!hasWeights(folder) || !QFileInfo::exists(QDir(folder).filePath(QStringLiteral("tokenizer.model")))) {
        auto fetching = downloadModel(repository, folder,
            { QStringLiteral("config.json"), QStringLiteral("tokenizer.model"), QStringLiteral("tokenizer_config.json") },
            {});
        co_await std::move(fetching);
    }
    const int threads = m_options.threads;
    auto loading = async::runInBackground([folder, threads]() -> std::shared_ptr<CohereRecognizer> {
        inference::CohereTranscribe::Options options;
        options.threads = threads;
        return std::make_shared<OnDeviceCohereRecognizer>(inference::CohereTranscribe::load(folder, options));
    });
    std::shared_ptr<CohereRecognizer> recognizer = co_await std::move(loading);
    co_return recognizer;
}

QCoro::Task<std::shared_ptr<Qwen3Recognizer>> OnDeviceSpeechLibrary::loadQwen3(QString repository, QString folder)
{
    if (!hasWeights(folder)) {
        auto fetching = downloadModel(repository, folder,
            { QStringLiteral("vocab.json"), QStringLiteral("merges.txt"), QStringLiteral("tokenizer_config.json") }, {});
        co_await std::move(fetching);
    }
    const int threads = m_options.threads;
    auto loading = async::runInBackground([folder, threads]() -> std::shared_ptr<Qwen3Recognizer> {
        inference::DecoderOptions options;
        options.threads = threads;
        return std::make_shared<OnDeviceQwen3Recognizer>(inference::Qwen3Asr::load(folder, options));
    });
    std::shared_ptr<Qwen3Recognizer> recognizer = co_await std::move(loading);
    co_return recognizer;
}

QCoro::Task<std::shared_ptr<VoiceActivityModel>> OnDeviceSpeechLibrary::loadVoiceActivity(
    QString repository, QString folder)
{
    const ModelHubClient local(hubConfiguration({}, QFileInfo(folder).absolutePath()));
    const PinnedRepository& pinned = SpeechModelFiles::pinned(SpeechModelFiles::Model::voiceActivity);
    const bool complete = repository == pinned.repo
        ? local.hasPinnedFiles(pinned)
        : QFileInfo::exists(QDir(folder).filePath(QStringLiteral("model.safetensors")));
    if (!complete) {
        auto fetching = downloadModel(repository, folder, {}, {});
        co_await std::move(fetching);
    }
    auto loading = async::runInBackground(
        [folder]() -> std::shared_ptr<VoiceActivityModel> { return std::make_shared<OnDeviceVoiceActivity>(folder); });
    std::shared_ptr<VoiceActivityModel> model = co_await std::move(loading);
    co_return model;
}

std::shared_ptr<StreamingRecognizer> OnDeviceSpeechLibrary::makeStreamingRecognizer(
    std::shared_ptr<Qwen3Recognizer> asr, std::shared_ptr<VoiceActivityModel> vad)
{
    auto recognizer = std::dynamic_pointer_cast<OnDeviceQwen3Recognizer>(asr);
    auto activity = std::dynamic_pointer_cast<OnDeviceVoiceActivity>(vad);
    if (!recognizer || !activity)
        throw Error(QStringLiteral("The speech models were not loaded by this library."));
    return std::make_shared<OnDeviceStreamingRecognizer>(recognizer, activity, 2);
}

void OnDeviceSpeechLibrary::clearBufferCache()
{
    // Freed activations and caches go back to the system at once rather than staying with the
    // allocator.
    malloc_trim(0);
}

} // namespace velquin
