#include "Transcription/SpeakerDiarizer.h"

#include "Audio/AudioFileLoader.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Log.h"
#include "Transcription/ProviderSpeakerLinker.h"
#include "Transcription/VoicePrintStore.h"

#include <QElapsedTimer>
#include <QSet>

namespace velquin {

namespace {
const QLoggingCategory& lc()
{
    return logCategory("Diarization");
}

QString seconds(double value, const char* format)
{
    return QString::asprintf(format, value);
}
} // namespace

SpeakerDiarizer& SpeakerDiarizer::shared()
{
    static SpeakerDiarizer diarizer;
    return diarizer;
}

SpeakerDiarizer::SpeakerDiarizer(DiarizationEngineFactory factory, VoicePrintStore* voicePrints,
    const Defaults* defaults, AudioLoader loader)
    : m_factory(std::move(factory))
    , m_voicePrints(voicePrints)
    , m_defaults(defaults)
    , m_loadAudio(std::move(loader))
{
    if (!m_loadAudio)
        m_loadAudio = [](const QString& path) {
            return AudioFileLoader::load(path, AudioFileLoader::ChannelMix::Sum);
        };
}

QCoro::Task<void> SpeakerDiarizer::prefetch()
{
    QElapsedTimer timer;
    timer.start();
    try {
        auto creating = m_factory(configuration());
        std::shared_ptr<DiarizationEngine> engine = co_await std::move(creating);
        qCInfo(lc()).noquote() << QStringLiteral("[Diarize] models on disk in %1s")
                                      .arg(seconds(timer.nsecsElapsed() / 1e9, "%.1f"));
    } catch (const std::exception& error) {
        const QString description = dynamic_cast<const Error*>(&error)
            ? static_cast<const Error&>(error).errorDescription()
            : QString::fromLocal8Bit(error.what());
        qCCritical(lc()).noquote()
            << QStringLiteral("[Diarize] prefetch failed (will retry on first use): %1").arg(description);
    }
}

QCoro::Task<std::shared_ptr<DiarizationEngine>> SpeakerDiarizer::ensureLoaded()
{
    if (m_engine) {
        std::shared_ptr<DiarizationEngine> kept = m_engine; // co_return moves from what it is given
        co_return kept;
    }
    auto creating = m_factory(configuration());
    std::shared_ptr<DiarizationEngine> engine = co_await std::move(creating);
    auto loading = engine->loadModels();
    co_await std::move(loading);
    m_engine = engine;
    co_return engine;
}

QCoro::Task<void> SpeakerDiarizer::unload()
{
    if (!m_engine)
        co_return;
    std::shared_ptr<DiarizationEngine> engine = m_engine;
    auto unloading = engine->unloadModels();
    co_await std::move(unloading);
    m_engine.reset();
}

QCoro::Task<std::optional<DiarizedTranscript>> SpeakerDiarizer::diarize(
    QString audioPath, QList<TranscriptionResult> records, std::optional<QList<ProviderSpeakerSpan>> spans)
{
    QElapsedTimer timer;
    timer.start();

    auto loadingEngine = ensureLoaded();
    std::shared_ptr<DiarizationEngine> engine = co_await std::move(loadingEngine);

    // A long recording takes a while to decode: keep the user interface responsive meanwhile.
    auto loadAudio = [loader = m_loadAudio, audioPath] { return loader(audioPath); };
    auto loadingAudio = async::runInBackground(std::move(loadAudio));
    std::vector<float> samples = co_await std::move(loadingAudio);
    const double audioSeconds = double(samples.size()) / AudioFileLoader::kSampleRate;

    auto diarizing = engine->diarize(std::move(samples));
    const DiarizationResult result = co_await std::move(diarizing);

    QList<SpeakerTurn> turns;
    QString suffix;
    if (spans && !spans->isEmpty()) {
        QList<LocalSpeakerActivity> activity;
        for (const SpeakerSegment& segment : result.segments)
            for (int id : segment.speakerIDs)
                activity.append({ id, double(segment.start), double(segment.end) });
        const ProviderSpeakerLinker::LinkResult linked = ProviderSpeakerLinker::link(*spans, activity);
        turns = linked.turns;
        suffix = QStringLiteral(" linked=%1 labels agreement=%2")
                     .arg(linked.providerSpeakerCount)
                     .arg(seconds(linked.agreement, "%.2f"));
    } else {
        turns = speakerTurns(engine->attachSpeakers(records, result, attachmentStrategy()));
    }

    if (turns.isEmpty()) {
        qCCritical(lc())
            << "[Diarize] no speaker turns produced (word timings missing?), keeping plain transcript";
        co_return std::nullopt;
    }

    QSet<int> speaking;
    for (const SpeakerTurn& turn : std::as_const(turns))
        if (turn.clusterID)
            speaking.insert(*turn.clusterID);
    QMap<int, std::vector<float>> centroids;
    for (auto it = result.speakerEmbeddings.cbegin(); it != result.speakerEmbeddings.cend(); ++it)
        if (speaking.contains(it.key()))
            centroids.insert(it.key(), it.value());

    VoicePrintStore& voicePrints = m_voicePrints ? *m_voicePrints : VoicePrintStore::shared();
    const QMap<int, QString> names
        = voicePrints.match(centroids, m_defaults ? *m_defaults : Defaults::standard());

    DiarizedTranscript transcript;
    transcript.speakers = RecordingSpeakerSet(turns, centroids, names, QDateTime::currentDateTimeUtc());
    transcript.diarizationDuration = timer.nsecsElapsed() / 1e9;
    transcript.text = transcript.speakers.labeledText();
    transcript.speakerCount = int(transcript.speakers.clusterIDs().size());

    qCInfo(lc()).noquote() << QStringLiteral(
        "[Diarize] speakers=%1 turns=%2 recognized=%3%4 audio=%5s took=%6s")
                                  .arg(result.speakerCount)
                                  .arg(turns.size())
                                  .arg(names.size())
                                  .arg(suffix, seconds(audioSeconds, "%.0f"),
                                      seconds(transcript.diarizationDuration, "%.1f"));
    co_return transcript;
}

std::optional<DiarizedTranscript> SpeakerDiarizer::providerLabelledTranscript(
    const QList<ProviderSpeakerSpan>& spans)
{
    const std::optional<QList<SpeakerTurn>> turns = ProviderSpeakerLinker::turnsFromLabels(spans);
    if (!turns || turns->isEmpty())
        return std::nullopt;
    DiarizedTranscript transcript;
    transcript.speakers = RecordingSpeakerSet(*turns, {}, {}, QDateTime::currentDateTimeUtc());
    transcript.text = transcript.speakers.labeledText();
    transcript.speakerCount = int(transcript.speakers.clusterIDs().size());
    return transcript;
}

QList<SpeakerTurn> SpeakerDiarizer::speakerTurns(const QList<QList<SpeakerSegment>>& segments)
{
    QList<SpeakerTurn> turns;
    for (const QList<SpeakerSegment>& record : segments)
        for (const SpeakerSegment& segment : record) {
            const std::optional<int> cluster = segment.speakerIDs.isEmpty()
                ? std::nullopt
                : std::optional<int>(segment.speakerIDs.first());
            const double start = segment.words.isEmpty() ? segment.start : segment.words.first().start;
            const double end = segment.words.isEmpty() ? segment.end : segment.words.last().end;
            appendToTurns(turns, cluster, segment.text(), start, end);
        }
    return turns;
}

} // namespace velquin
