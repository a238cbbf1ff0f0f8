#include "Transcription/OnDeviceWhisper.h"

#include "Audio/AudioFileLoader.h"
#include "Inference/InferenceError.h"
#include "Inference/ModelFolder.h"
#include "Inference/Models/Whisper.h"
#include "Inference/Models/WhisperAlignment.h"
#include "Inference/Models/WhisperChunking.h"
#include "Inference/Models/WhisperDecoding.h"
#include "Inference/Models/WhisperMel.h"
#include "Inference/Tokenizer.h"
#include "ModelHub/ModelHubClient.h"
#include "Platform/Async.h"
#include "Platform/Log.h"
#include "Transcription/SpeechModelFiles.h"
#include "Transcription/TranscriptionEngines.h"
#include "Transcription/TranscriptionError.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cmath>
#include <random>

namespace velquin {

using namespace inference;

namespace {

const QLoggingCategory& whisperLog()
{
    return logCategory("Whisper");
}

constexpr int kRate = WhisperMel::kSampleRate;

struct TableEntry
{
    const char* name;
    const char* repository;
};

// Every name of the settings runs from plain safetensors: the names that other runtimes give the
// turbo and distilled models map to the same weights.
constexpr std::array kModels {
    TableEntry { "tiny", "openai/whisper-tiny" },
    TableEntry { "base", "openai/whisper-base" },
    TableEntry { "small", "openai/whisper-small" },
    TableEntry { "medium", "openai/whisper-medium" },
    TableEntry { "large", "openai/whisper-large" },
    TableEntry { "large-v2", "openai/whisper-large-v2" },
    TableEntry { "large-v3", "openai/whisper-large-v3" },
    TableEntry { "large-v3-turbo", "openai/whisper-large-v3-turbo" },
    TableEntry { "openai_whisper-large-v3_turbo", "openai/whisper-large-v3-turbo" },
    TableEntry { "openai_whisper-large-v3-v20240930_turbo", "openai/whisper-large-v3-turbo" },
    TableEntry { "distil-whisper_distil-large-v3_turbo", "distil-whisper/distil-large-v3" },
};

// The byte behind each printable stand-in of a byte-level vocabulary.
const std::array<int, 512>& byteOfSymbol()
{
    static const std::array<int, 512> table = [] {
        std::array<int, 512> t;
        t.fill(-1);
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable
                = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            t[size_t(printable ? b : 256 + extra++)] = b;
        }
        return t;
    }();
    return table;
}

QJsonObject readJson(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw InferenceError(QStringLiteral("%1 is missing or unreadable").arg(path));
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw InferenceError(QStringLiteral("%1 is not valid JSON: %2").arg(path, error.errorString()));
    return doc.object();
}

// The model's decoder as a source of next-token scores for the decoding rules.
class ModelLogits : public WhisperLogitSource
{
public:
    explicit ModelLogits(WhisperModel& model)
        : m_model(model)
    {
    }
    int vocabSize() const override { return m_model.config().vocabSize; }
    std::span<const float> start(std::span<const int> prompt) override
    {
        m_model.resetSequence();
        return m_model.decode(prompt);
    }
    std::span<const float> next(int token) override { return m_model.decode(std::span<const int>(&token, 1)); }

private:
    WhisperModel& m_model;
};

} // namespace

QString whisperModelRepository(const QString& modelName)
{
    for (const TableEntry& e : kModels)
        if (modelName == QLatin1String(e.name))
            return QString::fromLatin1(e.repository);
    return {};
}

QStringList whisperModelNames()
{
    QStringList names;
    for (const TableEntry& e : kModels)
        names << QString::fromLatin1(e.name);
    return names;
}

QStringList whisperModelFiles()
{
    return { QStringLiteral("config.json"), QStringLiteral("generation_config.json"),
        QStringLiteral("preprocessor_config.json"), QStringLiteral("tokenizer.json"),
        QStringLiteral("tokenizer_config.json"), QStringLiteral("model.safetensors"),
        QStringLiteral("model.safetensors.index.json"), QStringLiteral("model-*-of-*.safetensors") };
}

struct OnDeviceWhisperRecognizer::Parts
{
    std::unique_ptr<WhisperModel> model;
    std::unique_ptr<WhisperMel> mel;
    std::unique_ptr<Tokenizer> tokenizer;
    // Where the voice-activity model is downloaded, long audio is cut at the pauses it hears;
    // otherwise by the energy detector.
    std::unique_ptr<SileroVad> voiceActivity;
    WhisperSpecialTokens special;
    std::vector<int> blankTokens;

    QByteArray bytesOf(int token) const
    {
        const auto symbol = tokenizer->idToToken(token);
        if (!symbol)
            return {};
        QByteArray bytes;
        for (QChar c : QString::fromUtf8(QByteArray::fromStdString(*symbol))) {
            const int b = c.unicode() < 512 ? byteOfSymbol()[c.unicode()] : -1;
            if (b >= 0)
                bytes += char(b);
            else // not a byte-level symbol: its own text
                bytes += QString(c).toUtf8();
        }
        return bytes;
    }
    QByteArray textOf(std::span<const int> tokens) const
    {
        std::vector<int32_t> ids(tokens.begin(), tokens.end());
        return QByteArray::fromStdString(tokenizer->decode(ids, true));
    }
};

std::shared_ptr<OnDeviceWhisperRecognizer> OnDeviceWhisperRecognizer::load(
    const QString& folder, int threads, const QString& voiceActivityFolder)
{
    std::shared_ptr<OnDeviceWhisperRecognizer> r(new OnDeviceWhisperRecognizer);
    auto parts = std::make_unique<Parts>();
    parts->model = WhisperModel::load(folder, threads);
    const WhisperConfig& config = parts->model->config();

    const QJsonObject preprocessor
        = readJson(QDir(folder).filePath(QStringLiteral("preprocessor_config.json")));
    const int featureSize = preprocessor.value(QStringLiteral("feature_size")).toInt(config.melBins);
    if (featureSize != config.melBins || preprocessor.value(QStringLiteral("n_fft")).toInt(400) != 400
        || preprocessor.value(QStringLiteral("hop_length")).toInt(160) != 160
        || preprocessor.value(QStringLiteral("sampling_rate")).toInt(kRate) != kRate)
        throw InferenceError(
            QStringLiteral("%1/preprocessor_config.json does not describe the audio this model "
                           "was configured for")
                .arg(folder));
    parts->mel = std::make_unique<WhisperMel>(config.melBins);
    parts->tokenizer
        = std::make_unique<Tokenizer>(Tokenizer::loadFolder(QFile::encodeName(folder).toStdString()));

    // The special tokens, from the tokenizer's own names and the generation configuration.
    const Tokenizer& tok = *parts->tokenizer;
    auto id = [&](std::initializer_list<const char*> names) {
        for (const char* name : names)
            if (auto found = tok.tokenToId(name))
                return int(*found);
        return -1;
    };
    WhisperSpecialTokens& s = parts->special;
    s.endOfText = id({ "<|endoftext|>" });
    s.startOfTranscript = id({ "<|startoftranscript|>" });
    s.translate = id({ "<|translate|>" });
    s.transcribe = id({ "<|transcribe|>" });
    s.noTimestamps = id({ "<|notimestamps|>" });
    s.noSpeech = id({ "<|nospeech|>", "<|nocaptions|>" });
    s.timestampBegin = id({ "<|0.00|>" });
    if (s.timestampBegin < 0 && s.noTimestamps >= 0)
        s.timestampBegin = s.noTimestamps + 1;
    const QJsonObject generation = readJson(QDir(folder).filePath(QStringLiteral("generation_config.json")));
    const QJsonObject languages = generation.value(QStringLiteral("lang_to_id")).toObject();
    for (auto it = languages.begin(); it != languages.end(); ++it) {
        QString code = it.key();
        code.remove(QStringLiteral("<|")).remove(QStringLiteral("|>"));
        s.languageTokens.push_back(it.value().toInt(-1));
        s.languageCodes.push_back(code);
    }
    for (int t :
        { s.endOfText, s.startOfTranscript, s.translate, s.transcribe, s.noTimestamps, s.timestampBegin })
        if (t < 0 || t >= config.vocabSize)
            throw InferenceError(
                QStringLiteral("The tokenizer of %1 lacks Whisper's special tokens, or they lie "
                               "outside the model's vocabulary")
                    .arg(folder));
    if (s.timestampBegin + 1500 >= config.vocabSize + 1 || s.languageTokens.empty())
        throw InferenceError(
            QStringLiteral("%1 is not a multilingual Whisper model with timestamps").arg(folder));
    for (int t : s.languageTokens)
        if (t < 0 || t >= config.vocabSize)
            throw InferenceError(
                QStringLiteral("%1/generation_config.json names a language outside the vocabulary")
                    .arg(folder));
    for (int32_t t : tok.encode(" ", { false, false }))
        parts->blankTokens.push_back(t);
    if (!voiceActivityFolder.isEmpty()) {
        // Optional: a damaged voice-activity model costs the finer cuts, not the transcription.
        try {
            parts->voiceActivity = std::make_unique<SileroVad>(voiceActivityFolder);
        } catch (const InferenceError& error) {
            qCWarning(whisperLog) << "Cutting audio by its energy: the voice-activity model cannot be used:"
                                  << error.errorDescription();
        }
    }
    r->m_parts = std::move(parts);
    return r;
}

OnDeviceWhisperRecognizer::~OnDeviceWhisperRecognizer() = default;

QCoro::Task<QList<TranscriptionResult>> OnDeviceWhisperRecognizer::transcribe(
    QString audioPath, WhisperDecodingOptions options, std::stop_token stop)
{
    if (!QFileInfo(audioPath).isFile())
        throw TranscriptionError::audioFileNotFound();
    m_fraction.store(0.0);
    auto self = shared_from_this();
    auto work = async::runInBackground([self, audioPath, options, stop] {
        const std::vector<float> samples = AudioFileLoader::load(audioPath, AudioFileLoader::ChannelMix::Sum);
        return self->transcribeSamples(samples, options, stop);
    });
    QList<TranscriptionResult> records = co_await std::move(work);
    co_return records;
}

QList<TranscriptionResult> OnDeviceWhisperRecognizer::transcribeSamples(
    std::span<const float> samples, const WhisperDecodingOptions& options, std::stop_token stop)
{
    std::lock_guard running(m_running);
    Parts& p = *m_parts;
    WhisperModel& model = *p.model;
    const WhisperSpecialTokens& special = p.special;
    QElapsedTimer clock;
    clock.start();
    m_fraction.store(0.0);
    const double totalSeconds = double(samples.size()) / kRate;

    WhisperDecodeOptions decode;
    decode.translate = options.task == WhisperDecodingOptions::Task::translate;
    decode.withoutTimestamps = options.withoutTimestamps;
    decode.sampleLength = std::clamp(options.sampleLength, 1, model.config().targetPositions / 2);
    decode.topK = options.topK;
    decode.suppressBlank = options.suppressBlank;
    decode.blankTokens = p.blankTokens;
    decode.suppressTokens.assign(options.suppressTokens.begin(), options.suppressTokens.end());
    decode.maxInitialTimestamp = options.maxInitialTimestamp;
    decode.temperature = options.temperature;
    decode.temperatureIncrement = options.temperatureIncrementOnFallback;
    decode.fallbackCount = std::clamp(options.temperatureFallbackCount, 0, 20);
    decode.compressionRatioThreshold = options.compressionRatioThreshold;
    decode.logProbThreshold = options.logProbThreshold;
    decode.firstTokenLogProbThreshold = options.firstTokenLogProbThreshold;
    decode.noSpeechThreshold = options.noSpeechThreshold;
    if (options.language && !options.language->isEmpty()) {
        decode.languageToken = special.languageToken(*options.language);
        if (decode.languageToken < 0)
            throw TranscriptionError::transcriptionFailed(
                QStringLiteral("This Whisper model does not know the language \"%1\"")
                    .arg(*options.language));
    }

    std::vector<SpeechWindow> windows;
    if (options.chunking == WhisperDecodingOptions::Chunking::voiceActivity && p.voiceActivity) {
        const std::vector<SpeechSpan> speech
            = detectSpeech(*p.voiceActivity, samples, {}, stop, &model.threadPool());
        if (stop.stop_requested())
            throw CancellationError();
        SpeechWindowSettings settings;
        settings.frameSeconds = float(SileroVad::kWindowSamples) / SileroVad::kSampleRate;
        windows = splitAtPauses(
            samples, speechFramesOf(speech, int64_t(samples.size()), SileroVad::kWindowSamples), settings);
    } else if (options.chunking == WhisperDecodingOptions::Chunking::voiceActivity) {
        windows = splitAtPauses(samples);
    } else {
        for (int64_t at = 0; at < int64_t(samples.size()); at += WhisperMel::kWindowSamples)
            windows.push_back(
                { at, std::min<int64_t>(at + WhisperMel::kWindowSamples, int64_t(samples.size())), true });
    }

    ModelLogits source(model);
    std::mt19937 rng(0x5eed);
    auto textOf = [&p](std::span<const int> tokens) { return p.textOf(tokens); };
    auto bytesOf = [&p](int token) { return p.bytesOf(token); };
    QList<TranscriptionResult> records;
    int segmentId = 0;
    double encodeSeconds = 0, decodeSeconds = 0;
    float lastSpeechSeconds = 0; // where the last timed word ended
    for (const SpeechWindow& window : windows) {
        if (!window.hasSpeech)
            continue;
        int64_t offset = window.start;
        TranscriptionResult record;
        record.seekTime = float(double(window.start) / kRate);
        while (offset < window.end) {
            if (stop.stop_requested())
                throw CancellationError();
            const std::span<const float> audio = samples.subspan(size_t(offset), size_t(window.end - offset));
            const float seconds = float(double(audio.size()) / kRate);
            const float offsetSeconds = float(double(offset) / kRate);

            QElapsedTimer step;
            step.start();
            model.encode(p.mel->compute(audio));
            encodeSeconds += step.nsecsElapsed() / 1e9;
            step.restart();
            // With no language given, the model's own choice for the first window holds for all.
            if (decode.languageToken < 0)
                decode.languageToken = detectWhisperLanguage(source, special);
            const WhisperDecodeResult result = decodeWhisperWindow(source, special, decode, textOf, rng);
            int64_t next = window.end;
            if (!result.isSilence) {
                const WhisperWindowSegments split
                    = splitWhisperSegments(result.tokens, result.tokenLogProbs, special, seconds);

                // Word times for the whole window at once: the text after no-timestamps, and the
                // alignment heads' attention over the audio's frames (half the mel frames).
                std::vector<WhisperWordSegment> placed(split.segments.size());
                for (size_t s = 0; s < split.segments.size(); ++s) {
                    placed[s].start = offsetSeconds + split.segments[s].start;
                    placed[s].end = offsetSeconds + split.segments[s].end;
                    placed[s].textTokens = split.segments[s].textTokens.size();
                }
                if (options.wordTimestamps) {
                    std::vector<int> text;
                    std::vector<float> probabilities;
                    for (const auto& segment : split.segments) {
                        text.insert(text.end(), segment.textTokens.begin(), segment.textTokens.end());
                        for (float lp : segment.textLogProbs)
                            probabilities.push_back(std::exp(lp));
                    }
                    if (!text.empty()) {
                        const std::vector<WhisperWordPiece> pieces = whisperSplitWords(
                            text, bytesOf, special.endOfText, special.languageCode(decode.languageToken));
                        std::vector<int> sequence = result.prompt;
                        if (!decode.withoutTimestamps)
                            sequence.push_back(special.noTimestamps);
                        const size_t firstRow = sequence.size() - 1;
                        sequence.insert(sequence.end(), text.begin(), text.end());
                        sequence.push_back(special.endOfText);
                        const int melFrames = int(audio.size() / size_t(WhisperMel::kHop));
                        const int frames = std::clamp(melFrames / 2, 1, model.config().sourcePositions);
                        std::vector<float> attention;
                        model.resetSequence();
                        model.decode(sequence, &attention, frames);
                        const int heads = int(model.config().alignmentHeads.size());
                        const int rows = int(sequence.size());
                        const std::vector<float> cost = whisperAlignmentCost(attention, heads, rows, frames);
                        // Rows from no-timestamps (about to say the first word) to the last text token.
                        const int used = int(text.size()) + 1;
                        const std::span<const float> slice = std::span<const float>(cost).subspan(
                            firstRow * size_t(frames), size_t(used) * frames);
                        const WhisperDtwPath path = whisperDtw(slice, used, frames);
                        whisperPlaceWords(whisperWordTimes(pieces, path, probabilities), offsetSeconds, placed,
                            lastSpeechSeconds);
                    }
                }

                for (size_t s = 0; s < split.segments.size(); ++s) {
                    const WhisperTokenSegment& piece = split.segments[s];
                    TranscriptionSegment segment;
                    segment.id = segmentId++;
                    segment.seek = int(offset / WhisperMel::kHop);
                    segment.start = placed[s].start;
                    segment.end = placed[s].end;
                    segment.text = QString::fromUtf8(p.textOf(piece.textTokens));
                    segment.tokens = QList<int>(piece.textTokens.begin(), piece.textTokens.end());
                    for (size_t i = 0; i < piece.textTokens.size(); ++i)
                        segment.tokenLogProbs.append(
                            QHash<int, float> { { piece.textTokens[i], piece.textLogProbs[i] } });
                    segment.temperature = result.temperature;
                    segment.avgLogprob = result.avgLogProb;
                    segment.compressionRatio = result.compressionRatio;
                    segment.noSpeechProb = result.noSpeechProb;
                    if (options.wordTimestamps) {
                        QList<WordTiming> timings;
                        for (const WhisperTimedWord& w : placed[s].words)
                            timings.append(WordTiming { w.text, QList<int>(w.tokens.begin(), w.tokens.end()),
                                w.start, w.end, w.probability });
                        segment.words = timings;
                    }
                    record.text += segment.text;
                    record.segments.append(segment);
                }
                next = whisperNextOffset(
                    split, placed, options.wordTimestamps, offset, window.end, options.windowClipTime, kRate);
            }
            decodeSeconds += step.nsecsElapsed() / 1e9;

            offset = next;
            m_fraction.store(std::min(1.0, double(offset) / double(std::max<size_t>(samples.size(), 1))));
        }
        if (!record.segments.isEmpty()) {
            record.language = special.languageCode(decode.languageToken);
            records.append(record);
        }
        m_fraction.store(std::min(1.0, double(window.end) / double(std::max<size_t>(samples.size(), 1))));
    }
    for (TranscriptionResult& record : records) {
        record.timings.inputAudioSeconds = totalSeconds;
        record.timings.encoding = encodeSeconds;
        record.timings.decoding = decodeSeconds;
        record.timings.fullPipeline = clock.nsecsElapsed() / 1e9;
    }
    m_fraction.store(1.0);
    return records;
}

QString OnDeviceWhisperBackend::cacheDirectory()
{
    return TranscriptionEngines::modelsDirectory(QStringLiteral("whisper"));
}

bool OnDeviceWhisperBackend::isCompleteModelFolder(const QString& folder)
{
    if (!inference::isCompleteModelFolder(folder))
        return false;
    for (const char* name : { "generation_config.json", "preprocessor_config.json", "tokenizer.json" })
        if (!QFileInfo(QDir(folder).filePath(QLatin1String(name))).isFile())
            return false;
    return true;
}

ModelHubClient::Configuration OnDeviceWhisperBackend::hubConfiguration() const
{
    return ModelHubClient::configurationFor(cacheDirectory(), m_hubEndpoint);
}

QString OnDeviceWhisperBackend::localModelFolder(const QString& modelName, const QString& repository) const
{
    const QString repo = repository.isEmpty() ? whisperModelRepository(modelName) : repository;
    if (repo.isEmpty())
        return {};
    // Only reads the disk: the client is not asked for anything over the network.
    const ModelHubClient hub(hubConfiguration());
    const QString folder = hub.localFolder(repo);
    return isCompleteModelFolder(folder) ? folder : QString();
}

QCoro::Task<QString> OnDeviceWhisperBackend::downloadModel(
    QString modelName, QString repository, QString revision, std::stop_token stop, ProgressCallback progress)
{
    if (repository.isEmpty())
        repository = whisperModelRepository(modelName);
    if (repository.isEmpty())
        throw Error(QStringLiteral("\"%1\" is not a Whisper model this computer can run").arg(modelName));
    auto hub = std::make_unique<ModelHubClient>(hubConfiguration());
    hub->removeStaleTemporaryFiles(repository);
    QString folder;
    try {
        // The configuration comes last: a folder that has it has the rest.
        auto fetch = hub->downloadSnapshot(
            repository, revision, whisperModelFiles(), progress, stop, { QStringLiteral("config.json") });
        folder = co_await std::move(fetch);
    } catch (const ModelHubError& error) {
        if (error.errorCase() == ModelHubError::Case::cancelled && stop.stop_requested())
            throw CancellationError();
        throw;
    }
    co_return folder;
}

QCoro::Task<std::shared_ptr<WhisperRecognizer>> OnDeviceWhisperBackend::createRecognizer(
    WhisperRecognizerConfig config)
{
    const QString folder = config.modelFolder;
    const QString voiceActivity = SpeechModelFiles(m_speechModelsDirectory, m_hubEndpoint)
                                      .completeFolder(SpeechModelFiles::Model::voiceActivity);
    auto loading = async::runInBackground(
        [folder, voiceActivity] { return OnDeviceWhisperRecognizer::load(folder, 0, voiceActivity); });
    std::shared_ptr<WhisperRecognizer> recognizer = co_await std::move(loading);
    co_return recognizer;
}

} // namespace velquin
