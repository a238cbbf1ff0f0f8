#include "Transcription/OnDeviceEngines.h"
#include "Transcription/SpeechModelFiles.h"

#include "Audio/AudioFileLoader.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Log.h"
#include "Transcription/AudioBlockSplitter.h"
#include "Transcription/TranscriptionEngines.h"
#include "Transcription/TranscriptionError.h"
#include "Transcription/WhisperRecognizer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>

#include <atomic>

namespace velquin {

namespace {

constexpr int kRate = 16000;

// The recording as 16 kHz mono samples, decoded on a worker thread (an hour takes seconds). A file
// that cannot be read becomes the transcription error callers show.
QCoro::Task<std::shared_ptr<std::vector<float>>> loadRecording(QString path, std::stop_token stop)
{
    auto decoding = async::runInBackground([path] {
        try {
            return std::make_shared<std::vector<float>>(
                AudioFileLoader::load(path, AudioFileLoader::ChannelMix::Sum));
        } catch (const AudioFileError& error) {
            if (error.kind() == AudioFileError::Kind::cannotOpen && !QFileInfo(path).isFile())
                throw TranscriptionError::audioFileNotFound();
            throw TranscriptionError::invalidAudioFormat();
        }
    });
    std::shared_ptr<std::vector<float>> samples = co_await std::move(decoding);
    if (stop.stop_requested())
        throw CancellationError();
    co_return samples;
}

// Calls `progress` on the main thread, however far the caller is from it.
void reportOnMain(const ProgressCallback& progress, double value)
{
    if (!progress)
        return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [progress, value] { progress(value); }, Qt::QueuedConnection);
}

QString seconds(const QElapsedTimer& clock)
{
    return QString::number(double(clock.elapsed()) / 1000.0, 'f', 1);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Parakeet

ParakeetEngine& ParakeetEngine::shared()
{
    static ParakeetEngine engine;
    return engine;
}

ParakeetEngine::ParakeetEngine(ParakeetLibrary* library)
    : m_library(library)
{
}

ModelInfo ParakeetEngine::modelInfo() const
{
    return { QStringLiteral("Parakeet TDT 0.6B v3 (NVIDIA, 25 European languages)"), QStringLiteral("600M"),
        QStringLiteral("~1 GB"), QStringLiteral("~100x"), std::nullopt };
}

QCoro::Task<void> ParakeetEngine::download(ProgressCallback progress, std::stop_token stop)
{
    auto fetch = library().downloadModels(progress, stop);
    co_await std::move(fetch);
}

void ParakeetEngine::deleteModelFiles()
{
    const QString folder = library().defaultModelsFolder();
    if (!folder.isEmpty())
        QDir(folder).removeRecursively();
}

QCoro::Task<void> ParakeetEngine::load()
{
    if (m_manager)
        co_return;
    QElapsedTimer clock;
    clock.start();
    auto fetch = library().downloadModels({});
    const QString folder = co_await std::move(fetch);
    auto create = library().loadManager(folder);
    std::shared_ptr<ParakeetManager> manager = co_await std::move(create);
    m_manager = std::move(manager);
    qCInfo(logCategory("Parakeet")).noquote()
        << QStringLiteral("[Parakeet] loaded in %1s").arg(seconds(clock));
}

QCoro::Task<void> ParakeetEngine::unload()
{
    if (!m_manager)
        co_return;
    std::shared_ptr<ParakeetManager> manager = std::move(m_manager);
    m_manager.reset();
    auto cleanup = manager->cleanup();
    co_await std::move(cleanup);
    qCInfo(logCategory("Parakeet")).noquote() << QStringLiteral("[Parakeet] unloaded");
}

QCoro::Task<EngineTranscript> ParakeetEngine::transcribe(
    QString audioPath, ProgressCallback progress, std::stop_token stop)
{
    auto loading = load();
    co_await std::move(loading);
    if (!m_manager)
        throw TranscriptionError::modelNotAvailable();
    std::shared_ptr<ParakeetManager> manager = m_manager;
    // The relay stops the moment the transcription ends, so no value arrives afterwards.
    auto active = std::make_shared<std::atomic<bool>>(true);
    if (progress) {
        manager->setProgressHandler([progress, active](double value) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [progress, active, value] {
                    if (*active)
                        progress(value);
                },
                Qt::QueuedConnection);
        });
    }
    std::optional<ParakeetResult> result;
    std::exception_ptr failure;
    try {
        auto run
            = manager->transcribe(audioPath, ParakeetDecoderState { manager->decoderLayerCount() }, stop);
        result = co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    *active = false;
    if (progress)
        manager->setProgressHandler({});
    if (failure)
        std::rethrow_exception(failure);
    co_return EngineTranscript { { buildRecord(*result) }, std::nullopt };
}

TranscriptionResult ParakeetEngine::buildRecord(const ParakeetResult& result)
{
    TranscriptionResult record;
    record.text = result.text.trimmed();
    record.timings.inputAudioSeconds = result.duration;
    const QList<ParakeetWordTiming> words
        = mergeParakeetTokens(result.tokenTimings.value_or(QList<ParakeetTokenTiming> {}));
    if (words.isEmpty()) {
        record.segments.append(TranscriptionSegment::plain(0, 0, float(result.duration), record.text));
        return record;
    }
    QList<ParakeetWordTiming> pending;
    auto closeSegment = [&] {
        if (pending.isEmpty())
            return;
        TranscriptionSegment segment = TranscriptionSegment::plain(
            int(record.segments.size()), float(pending.first().start), float(pending.last().end), QString());
        QList<WordTiming> timings;
        for (const ParakeetWordTiming& word : pending) {
            timings.append({ QLatin1Char(' ') + word.word, {}, float(word.start), float(word.end), 1.0f });
            segment.text += timings.last().word;
        }
        segment.words = timings;
        record.segments.append(segment);
        pending.clear();
    };
    for (const ParakeetWordTiming& word : words) {
        if (!pending.isEmpty() && (pending.size() > 39 || word.start - pending.last().end >= 1.0))
            closeSegment();
        pending.append(word);
    }
    closeSegment();
    return record;
}

// ---------------------------------------------------------------------------------------------
// Cohere Transcribe

CohereTranscribeEngine& CohereTranscribeEngine::shared()
{
    static CohereTranscribeEngine engine;
    return engine;
}

CohereTranscribeEngine::CohereTranscribeEngine(SpeechLibrary* library)
    : m_library(library)
{
}

ModelInfo CohereTranscribeEngine::modelInfo() const
{
    return { QStringLiteral("Cohere Transcribe 2B, 8-bit MLX (14 languages, language set in Settings)"),
        QStringLiteral("2B"), QStringLiteral("~3 GB"), QStringLiteral("~20x"), std::nullopt };
}

QString CohereTranscribeEngine::repository()
{
    return SpeechLibrary::modelAccount() + QStringLiteral("/Cohere-Transcribe-2B-MLX-8bit");
}

QString CohereTranscribeEngine::engineFolder()
{
    return TranscriptionEngines::modelsDirectory(QStringLiteral("cohere-transcribe"));
}

QString CohereTranscribeEngine::language()
{
    return Defaults::standard()
        .stringValue(QStringLiteral("velquin.transcription.cohereLanguage"))
        .value_or(QStringLiteral("en"));
}

QCoro::Task<void> CohereTranscribeEngine::download(ProgressCallback progress, std::stop_token stop)
{
    const QString folder = library().resolveModelFolder(repository(), engineFolder());
    auto fetch = library().downloadModel(repository(), folder,
        { QStringLiteral("config.json"), QStringLiteral("tokenizer.model"),
            QStringLiteral("tokenizer_config.json") },
        progress, stop);
    co_await std::move(fetch);
}

void CohereTranscribeEngine::deleteModelFiles()
{
    QDir(engineFolder()).removeRecursively();
}

QCoro::Task<void> CohereTranscribeEngine::load()
{
    if (m_model)
        co_return;
    QElapsedTimer clock;
    clock.start();
    const QString folder = library().resolveModelFolder(repository(), engineFolder());
    auto loading = library().loadCohere(repository(), folder);
    std::shared_ptr<CohereRecognizer> model = co_await std::move(loading);
    m_model = std::move(model);
    qCInfo(logCategory("CohereTranscribe")).noquote()
        << QStringLiteral("[Cohere] loaded in %1s").arg(seconds(clock));
}

QCoro::Task<void> CohereTranscribeEngine::unload()
{
    if (!m_model)
        co_return;
    m_model.reset();
    library().clearBufferCache();
    qCInfo(logCategory("CohereTranscribe")).noquote() << QStringLiteral("[Cohere] unloaded");
}

QCoro::Task<EngineTranscript> CohereTranscribeEngine::transcribe(
    QString audioPath, ProgressCallback progress, std::stop_token stop)
{
    auto loading = load();
    co_await std::move(loading);
    if (!m_model)
        throw TranscriptionError::modelNotAvailable();
    auto decoding = loadRecording(audioPath, stop);
    const std::shared_ptr<std::vector<float>> samples = co_await std::move(decoding);
    const QString lang = language();
    const QList<SampleRange> blocks = splitAudioIntoBlocks(*samples, kRate, 120, 5);
    std::shared_ptr<CohereRecognizer> model = m_model;
    auto loop = async::runInBackground([samples, blocks, model, lang, progress, stop]() {
        QStringList texts;
        for (int i = 0; i < blocks.size(); ++i) {
            if (stop.stop_requested())
                throw CancellationError();
            const std::span<const float> block(samples->data() + blocks[i].start, size_t(blocks[i].length()));
            texts << model->transcribe(block, kRate, 512, lang, 120).trimmed();
            reportOnMain(progress, double(i + 1) / double(blocks.size()));
        }
        return texts;
    });
    const QStringList texts = co_await std::move(loop);

    TranscriptionResult record;
    record.timings.inputAudioSeconds = double(samples->size()) / 16000.0;
    record.language = lang;
    QStringList kept;
    for (int i = 0; i < texts.size(); ++i) {
        if (texts[i].isEmpty())
            continue;
        record.segments.append(TranscriptionSegment::plain(
            i, float(double(blocks[i].start) / 16000.0), float(double(blocks[i].end) / 16000.0), texts[i]));
        kept << texts[i];
    }
    const bool unspaced = lang == QLatin1String("ja") || lang == QLatin1String("zh");
    record.text = kept.join(unspaced ? QString() : QStringLiteral(" "));
    co_return EngineTranscript { { record }, std::nullopt };
}

// ---------------------------------------------------------------------------------------------
// Qwen3-ASR

Qwen3ASREngine::Variant Qwen3ASREngine::smallVariant()
{
    return { QStringLiteral("qwen3-asr-0.6b-4bit"), QStringLiteral("Qwen3-ASR 0.6B (4-bit)"), 710,
        { QStringLiteral("Qwen3-ASR 0.6B, 4-bit MLX (Alibaba, 52 languages)"), QStringLiteral("0.6B"),
            QStringLiteral("~1 GB"), QStringLiteral("~50x"), std::nullopt },
        QStringLiteral("Qwen3-ASR-0.6B-MLX-4bit") };
}

Qwen3ASREngine::Variant Qwen3ASREngine::largeVariant()
{
    return { QStringLiteral("qwen3-asr-1.7b-4bit"), QStringLiteral("Qwen3-ASR 1.7B (4-bit)"), 2230,
        { QStringLiteral("Qwen3-ASR 1.7B, 4-bit MLX (Alibaba, 52 languages)"), QStringLiteral("1.7B"),
            QStringLiteral("~1.5 GB"), QStringLiteral("~30x"), std::nullopt },
        QStringLiteral("Qwen3-ASR-1.7B-MLX-4bit") };
}

namespace {

// The two sizes know each other: deleting one keeps the shared files while the other needs them.
struct Qwen3Pair
{
    Qwen3ASREngine small { Qwen3ASREngine::smallVariant() };
    Qwen3ASREngine large { Qwen3ASREngine::largeVariant() };
    Qwen3Pair()
    {
        small.setSibling(&large);
        large.setSibling(&small);
    }
};

Qwen3Pair& qwen3Pair()
{
    static Qwen3Pair pair;
    return pair;
}

QString trimSpaces(const QString& text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text[first] == QLatin1Char(' '))
        ++first;
    while (last > first && text[last - 1] == QLatin1Char(' '))
        --last;
    return text.mid(first, last - first);
}

} // namespace

Qwen3ASREngine& Qwen3ASREngine::small()
{
    return qwen3Pair().small;
}

Qwen3ASREngine& Qwen3ASREngine::large()
{
    return qwen3Pair().large;
}

Qwen3ASREngine::Qwen3ASREngine(Variant variant, SpeechLibrary* library, Qwen3ASREngine* sibling)
    : m_variant(std::move(variant))
    , m_library(library)
    , m_sibling(sibling)
{
}

QString Qwen3ASREngine::asrModelID() const
{
    return SpeechLibrary::modelAccount() + QLatin1Char('/') + m_variant.repositoryName;
}

QString Qwen3ASREngine::voiceActivityModelID()
{
    // The Silero model in the layout our voice-activity network reads, pinned file by file (the
    // speaker separation uses the same one).
    return SpeechModelFiles::pinned(SpeechModelFiles::Model::voiceActivity).repo;
}

QString Qwen3ASREngine::sharedFolder()
{
    return TranscriptionEngines::modelsDirectory(QStringLiteral("speech"));
}

QCoro::Task<void> Qwen3ASREngine::download(ProgressCallback progress, std::stop_token stop)
{
    const QString asrFolder = library().resolveModelFolder(asrModelID(), sharedFolder());
    auto fetchAsr = library().downloadModel(
        asrModelID(), asrFolder,
        { QStringLiteral("vocab.json"), QStringLiteral("merges.txt"),
            QStringLiteral("tokenizer_config.json") },
        [progress](double p) {
            if (progress)
                progress(0.98 * p);
        },
        stop);
    co_await std::move(fetchAsr);
    if (stop.stop_requested())
        throw CancellationError();
    const QString vadFolder = library().resolveModelFolder(voiceActivityModelID(), sharedFolder());
    auto fetchVad = library().downloadModel(
        voiceActivityModelID(), vadFolder, {},
        [progress](double p) {
            if (progress)
                progress(0.98 + 0.02 * p);
        },
        stop);
    co_await std::move(fetchVad);
}

bool Qwen3ASREngine::weightsPresent()
{
    try {
        return library().hasWeights(library().resolveModelFolder(asrModelID(), sharedFolder()));
    } catch (const std::exception&) {
        return false;
    }
}

void Qwen3ASREngine::deleteModelFiles()
{
    try {
        QDir(library().resolveModelFolder(asrModelID(), sharedFolder())).removeRecursively();
    } catch (const std::exception&) {
    }
    // The voice-activity model goes with the last Qwen3-ASR model.
    if (!m_sibling || !m_sibling->weightsPresent())
        QDir(sharedFolder()).removeRecursively();
}

QCoro::Task<void> Qwen3ASREngine::load()
{
    if (m_streaming)
        co_return;
    QElapsedTimer clock;
    clock.start();
    const QString asrFolder = library().resolveModelFolder(asrModelID(), sharedFolder());
    auto loadAsr = library().loadQwen3(asrModelID(), asrFolder);
    std::shared_ptr<Qwen3Recognizer> asr = co_await std::move(loadAsr);
    const QString vadFolder = library().resolveModelFolder(voiceActivityModelID(), sharedFolder());
    auto loadVad = library().loadVoiceActivity(voiceActivityModelID(), vadFolder);
    std::shared_ptr<VoiceActivityModel> vad = co_await std::move(loadVad);
    m_streaming = library().makeStreamingRecognizer(asr, vad);
    m_asr = std::move(asr);
    qCInfo(logCategory("Qwen3ASR")).noquote()
        << QStringLiteral("[Qwen3ASR] %1 loaded in %2s").arg(m_variant.modelName, seconds(clock));
}

QCoro::Task<void> Qwen3ASREngine::unload()
{
    if (!m_streaming)
        co_return;
    if (m_asr)
        m_asr->release();
    m_asr.reset();
    m_streaming.reset();
    library().clearBufferCache();
    qCInfo(logCategory("Qwen3ASR")).noquote()
        << QStringLiteral("[Qwen3ASR] %1 unloaded").arg(m_variant.modelName);
}

QCoro::Task<EngineTranscript> Qwen3ASREngine::transcribe(
    QString audioPath, ProgressCallback progress, std::stop_token stop)
{
    auto loading = load();
    co_await std::move(loading);
    if (!m_streaming)
        throw TranscriptionError::modelNotAvailable();
    auto decoding = loadRecording(audioPath, stop);
    const std::shared_ptr<std::vector<float>> samples = co_await std::move(decoding);
    const double total = double(samples->size()) / 16000.0;
    const QList<SampleRange> blocks = splitAudioIntoBlocks(*samples, kRate, 120, 5);
    std::shared_ptr<StreamingRecognizer> streaming = m_streaming;
    auto loop = async::runInBackground([samples, blocks, streaming, total, progress, stop]() {
        QList<Utterance> utterances;
        const StreamingRecognizerConfig config;
        for (const SampleRange& block : blocks) {
            if (stop.stop_requested())
                throw CancellationError();
            if (block.length() == 0)
                continue;
            const std::span<const float> part(samples->data() + block.start, size_t(block.length()));
            const float offset = float(block.start) / 16000.0f;
            streaming->recognize(part, kRate, config, [&](const RecognizedUtterance& u) {
                if (!u.isFinal)
                    return;
                utterances.append({ u.text, offset + u.start, offset + u.end });
                if (total > 0)
                    reportOnMain(progress, std::min(double(offset + u.end) / total, 1.0));
            }, stop);
        }
        return utterances;
    });
    const QList<Utterance> utterances = co_await std::move(loop);
    co_return EngineTranscript { { buildRecord(utterances, total) }, std::nullopt };
}

TranscriptionResult Qwen3ASREngine::buildRecord(const QList<Utterance>& utterances, double totalSeconds)
{
    TranscriptionResult record;
    record.timings.inputAudioSeconds = totalSeconds;
    QStringList texts;
    for (int i = 0; i < utterances.size(); ++i) {
        const Utterance& u = utterances[i];
        const QString trimmed = u.text.trimmed();
        if (trimmed.isEmpty())
            continue;
        const QStringList words = trimmed.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const float step = (u.end - u.start) / float(std::max<qsizetype>(words.size(), 1));
        TranscriptionSegment segment = TranscriptionSegment::plain(i, u.start, u.end, QString());
        QList<WordTiming> timings;
        for (int j = 0; j < words.size(); ++j) {
            timings.append({ QLatin1Char(' ') + words[j], {}, u.start + step * float(j),
                u.start + step * float(j + 1), 1.0f });
            segment.text += timings.last().word;
        }
        segment.words = timings;
        record.segments.append(segment);
        texts << trimSpaces(segment.text);
    }
    record.text = texts.join(QLatin1Char(' '));
    return record;
}

} // namespace velquin
