#include "Transcription/AudioBlockSplitter.h"

#include <limits>

namespace velquin {

BlockSplitPlan::BlockSplitPlan(qint64 totalSamples, int rate, double maxBlockSeconds, double searchSeconds)
    : m_total(std::max<qint64>(totalSamples, 0))
    , m_maxBlock(qint64(maxBlockSeconds * double(rate)))
    , m_searchLength(qint64(searchSeconds * double(rate)))
    , m_window(rate / 10)
    , m_halfWindow(rate / 20)
{
    if (m_total <= m_maxBlock || m_maxBlock <= m_searchLength)
        return;
    // Every cut may move back by up to the search length, so this many equal parts keep each block
    // within the maximum.
    m_blockCount = int(std::ceil(double(m_total) / double(m_maxBlock - m_searchLength)));
    m_step = double(m_total) / double(m_blockCount);
}

double rmsLevel(std::span<const float> samples)
{
    if (samples.empty())
        return 0;
    double sum = 0;
    for (float s : samples)
        sum += double(s) * double(s);
    return std::sqrt(sum / double(samples.size()));
}

QList<SampleRange> splitAudioIntoBlocks(
    std::span<const float> samples, int rate, double maxBlockSeconds, double searchSeconds)
{
    const BlockSplitPlan plan(qint64(samples.size()), rate, maxBlockSeconds, searchSeconds);
    QList<SampleRange> blocks;
    blocks.reserve(plan.blockCount());
    qint64 previous = 0;
    for (int i = 1; i < plan.blockCount(); ++i) {
        const qint64 cut = plan.cut(i, previous, [&](qint64 first, qint64 count) {
            return rmsLevel(samples.subspan(size_t(first), size_t(count)));
        });
        blocks.append({ previous, cut });
        previous = cut;
    }
    blocks.append({ previous, plan.totalSamples() });
    return blocks;
}

} // namespace velquin
