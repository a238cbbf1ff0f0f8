#include "Transcription/SpeakerAttachment.h"

#include <algorithm>
#include <map>

namespace velquin {

namespace {

// The speaker talking most between `start` and `end`; none when nobody does. `latestEnd[i]` is
// the latest end of the segments up to i, so the first that may reach `start` is found by search.
QList<int> mainSpeaker(
    const QList<SpeakerSegment>& diarized, const std::vector<float>& latestEnd, float start, float end)
{
    const auto first = std::upper_bound(latestEnd.begin(), latestEnd.end(), start) - latestEnd.begin();
    std::map<int, double> talk;
    for (auto it = diarized.begin() + first; it != diarized.end() && it->start < end; ++it) {
        const double overlap = double(std::min(end, it->end)) - double(std::max(start, it->start));
        if (overlap <= 0)
            continue;
        for (int id : it->speakerIDs)
            talk[id] += overlap;
    }
    if (talk.empty())
        return {};
    // The most; among equals the lowest id, so the answer does not depend on the map's order.
    auto best = talk.begin();
    for (auto i = talk.begin(); i != talk.end(); ++i)
        if (i->second > best->second)
            best = i;
    return { best->first };
}

} // namespace

QList<QList<SpeakerSegment>> attachSpeakersToWords(const QList<TranscriptionResult>& records,
    const DiarizationResult& result, const SpeakerAttachmentStrategy& strategy)
{
    QList<SpeakerSegment> diarized = result.segments;
    std::stable_sort(diarized.begin(), diarized.end(),
        [](const SpeakerSegment& a, const SpeakerSegment& b) { return a.start < b.start; });
    // Segments may overlap one another, so a later one may end before an earlier one: the search
    // goes by the latest end so far, which never decreases.
    std::vector<float> latestEnd;
    for (const SpeakerSegment& s : diarized)
        latestEnd.push_back(latestEnd.empty() ? s.end : std::max(latestEnd.back(), s.end));

    QList<QList<SpeakerSegment>> out;
    for (const TranscriptionResult& record : records) {
        QList<SpeakerSegment> parts;
        for (const TranscriptionSegment& segment : record.segments) {
            if (!segment.words || segment.words->isEmpty()) {
                SpeakerSegment whole;
                whole.start = segment.start;
                whole.end = segment.end;
                whole.speakerIDs = mainSpeaker(diarized, latestEnd, segment.start, segment.end);
                parts.append(whole);
                continue;
            }
            const QList<WordTiming>& words = *segment.words;
            int from = 0;
            for (int i = 1; i <= words.size(); ++i) {
                if (i < words.size() && words[i].start - words[i - 1].end <= strategy.betweenWordThreshold)
                    continue;
                SpeakerSegment part;
                part.words = words.mid(from, i - from);
                part.start = part.words.front().start;
                part.end = part.words.back().end;
                part.speakerIDs = mainSpeaker(diarized, latestEnd, part.start, part.end);
                parts.append(part);
                from = i;
            }
        }
        out.append(parts);
    }
    return out;
}

} // namespace velquin
