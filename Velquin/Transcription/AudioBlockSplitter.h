#pragma once

#include <QList>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace velquin {

// A half-open range of sample indices.
struct SampleRange
{
    qint64 start = 0;
    qint64 end = 0;

    qint64 length() const { return end - start; }
    friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

// Cuts a recording into consecutive blocks that each fit a length limit. The recording is divided
// into equal parts and every cut moves back to the quietest 100 ms within the search window before
// the ideal point, so that cuts fall into pauses rather than into words. Blocks start at 0, follow
// each other without gap or overlap and end at the number of samples; the list is never empty.
//
// The plan is separate from the samples so that a recording can be split while it is decoded:
// cut i needs only the samples from its scan start up to its target.
class BlockSplitPlan
{
public:
    // Requires rate >= 10 and searchSeconds < maxBlockSeconds.
    BlockSplitPlan(qint64 totalSamples, int rate, double maxBlockSeconds, double searchSeconds);

    qint64 totalSamples() const { return m_total; }
    qint64 maxBlock() const { return m_maxBlock; }
    qint64 searchLength() const { return m_searchLength; }
    qint64 window() const { return m_window; }
    // Number of blocks; the cuts are numbered 1 .. blockCount() - 1.
    int blockCount() const { return m_blockCount; }
    // The ideal position of cut i.
    qint64 target(int i) const { return qint64(m_step * double(i)); }
    // Where the search for cut i begins, given the cut before it.
    qint64 scanStart(int i, qint64 previousCut) const
    {
        return std::max(target(i) - m_searchLength, previousCut);
    }

    // Cut i: the middle of the quietest whole window between scanStart and target (the earliest on
    // a tie), or the target when no window fits. `levelOf(first, count)` answers the RMS level of
    // those samples; it is never asked about samples at or after the target.
    template <typename LevelOf> qint64 cut(int i, qint64 previousCut, LevelOf&& levelOf) const
    {
        const qint64 end = target(i);
        qint64 start = scanStart(i, previousCut);
        qint64 best = end;
        double quietest = std::numeric_limits<float>::max();
        while (start + m_window <= end) {
            const double level = levelOf(start, m_window);
            if (level < quietest) {
                quietest = level;
                best = start + m_halfWindow;
            }
            start += m_window;
        }
        return best;
    }

private:
    qint64 m_total;
    qint64 m_maxBlock;
    qint64 m_searchLength;
    qint64 m_window;
    qint64 m_halfWindow;
    int m_blockCount = 1;
    double m_step = 0;
};

// RMS level of `samples`.
double rmsLevel(std::span<const float> samples);

// Splits samples held in memory.
QList<SampleRange> splitAudioIntoBlocks(
    std::span<const float> samples, int rate, double maxBlockSeconds, double searchSeconds);

} // namespace velquin
