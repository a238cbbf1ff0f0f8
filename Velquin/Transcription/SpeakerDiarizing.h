#pragma once

#include "Transcription/SpeakerDiarizer.h"
#include "Transcription/TranscriptionTypes.h"

#include <QCoroTask>

#include <optional>
#include <stop_token>

namespace velquin {

// The speaker step after a transcription, as the transcription service sees it: the shared
// SpeakerDiarizer in the application, a fake in the service's tests.
class SpeakerDiarizing
{
public:
    virtual ~SpeakerDiarizing() = default;

    // None when no speaker turns came out.
    virtual QCoro::Task<std::optional<DiarizedTranscript>> diarize(QString audioPath,
        QList<TranscriptionResult> records, std::optional<QList<ProviderSpeakerSpan>> providerSpans,
        std::stop_token stop = {})
        = 0;
    // The provider's own labels as a transcript, when diarisation failed.
    virtual std::optional<DiarizedTranscript> providerLabelledTranscript(QList<ProviderSpeakerSpan> spans)
        = 0;
    // Releases the diarisation models.
    virtual QCoro::Task<void> unload() = 0;

    // SpeakerDiarizer::shared() behind this interface.
    static SpeakerDiarizing& shared();
};

} // namespace velquin
