#pragma once

#include "Transcription/DiarizationEngine.h"
#include "Transcription/RecordingSpeakerSet.h"
#include "Transcription/TranscriptionTypes.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace velquin {

class Defaults;
class VoicePrintStore;

// The result of separating the speakers of one recording.
struct DiarizedTranscript
{
    QString text; // the set's labeled text: speaker-prefixed turns separated by blank lines
    int speakerCount = 0; // clusters that speak
    double diarizationDuration = 0; // seconds; 0 when built from the provider's labels alone
    RecordingSpeakerSet speakers;
};

// Separates the speakers of a transcribed recording on this computer and names the ones whose
// voices are known.
//
// Used by the transcription service, on the main thread, while it holds the model lock:
//   - diarize(audioPath, records, spans, stop) after each transcription while speaker labelling is on.
//     With a cloud model's speaker spans (a non-empty list) the provider's labels are linked to the
//     local clusters; otherwise the engine attaches its speakers to the records' words. Returns
//     none when no speaker turns came out (for example records without word timings). Errors of
//     creating or loading the engine, of reading the audio and of the diarisation itself reach the
//     caller unchanged; the caller falls back to providerLabelledTranscript(spans) or plain text.
//     The recording is read block by block, and a stopped job ends with CancellationError between
//     blocks (and between steps), giving nothing back.
//   - unload() after each run, and when the service unloads its models. Harmless when nothing is
//     loaded.
// The application's start-up and the settings call prefetch() so the models are on disk before the
// first recording; it never fails (it logs) and keeps nothing loaded.
class SpeakerDiarizer
{
public:
    static SpeakerDiarizer& shared();

    // The defaults: this build's engine factory, the shared voice prints and the user's settings.
    // The recording is read through the application's audio-file reader, channels summed.
    explicit SpeakerDiarizer(DiarizationEngineFactory factory = createDiarizationEngine,
        VoicePrintStore* voicePrints = nullptr, const Defaults* defaults = nullptr);

    static DiarizationConfiguration configuration() { return {}; }
    static SpeakerAttachmentStrategy attachmentStrategy() { return {}; }

    QCoro::Task<void> prefetch();
    // The kept engine, created and loaded on first use; nothing is kept when either step fails.
    QCoro::Task<std::shared_ptr<DiarizationEngine>> ensureLoaded();
    QCoro::Task<void> unload();
    bool isLoaded() const { return m_engine != nullptr; }

    QCoro::Task<std::optional<DiarizedTranscript>> diarize(QString audioPath,
        QList<TranscriptionResult> records, std::optional<QList<ProviderSpeakerSpan>> spans,
        std::stop_token stop = {});

    // The speaker transcript from a cloud model's own labels, without the engine; none unless the
    // spans give turns (they must all come from one request).
    static std::optional<DiarizedTranscript> providerLabelledTranscript(
        const QList<ProviderSpeakerSpan>& spans);

    // Speaker-labelled segments (per record) to turns: blank segments are skipped, consecutive
    // segments of one cluster merge, times come from the words where there are any.
    static QList<SpeakerTurn> speakerTurns(const QList<QList<SpeakerSegment>>& segments);

private:
    DiarizationEngineFactory m_factory;
    VoicePrintStore* m_voicePrints;
    const Defaults* m_defaults;
    std::shared_ptr<DiarizationEngine> m_engine;
};

} // namespace velquin
