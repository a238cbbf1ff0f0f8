#include "Transcription/SpeakerDiarizer.h"

#include "Audio/AudioFileLoader.h"
#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/Log.h"
#include "Transcription/ProviderSpeakerLinker.h"
#include "Transcription/TranscriptionError.h"
#include "Transcription/VoicePrintStore.h"

#include <QElapsedTimer>
#include <QSet>

#include <atomic>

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

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancellationError();
}

// The recording through the application's streaming reader: a stopped job ends at the next
// block, and the samples delivered are counted for the log.
class RecordingAudio final : public DiarizationAudio
{
public:
    RecordingAudio(const QString& path, std::stop_token stop)
        : m_stream(path, AudioFileLoader::ChannelMix::Sum)
        , m_stop(std::move(stop))
    {
    }

    std::int64_t read(float* out, std::int64_t maxSamples) override
    {
        throwIfStopped(m_stop);
        const std::int64_t count = m_stream.read(out, maxSamples);
        m_delivered += count;
        return count;
    }

    std::int64_t delivered() const { return m_delivered.load(); }

private:
    AudioFileStream m_stream;
    std::stop_token m_stop;
    std::atomic<std::int64_t> m_delivered { 0 };
};
} // namespace

SpeakerDiarizer& SpeakerDiarizer::shared()
{
    static SpeakerDiarizer diarizer;
    return diarizer;
}

SpeakerDiarizer::SpeakerDiarizer(
    DiarizationEngineFactory factory, VoicePrintStore* voicePrints, const Defaults* defaults)
    : m_factory(std::move(factory))
    , m_voicePrints(voicePrints)
    , m_defaults(defaults)
{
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

QCoro::Task<std::optional<DiarizedTranscript>> SpeakerDiarizer::diarize(QString audioPath,
    QList<TranscriptionResult> records, std::optional<QList<ProviderSpeakerSpan>> spans, std::stop_token stop)
{
    QElapsedTimer timer;
    timer.start();

    throwIfStopped(stop);
    auto loadingEngine = ensureLoaded();
    std::shared_ptr<DiarizationEngine> engine = co_await std::move(loadingEngine);
    throwIfStopped(stop);

    // Opening probes the file: disk work, kept off the caller's thread. The engine then reads the
    // recording block by block; it is never held whole.
    auto open = [audioPath, stop] { return std::make_shared<RecordingAudio>(audioPath, stop); };
    auto opening = async::runInBackground(std::move(open));
    std::shared_ptr<RecordingAudio> audio = co_await std::move(opening);

    auto diarizing = engine->diarize(audio, stop);
    const DiarizationResult result = co_await std::move(diarizing);
    throwIfStopped(stop);
    const double audioSeconds = double(audio->delivered()) / AudioFileLoader::kSampleRate;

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
