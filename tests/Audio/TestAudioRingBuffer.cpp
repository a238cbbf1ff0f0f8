#include "Audio/AudioControlQueue.h"
#include "Audio/AudioRingBuffer.h"

#include "TestEnvironment.h"

#include <QtTest>

#include <atomic>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace velquin;

class TestAudioRingBuffer : public QObject
{
    Q_OBJECT

private slots:
    void writesAndReads_data();
    void writesAndReads();
    void keepsOrderAcrossTheWrap();
    void resetEmptiesAndClearsDrops();
    void concurrentWriterNeverDeliversTornOrReorderedSamples();

    void controlQueueRunsInOrder();
    void syncFromInsideTheQueueRunsInline();
    void asyncAfterRunsLater();
    void runResumesTheAwaitingCoroutine();
    void runDeliversTheClosuresError();
};

static std::vector<float> ramp(int count, int start = 0)
{
    std::vector<float> v(static_cast<size_t>(count));
    std::iota(v.begin(), v.end(), static_cast<float>(start));
    return v;
}

void TestAudioRingBuffer::writesAndReads_data()
{
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("readCount");
    QTest::addColumn<int>("expectedReal"); // samples delivered
    QTest::addColumn<int>("expectedFirst"); // value of the first delivered sample
    QTest::addColumn<qulonglong>("expectedDropped");

    QTest::newRow("underrun pads with zeros") << 100 << 320 << 100 << 0 << 0ull;
    QTest::newRow("exact") << 320 << 320 << 320 << 0 << 0ull;
    QTest::newRow("one write longer than the ring keeps the newest")
        << 40000 << 32768 << 32768 << 7232 << 7232ull;
    QTest::newRow("read less than available") << 1000 << 320 << 320 << 0 << 0ull;
}

void TestAudioRingBuffer::writesAndReads()
{
    QFETCH(int, written);
    QFETCH(int, readCount);
    QFETCH(int, expectedReal);
    QFETCH(int, expectedFirst);
    QFETCH(qulonglong, expectedDropped);

    AudioRingBuffer ring;
    const std::vector<float> input = ramp(written);
    ring.write(input.data(), written);
    QCOMPARE(ring.dropped(), expectedDropped); // counted before the reader looked
    QCOMPARE(ring.available(), std::min(written, ring.capacity()));

    std::vector<float> out(static_cast<size_t>(readCount), -1.0f);
    QCOMPARE(ring.read(out.data(), readCount), expectedReal);
    for (int i = 0; i < expectedReal; ++i)
        QCOMPARE(out[static_cast<size_t>(i)], static_cast<float>(expectedFirst + i));
    for (int i = expectedReal; i < readCount; ++i)
        QCOMPARE(out[static_cast<size_t>(i)], 0.0f);
    QCOMPARE(ring.dropped(), expectedDropped);
    QCOMPARE(ring.available(), std::max(0, std::min(written, ring.capacity()) - expectedReal));
}

void TestAudioRingBuffer::keepsOrderAcrossTheWrap()
{
    AudioRingBuffer ring(1024);
    std::vector<float> out(300);
    int next = 0;
    int expected = 0;
    for (int round = 0; round < 50; ++round) {
        const std::vector<float> block = ramp(300, next);
        next += 300;
        ring.write(block.data(), 300);
        QCOMPARE(ring.read(out.data(), 300), 300);
        for (float v : out)
            QCOMPARE(v, static_cast<float>(expected++));
    }
    // Overrun in small steps: the ring keeps the newest 1024.
    for (int i = 0; i < 10; ++i) {
        const std::vector<float> block = ramp(300, next);
        next += 300;
        ring.write(block.data(), 300);
    }
    QCOMPARE(ring.dropped(), quint64(3000 - 1024));
    std::vector<float> all(1024);
    QCOMPARE(ring.read(all.data(), 1024), 1024);
    QCOMPARE(all.front(), static_cast<float>(next - 1024));
    QCOMPARE(all.back(), static_cast<float>(next - 1));
}

void TestAudioRingBuffer::resetEmptiesAndClearsDrops()
{
    AudioRingBuffer ring(1024);
    const std::vector<float> input = ramp(5000);
    ring.write(input.data(), 5000);
    QVERIFY(ring.dropped() > 0);
    ring.reset();
    QCOMPARE(ring.available(), 0);
    QCOMPARE(ring.dropped(), quint64(0));
    std::vector<float> out(10, 1.0f);
    QCOMPARE(ring.read(out.data(), 10), 0);
}

void TestAudioRingBuffer::concurrentWriterNeverDeliversTornOrReorderedSamples()
{
    // A small ring and a reader that is sometimes far behind: every delivered sample must be one
    // that was written, in order, and delivered + dropped must account for every sample.
    AudioRingBuffer ring(256);
    constexpr int kTotal = 2'000'000; // exact in float
    std::atomic<bool> done { false };
    std::thread writer([&] {
        std::vector<float> block(97);
        for (int next = 0; next < kTotal;) {
            const int n = std::min(97, kTotal - next);
            for (int i = 0; i < n; ++i)
                block[static_cast<size_t>(i)] = static_cast<float>(next + i + 1);
            ring.write(block.data(), n);
            next += n;
        }
        done = true;
    });

    std::vector<float> out(160);
    std::uint64_t delivered = 0;
    float last = 0;
    bool ordered = true;
    for (;;) {
        const bool finished = done.load();
        const int n = ring.read(out.data(), 160);
        for (int i = 0; i < n; ++i) {
            ordered = ordered && out[static_cast<size_t>(i)] > last;
            last = out[static_cast<size_t>(i)];
        }
        delivered += static_cast<std::uint64_t>(n);
        if (finished && ring.available() == 0)
            break;
    }
    writer.join();
    QVERIFY(ordered);
    QCOMPARE(last, static_cast<float>(kTotal));
    QCOMPARE(delivered + ring.dropped(), std::uint64_t(kTotal));
}

void TestAudioRingBuffer::controlQueueRunsInOrder()
{
    AudioControlQueue queue(QStringLiteral("test.control"));
    std::vector<int> order;
    for (int i = 0; i < 100; ++i)
        queue.async([&order, i] { order.push_back(i); });
    queue.sync([] {});
    QCOMPARE(order.size(), size_t(100));
    QVERIFY(std::is_sorted(order.begin(), order.end()));
}

void TestAudioRingBuffer::syncFromInsideTheQueueRunsInline()
{
    AudioControlQueue queue(QStringLiteral("test.control"));
    bool innerRan = false;
    bool onQueue = false;
    queue.sync([&] {
        queue.sync([&] { innerRan = true; }); // would deadlock if it waited for itself
        onQueue = queue.isCurrent();
    });
    QVERIFY(innerRan);
    QVERIFY(onQueue);
    QVERIFY(!queue.isCurrent());
}

void TestAudioRingBuffer::asyncAfterRunsLater()
{
    AudioControlQueue queue(QStringLiteral("test.control"));
    std::atomic<int> step { 0 };
    queue.asyncAfter(std::chrono::milliseconds(30), [&] { step = step == 1 ? 2 : -1; });
    queue.async([&] { step = step == 0 ? 1 : -1; });
    QTRY_COMPARE_WITH_TIMEOUT(step.load(), 2, 5000);
}

void TestAudioRingBuffer::runResumesTheAwaitingCoroutine()
{
    AudioControlQueue queue(QStringLiteral("test.control"));
    bool ranOnQueue = false;
    QThread* resumedOn = nullptr;
    auto task = [&]() -> QCoro::Task<void> {
        auto running = queue.run([&] { ranOnQueue = queue.isCurrent(); });
        co_await std::move(running);
        resumedOn = QThread::currentThread();
    };
    test::await(task());
    QVERIFY(ranOnQueue);
    QCOMPARE(resumedOn, QThread::currentThread());
}

void TestAudioRingBuffer::runDeliversTheClosuresError()
{
    AudioControlQueue queue(QStringLiteral("test.control"));
    auto task = [&]() -> QCoro::Task<QString> {
        try {
            auto running = queue.run([] { throw std::runtime_error("device vanished"); });
            co_await std::move(running);
        } catch (const std::runtime_error& error) {
            co_return QString::fromUtf8(error.what());
        }
        co_return QString();
    };
    QCOMPARE(test::await(task()), QStringLiteral("device vanished"));
}

QTEST_GUILESS_MAIN(TestAudioRingBuffer)
#include "TestAudioRingBuffer.moc"
