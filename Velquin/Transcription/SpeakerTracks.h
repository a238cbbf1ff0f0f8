#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace velquin {

// What the segmentation network says about one chunk of the recording: for each of its frames,
// which of its (up to three) local speakers talk, as bits (local speaker k is bit k). Local
// speakers are numbered per chunk: speaker 0 of one chunk need not be speaker 0 of the next.
struct LocalActivity
{
    std::int64_t firstFrame = 0; // the recording's frame index of the chunk's frame 0
    std::vector<std::uint8_t> speakers; // one bit set per frame
};

// A stretch of one voice as the chunks follow it: the recording's frames where it talks, as
// [from, to) runs in time order.
struct SpeakerTrack
{
    struct Run
    {
        std::int64_t from = 0;
        std::int64_t to = 0;
        friend bool operator==(const Run&, const Run&) = default;
    };
    int id = -1; // the tracker's number for it, in the order tracks start
    std::vector<Run> runs;
    std::int64_t frames() const;
};

// Follows local speakers from chunk to chunk so that each stretch of one voice becomes one track
// (and is embedded once, not once per chunk). Chunks come in time order and overlap: in the
// frames two chunks share, each local speaker of the earlier chunk is tied to the local speaker of
// the later one it talks together with most (one to one, at least `minSharedFrames` frames in
// common). A frame counts from the chunk whose middle it lies nearer to. A local speaker tied to
// nobody starts a new track; a track nobody continues is finished.
class SpeakerTracker
{
public:
    explicit SpeakerTracker(int minSharedFrames = 10);

    // Told of every frame as it is given to a track (the track's id, the frame, whether no other
    // voice talks in it), while the chunk it came from is the latest or the one before.
    void setFrameObserver(std::function<void(int track, std::int64_t frame, bool alone)> observer)
    {
        m_observer = std::move(observer);
    }

    // The next chunk; tracks it does not continue are finished and appended to `finished` (tracks
    // come out in the order they finish, not the order they start).
    void add(LocalActivity chunk, std::vector<SpeakerTrack>& finished);
    // No more chunks: every open track is finished.
    void finish(std::vector<SpeakerTrack>& finished);

private:
    struct Open
    {
        LocalActivity chunk;
        std::int64_t keepFrom = 0; // frames before this went to the tracks already
        int track[8]
            = { -1, -1, -1, -1, -1, -1, -1, -1 }; // index in m_tracks per local speaker, -1: none yet
    };
    void keep(Open& open, std::int64_t until);
    int trackFor(Open& open, int local);

    int m_minShared;
    std::function<void(int, std::int64_t, bool)> m_observer;
    bool m_hasPrevious = false;
    Open m_previous;
    std::vector<SpeakerTrack> m_tracks; // open tracks; finished ones are moved out
    std::vector<bool> m_live;
};

} // namespace velquin
