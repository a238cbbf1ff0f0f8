#include "Transcription/SpeakerTracks.h"

#include <algorithm>
#include <array>

namespace velquin {

namespace {

constexpr int kLocal = 8; // bits of a frame's speaker set

std::int64_t endOf(const LocalActivity& chunk)
{
    return chunk.firstFrame + std::int64_t(chunk.speakers.size());
}

} // namespace

std::int64_t SpeakerTrack::frames() const
{
    std::int64_t total = 0;
    for (const Run& r : runs)
        total += r.to - r.from;
    return total;
}

SpeakerTracker::SpeakerTracker(int minSharedFrames)
    : m_minShared(std::max(1, minSharedFrames))
{
}

int SpeakerTracker::trackFor(Open& open, int local)
{
    if (open.track[local] < 0) {
        open.track[local] = int(m_tracks.size());
        m_tracks.emplace_back();
        m_tracks.back().id = open.track[local];
        m_live.push_back(true);
    }
    return open.track[local];
}

void SpeakerTracker::keep(Open& open, std::int64_t until)
{
    until = std::min(until, endOf(open.chunk));
    for (std::int64_t f = std::max(open.keepFrom, open.chunk.firstFrame); f < until; ++f) {
        const std::uint8_t bits = open.chunk.speakers[size_t(f - open.chunk.firstFrame)];
        for (int k = 0; k < kLocal; ++k) {
            if (!(bits & (1u << k)))
                continue;
            const int id = trackFor(open, k);
            if (m_observer)
                m_observer(id, f, (bits & (bits - 1)) == 0);
            std::vector<SpeakerTrack::Run>& runs = m_tracks[size_t(id)].runs;
            if (!runs.empty() && runs.back().to == f)
                runs.back().to = f + 1;
            else
                runs.push_back({ f, f + 1 });
        }
    }
    open.keepFrom = std::max(open.keepFrom, until);
}

void SpeakerTracker::add(LocalActivity chunk, std::vector<SpeakerTrack>& finished)
{
    Open incoming;
    incoming.chunk = std::move(chunk);
    incoming.keepFrom = incoming.chunk.firstFrame;
    if (m_hasPrevious) {
        Open& previous = m_previous;
        const LocalActivity& next = incoming.chunk;
        const std::int64_t from = std::max(next.firstFrame, previous.chunk.firstFrame);
        const std::int64_t to = std::min(endOf(previous.chunk), endOf(next));
        // Frames nearer the earlier chunk's middle than the later one's count from the earlier.
        std::int64_t split = endOf(previous.chunk);
        std::array<std::array<int, kLocal>, kLocal> shared {};
        if (from < to) {
            const std::int64_t middleBefore
                = previous.chunk.firstFrame + std::int64_t(previous.chunk.speakers.size()) / 2;
            const std::int64_t middleAfter = next.firstFrame + std::int64_t(next.speakers.size()) / 2;
            split = std::clamp((middleBefore + middleAfter + 1) / 2, from, to);
            for (std::int64_t f = from; f < to; ++f) {
                const std::uint8_t a = previous.chunk.speakers[size_t(f - previous.chunk.firstFrame)];
                const std::uint8_t b = next.speakers[size_t(f - next.firstFrame)];
                for (int i = 0; i < kLocal; ++i)
                    for (int j = 0; j < kLocal; ++j)
                        shared[size_t(i)][size_t(j)] += (a >> i & 1) && (b >> j & 1);
            }
        }
        keep(previous, split);
        incoming.keepFrom = std::max(split, next.firstFrame);

        // One to one, the pairs that talk together most first.
        bool usedBefore[kLocal] = {}, usedAfter[kLocal] = {};
        for (;;) {
            int best = m_minShared - 1, bi = -1, bj = -1;
            for (int i = 0; i < kLocal; ++i)
                for (int j = 0; j < kLocal; ++j)
                    if (!usedBefore[i] && !usedAfter[j] && shared[size_t(i)][size_t(j)] > best) {
                        best = shared[size_t(i)][size_t(j)];
                        bi = i;
                        bj = j;
                    }
            if (bi < 0)
                break;
            usedBefore[bi] = usedAfter[bj] = true;
            incoming.track[bj] = trackFor(previous, bi);
        }
        for (int i = 0; i < kLocal; ++i) {
            const int t = previous.track[i];
            if (t >= 0 && !usedBefore[i] && m_live[size_t(t)]) {
                m_live[size_t(t)] = false;
                if (m_tracks[size_t(t)].frames() > 0)
                    finished.push_back(std::move(m_tracks[size_t(t)]));
                m_tracks[size_t(t)] = {};
            }
        }
    }
    m_previous = std::move(incoming);
    m_hasPrevious = true;
}

void SpeakerTracker::finish(std::vector<SpeakerTrack>& finished)
{
    if (m_hasPrevious)
        keep(m_previous, endOf(m_previous.chunk));
    m_hasPrevious = false;
    for (size_t t = 0; t < m_tracks.size(); ++t) {
        if (!m_live[t])
            continue;
        m_live[t] = false;
        if (m_tracks[t].frames() > 0)
            finished.push_back(std::move(m_tracks[t]));
        m_tracks[t] = {};
    }
}

} // namespace velquin
