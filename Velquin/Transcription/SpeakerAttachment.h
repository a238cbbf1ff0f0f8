#pragma once

#include "Transcription/DiarizationEngine.h"

namespace velquin {

// The sub-segment strategy: each transcript segment is cut into sub-segments where the pause
// between two words is longer than the strategy's between-word threshold, and each sub-segment is
// given the speaker who talks most during it (summed over the diarisation's segments it overlaps),
// or no speaker when none talks then. A segment without word timings stays whole, without words.
// Returns, for every record, its sub-segments in order.
QList<QList<SpeakerSegment>> attachSpeakersToWords(const QList<TranscriptionResult>& records,
    const DiarizationResult& result, const SpeakerAttachmentStrategy& strategy);

} // namespace velquin
