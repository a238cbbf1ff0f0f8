#include "Transcription/DiarizationEngine.h"

namespace velquin {

QString SpeakerSegment::text() const
{
    QString text;
    for (const WordTiming& word : words)
        text += word.word;
    return text;
}

QCoro::Task<std::shared_ptr<DiarizationEngine>> createDiarizationEngine(DiarizationConfiguration)
{
    // No on-device diarisation models can run in this build yet; say so instead of pretending.
    throw DiarizationUnavailableError();
    co_return std::shared_ptr<DiarizationEngine>();
}

} // namespace velquin
