#include "Transcription/AudioBlockSplitter.h"

#include <QtTest>

#include <vector>

using namespace velquin;

namespace {

void checkCoverage(const QList<SampleRange>& blocks, qint64 total, qint64 maxBlock)
{
    QVERIFY(!blocks.isEmpty());
    QCOMPARE(blocks.first().start, 0);
    QCOMPARE(blocks.last().end, total);
    for (int i = 0; i < blocks.size(); ++i) {
        QVERIFY(blocks[i].length() <= maxBlock);
        if (i > 0)
            QCOMPARE(blocks[i].start, blocks[i - 1].end);
    }
}

} // namespace

class TestAudioBlockSplitter : public QObject
{
    Q_OBJECT

private slots:
    void evenLevelCutsHalfAWindowAfterTheScanStart_data()
    {
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<double>("maxSeconds");
        QTest::addColumn<double>("searchSeconds");
        QTest::addColumn<QList<qint64>>("cuts");
        // 130 s at 120 s blocks with a 5 s search: one cut at 960,000 + 800.
        QTest::newRow("130s") << qint64(2'080'000) << 120.0 << 5.0 << QList<qint64> { 960'800 };
        QTest::newRow("exactly the maximum") << qint64(1'920'000) << 120.0 << 5.0 << QList<qint64> {};
        // One sample more: two parts of 960,000 (+ the half sample dropped), cut moved back 5 s.
        QTest::newRow("one sample more") << qint64(1'920'001) << 120.0 << 5.0 << QList<qint64> { 880'800 };
        QTest::newRow("empty") << qint64(0) << 120.0 << 5.0 << QList<qint64> {};
    }

    void evenLevelCutsHalfAWindowAfterTheScanStart()
    {
        QFETCH(qint64, samples);
        QFETCH(double, maxSeconds);
        QFETCH(double, searchSeconds);
        QFETCH(QList<qint64>, cuts);
        const std::vector<float> audio(size_t(samples), 0.25f);
        const QList<SampleRange> blocks = splitAudioIntoBlocks(audio, 16000, maxSeconds, searchSeconds);
        QCOMPARE(blocks.size(), cuts.size() + 1);
        for (int i = 0; i < cuts.size(); ++i)
            QCOMPARE(blocks[i].end, cuts[i]);
        checkCoverage(blocks, samples, qint64(maxSeconds * 16000));
    }

    void threeHoursIn600SecondBlocks()
    {
        // 172,800,000 samples are not held here: the plan asks only for levels, answered evenly.
        const qint64 total = 172'800'000;
        const BlockSplitPlan plan(total, 16000, 600, 20);
        QCOMPARE(plan.blockCount(), 19);
        QList<SampleRange> blocks;
        qint64 previous = 0;
        for (int i = 1; i < plan.blockCount(); ++i) {
            const qint64 cut = plan.cut(i, previous, [&](qint64 first, qint64 count) {
                // Never asked beyond the ideal point of the cut.
                if (first + count > plan.target(i))
                    qFatal("level asked past the target");
                return 1.0;
            });
            QCOMPARE(cut, plan.target(i) - 320'000 + 800);
            blocks.append({ previous, cut });
            previous = cut;
        }
        blocks.append({ previous, total });
        checkCoverage(blocks, total, 9'600'000);
    }

    void cutsLandInTheQuietStretch()
    {
        // 250 s of noise in 120 s blocks, with a silent stretch of 9000 samples two seconds before each
        // ideal cut: the cut is the middle of the first whole 100 ms window inside the stretch, on the
        // grid that begins at the scan start.
        const qint64 total = 250 * 16000;
        std::vector<float> audio(static_cast<size_t>(total));
        quint32 seed = 1;
        for (float& s : audio) {
            seed = seed * 1664525u + 1013904223u;
            s = float(int(seed >> 16) - 32768) / 65536.0f;
        }
        const BlockSplitPlan plan(total, 16000, 120, 5);
        QCOMPARE(plan.blockCount(), 3);
        QList<qint64> quietStarts;
        for (int i = 1; i < plan.blockCount(); ++i) {
            const qint64 target = plan.target(i);
            const qint64 silentFrom = target - 2 * 16000 + 37; // not on the grid
            std::fill(audio.begin() + silentFrom, audio.begin() + silentFrom + 9000, 0.0f);
            quietStarts << silentFrom;
        }
        const QList<SampleRange> blocks = splitAudioIntoBlocks(audio, 16000, 120, 5);
        QCOMPARE(blocks.size(), 3);
        qint64 previous = 0;
        for (int i = 1; i < plan.blockCount(); ++i) {
            const qint64 scan = plan.scanStart(i, previous);
            const qint64 window = 1600;
            const qint64 firstInside = scan + ((quietStarts[i - 1] - scan + window - 1) / window) * window;
            QCOMPARE(blocks[i - 1].end, firstInside + 800);
            previous = blocks[i - 1].end;
        }
        checkCoverage(blocks, total, 120 * 16000);
    }

    void blocksCoverEveryLengthWithoutOverlap()
    {
        for (qint64 seconds : { 1, 121, 239, 240, 241, 600, 1000 }) {
            const qint64 total = seconds * 16000 + 7;
            std::vector<float> audio(static_cast<size_t>(total));
            for (size_t i = 0; i < audio.size(); ++i)
                audio[i] = float((i * 2654435761u) % 1000) / 1000.0f;
            checkCoverage(splitAudioIntoBlocks(audio, 16000, 120, 5), total, 120 * 16000);
        }
    }
};

QTEST_GUILESS_MAIN(TestAudioBlockSplitter)
#include "TestAudioBlockSplitter.moc"
