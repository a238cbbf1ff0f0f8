#pragma once

#include "Transcription/TranscriptionTypes.h"

#include <QCoroTask>

#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

struct RecordingSpeakerSet;

// What the transcription service keeps of a diarisation: the speaker-labelled text and the
// recording's speaker set.
struct SpeakerLabelling
{
    QString text;
    int speakerCount = 0;
    double diarizationDuration = 0;
    std::shared_ptr<const RecordingSpeakerSet> speakers;
};

// The speaker step after a transcription: separates the speakers on this computer and names them.
class SpeakerDiarizing
{
public:
    virtual ~SpeakerDiarizing() = default;

    // None when no speaker turns came out.
    virtual QCoro::Task<std::optional<SpeakerLabelling>> diarize(QString audioPath,
        QList<TranscriptionResult> records, std::optional<QList<ProviderSpeakerSpan>> providerSpans,
        std::stop_token stop = {})
        = 0;
    // The provider's own labels as a transcript, when diarisation failed.
    virtual std::optional<SpeakerLabelling> providerLabelledTranscript(QList<ProviderSpeakerSpan> spans) = 0;
    // Releases the diarisation models.
    virtual QCoro::Task<void> unload() = 0;
};

} // namespace velquin
