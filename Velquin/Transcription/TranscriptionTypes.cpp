#include "Transcription/TranscriptionTypes.h"

namespace velquin {

TranscriptionSegment TranscriptionSegment::plain(int id, float start, float end, QString text)
{
    TranscriptionSegment segment;
    segment.id = id;
    segment.seek = 0;
    segment.start = start;
    segment.end = end;
    segment.text = std::move(text);
    segment.tokenLogProbs = { QHash<int, float> {} };
    return segment;
}

} // namespace velquin
