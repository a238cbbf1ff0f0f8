#include "Transcription/TranscriptionService.h"

#include "Audio/AudioFileLoader.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Log.h"
#include "Store/WhisperModelRepositoryType.h"
#include "Transcription/ProcessingEstimator.h"
#include "Transcription/TranscriptionError.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

namespace velquin {

namespace {

const QLoggingCategory& lc()
{
    return logCategory("Transcription");
}

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancellationError();
}

} // namespace

std::optional<double> audioFileDurationSeconds(const QString& path)
{
    try {
        return AudioFileStream(path).durationSeconds();
    } catch (const AudioFileError&) {
        return std::nullopt;
    }
}

TranscriptionService::TranscriptionService(WhisperModelRepositoryType& repository)
    : TranscriptionService(repository, Dependencies {})
{
}

TranscriptionService::TranscriptionService(WhisperModelRepositoryType& repository, Dependencies dependencies)
    : m_repository(repository)
    , m_deps(std::move(dependencies))
{
    if (!m_deps.engines) {
        m_deps.engines = [] { return TranscriptionEngines::all(); };
        if (m_deps.retiredModels.isEmpty())
            m_deps.retiredModels = TranscriptionEngines::retiredModels();
    }
    if (!m_deps.whisper)
        m_deps.whisper = &WhisperBackend::shared();
    if (!m_deps.defaults)
        m_deps.defaults = &Defaults::standard();
    if (!m_deps.diarizer)
        m_deps.diarizer = &SpeakerDiarizing::shared();
    if (!m_deps.lock)
        m_deps.lock = &AsyncLock::shared();
}

TranscriptionEngine* TranscriptionService::engineNamed(const QString& name) const
{
    for (TranscriptionEngine* engine : m_deps.engines())
        if (engine->modelName() == name)
            return engine;
    return nullptr;
}

bool TranscriptionService::isFallbackCandidate(const QString& name) const
{
    // Cloud models are never picked on their own, nor models this build cannot run.
    if (TranscriptionEngine* engine = engineNamed(name))
        return !engine->isRemote() && engine->isAvailable();
    return m_deps.whisper->isAvailable();
}

QCoro::Task<void> TranscriptionService::prewarm()
{
    auto task = m_deps.lock->withLock([this]() -> QCoro::Task<void> {
        QElapsedTimer clock;
        clock.start();
        auto retire = removeRetiredModels(m_repository, m_deps.retiredModels);
        co_await std::move(retire);
        try {
            auto ensure = ensureModelLoaded();
            co_await std::move(ensure);
            qCInfo(lc()).noquote() << QStringLiteral("[Prewarm] model %1 ready in %2s")
                                          .arg(m_loadedModelName.value_or(QStringLiteral("?")))
                                          .arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1);
        } catch (const std::exception& error) {
            qCCritical(lc()).noquote()
                << QStringLiteral("[Prewarm] failed (will lazy-load on first transcription): %1")
                       .arg(describe(error));
        }
        auto release = releaseModel();
        co_await std::move(release);
    });
    co_await std::move(task);
}

QCoro::Task<void> TranscriptionService::unloadModel()
{
    auto task = m_deps.lock->withLock([this]() -> QCoro::Task<void> {
        auto release = releaseModel();
        co_await std::move(release);
        if (m_deps.diarizer) {
            auto unload = m_deps.diarizer->unload();
            co_await std::move(unload);
        }
    });
    co_await std::move(task);
}

QCoro::Task<std::optional<QString>> TranscriptionService::currentModelName()
{
    std::optional<WhisperModelData> selected;
    try {
        auto fetch = m_repository.fetchSelectedModel();
        selected = co_await std::move(fetch);
    } catch (const std::exception&) {
        selected.reset();
    }
    if (selected)
        co_return selected->name;
    // Nothing selected: a Whisper model already in use stays in use (as ensureModelLoaded keeps it),
    // so that is the model progress texts must name.
    if (m_whisperRecognizer && m_loadedModelName)
        co_return QString(*m_loadedModelName); // a copy: QCoro moves from what it returns
    QList<WhisperModelData> downloaded;
    try {
        auto fetch = m_repository.fetchDownloadedModels();
        downloaded = co_await std::move(fetch);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    for (const WhisperModelData& model : downloaded)
        if (isFallbackCandidate(model.name))
            co_return model.name;
    co_return std::nullopt;
}

QCoro::Task<void> TranscriptionService::removeRetiredModels(
    WhisperModelRepositoryType& repository, QList<TranscriptionEngines::RetiredModel> retired)
{
    for (const TranscriptionEngines::RetiredModel& model : retired) {
        try {
            auto remove = repository.deleteModel(model.record);
            co_await std::move(remove);
        } catch (const std::exception&) {
            // A record that is already gone is what we want.
        }
        if (!model.files.isEmpty())
            QDir(model.files).removeRecursively();
    }
}

QCoro::Task<void> TranscriptionService::ensureModelLoaded(std::stop_token stop)
{
    auto fetchSelected = m_repository.fetchSelectedModel();
    const std::optional<WhisperModelData> selected = co_await std::move(fetchSelected);
    if (m_loadedModelName && m_whisperRecognizer) {
        if (!selected || selected->name == *m_loadedModelName)
            co_return;
        auto load = loadModel(selected->name, selected->isDownloaded, stop);
        co_await std::move(load);
        co_return;
    }
    if (selected) {
        auto load = loadModel(selected->name, selected->isDownloaded, stop);
        co_await std::move(load);
        co_return;
    }
    auto fetchDownloaded = m_repository.fetchDownloadedModels();
    const QList<WhisperModelData> downloaded = co_await std::move(fetchDownloaded);
    for (const WhisperModelData& model : downloaded) {
        if (!isFallbackCandidate(model.name))
            continue;
        auto select = m_repository.selectModel(model.name);
        co_await std::move(select);
        auto load = loadModel(model.name, model.isDownloaded, stop);
        co_await std::move(load);
        co_return;
    }
    throw TranscriptionError::modelNotAvailable();
}

QCoro::Task<void> TranscriptionService::loadModel(QString name, bool downloaded, std::stop_token stop)
{
    // Whatever was in memory is let go first; the name is set again only once the new model is in
    // memory, so it never names a model that is not.
    m_whisperRecognizer.reset();
    m_loadedModelName.reset();
    for (TranscriptionEngine* engine : m_deps.engines()) {
        if (engine->modelName() != name) {
            auto unload = engine->unload();
            co_await std::move(unload);
        }
    }
    TranscriptionEngine* engine = engineNamed(name);
    std::optional<QString> failure;
    bool cancelled = false;
    try {
        if (engine) {
            auto load = engine->load();
            co_await std::move(load);
        } else {
            const QString repository = m_deps.whisper->defaultModelRepository();
            QString folder = m_deps.whisper->localModelFolder(name, repository);
            if (folder.isEmpty()) {
                auto fetch = m_deps.whisper->downloadModel(name, repository, QStringLiteral("main"), stop);
                folder = co_await std::move(fetch);
            }
            auto create = m_deps.whisper->createRecognizer(
                WhisperRecognizerConfig { name, repository, folder, false });
            std::shared_ptr<WhisperRecognizer> recognizer = co_await std::move(create);
            if (!recognizer)
                throw TranscriptionError::modelNotAvailable();
            m_whisperRecognizer = std::move(recognizer);
        }
        m_loadedModelName = name;
        if (!downloaded) {
            auto mark = m_repository.markDownloaded(
                name, engine ? std::optional<qint64>(engine->approxSizeMB()) : std::nullopt);
            co_await std::move(mark);
        }
    } catch (const CancellationError&) {
        cancelled = true;
    } catch (const std::exception& error) {
        failure = describe(error);
    }
    if (!failure && !cancelled)
        co_return;
    // A load reported as failed leaves nothing in memory behind it.
    if (m_loadedModelName) {
        m_whisperRecognizer.reset();
        m_loadedModelName.reset();
        if (engine) {
            auto unload = engine->unload();
            co_await std::move(unload);
        }
    }
    if (cancelled)
        throw CancellationError();
    throw TranscriptionError::modelLoadingFailed(*failure);
}

QCoro::Task<void> TranscriptionService::releaseModel()
{
    if (!m_loadedModelName)
        co_return;
    m_whisperRecognizer.reset();
    for (TranscriptionEngine* engine : m_deps.engines()) {
        auto unload = engine->unload();
        co_await std::move(unload);
    }
    m_loadedModelName.reset();
    qCInfo(lc()).noquote() << QStringLiteral("[Unload] transcription model released");
}

QCoro::Task<TranscriptionOutcome> TranscriptionService::transcribe(
    QString audioPath, ProgressCallback progress, std::stop_token stop)
{
    auto task
        = m_deps.lock->withLock([this, audioPath, progress, stop]() -> QCoro::Task<TranscriptionOutcome> {
              throwIfStopped(stop);
              auto run = runTranscription(audioPath, progress, stop);
              co_return co_await std::move(run);
          });
    co_return co_await std::move(task);
}

QCoro::Task<TranscriptionOutcome> TranscriptionService::runTranscription(
    QString audioPath, ProgressCallback progress, std::stop_token stop)
{
    QElapsedTimer clock;
    clock.start();
    if (!QFileInfo(audioPath).isFile())
        throw TranscriptionError::audioFileNotFound();

    auto ensure = ensureModelLoaded(stop);
    co_await std::move(ensure);
    const double loadSeconds = double(clock.elapsed()) / 1000.0;
    if (!m_loadedModelName)
        throw TranscriptionError::modelNotAvailable();
    const QString modelName = *m_loadedModelName;
    const bool diarize = diarizeSpeakersEnabled(m_deps.defaults);

    EngineTranscript transcript;
    if (TranscriptionEngine* engine = engineNamed(modelName)) {
        auto run = engine->transcribe(audioPath, progress, stop);
        transcript = co_await std::move(run);
    } else {
        if (!m_whisperRecognizer)
            throw TranscriptionError::modelNotAvailable();
        auto run = transcribeWithWhisper(audioPath, m_whisperRecognizer, diarize, progress, stop);
        transcript.records = co_await std::move(run);
    }
    throwIfStopped(stop);

    TranscriptionOutcome outcome;
    outcome.combinedText = combinedText(transcript.records);
    outcome.modelUsed = modelName;

    if (diarize) {
        std::optional<DiarizedTranscript> labelled;
        try {
            auto run = m_deps.diarizer->diarize(audioPath, transcript.records, transcript.speakerSpans, stop);
            labelled = co_await std::move(run);
        } catch (const std::exception& error) {
            throwIfStopped(stop);
            if (transcript.speakerSpans)
                labelled = m_deps.diarizer->providerLabelledTranscript(*transcript.speakerSpans);
            qCCritical(lc()).noquote()
                << QStringLiteral("[Diarize] failed, %1: %2")
                       .arg(labelled ? QStringLiteral("using the model's own speaker labels")
                                     : QStringLiteral("keeping plain transcript"),
                           describe(error));
        }
        auto unload = m_deps.diarizer->unload();
        co_await std::move(unload);
        if (labelled) {
            outcome.combinedText = labelled->text;
            outcome.speakerCount = labelled->speakerCount;
            outcome.speakers = labelled->speakers;
        }
    }
    throwIfStopped(stop);

    const double total = double(clock.elapsed()) / 1000.0;
    const double transcriptionSeconds = total - loadSeconds;
    // Opening the file to read its length is disk work: kept off the caller's thread.
    auto probing = async::runInBackground([audioPath] { return audioFileDurationSeconds(audioPath); });
    const double audioSeconds = (co_await std::move(probing)).value_or(0.0);
    const double rtf = audioSeconds > 0 ? transcriptionSeconds / audioSeconds : 0.0;
    qCInfo(lc()).noquote() << QStringLiteral("[Transcribe] model=%1 audio=%2s load=%3s transcribe=%4s rtf=%5")
                                  .arg(modelName)
                                  .arg(audioSeconds, 0, 'f', 0)
                                  .arg(loadSeconds, 0, 'f', 1)
                                  .arg(transcriptionSeconds, 0, 'f', 1)
                                  .arg(rtf, 0, 'f', 3);
    calibrate(audioSeconds, transcriptionSeconds);
    outcome.transcriptionDuration = total;
    co_return outcome;
}

void TranscriptionService::calibrate(double audioSeconds, double transcriptionSeconds)
{
    ProcessingEstimator estimator(*m_deps.defaults);
    estimator.calibrate(ProcessingPhase::transcribing, m_loadedModelName, audioSeconds, transcriptionSeconds);
}

WhisperDecodingOptions TranscriptionService::whisperDecodingOptions(bool wordTimestamps)
{
    WhisperDecodingOptions options;
    options.wordTimestamps = wordTimestamps;
    return options;
}

QCoro::Task<QList<TranscriptionResult>> TranscriptionService::transcribeWithWhisper(QString audioPath,
    std::shared_ptr<WhisperRecognizer> recognizer, bool wordTimestamps, ProgressCallback progress,
    std::stop_token stop)
{
    // Relays the recogniser's fraction four times a second while it works; stopped as soon as the
    // recogniser returns, so the callback never fires afterwards.
    std::unique_ptr<QTimer> relay;
    if (progress) {
        relay = std::make_unique<QTimer>();
        relay->setInterval(250);
        QObject::connect(relay.get(), &QTimer::timeout, [recognizer, progress] {
            const double fraction = recognizer->fractionCompleted();
            if (fraction > 0)
                progress(fraction);
        });
        relay->start();
    }
    try {
        auto run = recognizer->transcribe(audioPath, whisperDecodingOptions(wordTimestamps), stop);
        QList<TranscriptionResult> records = co_await std::move(run);
        relay.reset();
        co_return records;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        relay.reset();
        throwIfStopped(stop);
        throw TranscriptionError::transcriptionFailed(describe(error));
    }
}

QString TranscriptionService::combinedText(const QList<TranscriptionResult>& records)
{
    QStringList parts;
    for (const TranscriptionResult& record : records) {
        const QString text = record.text.trimmed();
        if (!text.isEmpty())
            parts << text;
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace velquin
