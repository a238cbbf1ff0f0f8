#include "Inference/ThreadPool.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <chrono>
#include <utility>
#include <sched.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define VELQUIN_PAUSE() _mm_pause()
#else
#define VELQUIN_PAUSE() ((void)0)
#endif

namespace velquin::inference {

namespace {

QByteArray readSmall(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// How long a worker spins for the next product before it sleeps: products follow each other within
// microseconds while a token is computed, and a futex wake costs more than that.
constexpr auto kSpin = std::chrono::microseconds(200);

} // namespace

int ThreadPool::physicalCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return std::max(1u, std::thread::hardware_concurrency());
    QSet<QByteArray> cores;
    int cpus = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        ++cpus;
        const QString base = QStringLiteral("/sys/devices/system/cpu/cpu%1/topology/").arg(cpu);
        const QByteArray core = readSmall(base + QStringLiteral("core_id"));
        const QByteArray package = readSmall(base + QStringLiteral("physical_package_id"));
        if (core.isEmpty())
            return cpus > 0 ? CPU_COUNT(&set) : 1; // no topology: count logical CPUs
        cores.insert(package + '/' + core);
    }
    return std::max(1, int(cores.size()));
}

ThreadPool::ThreadPool(int threads)
    : m_size(threads > 0 ? threads : physicalCores())
    , m_ranges(new Range[size_t(m_size)])
{
    for (int w = 1; w < m_size; ++w)
        m_threads.emplace_back([this, w] { workerLoop(w); });
}

ThreadPool::~ThreadPool()
{
    m_stop.store(true);
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    for (auto& t : m_threads)
        t.join();
}

void ThreadPool::runTask(uint32_t task, int worker)
{
    // After a failure the remaining tasks are only counted.
    if (m_failed.load(std::memory_order_relaxed))
        return;
    try {
        m_fn(m_ctx, int(task), worker);
    } catch (...) {
        // The caller's frame, which the callable lives in, must stay until every task is done:
        // keep the exception for run() instead of letting it leave the worker.
        if (!m_failed.exchange(true, std::memory_order_relaxed))
            m_failure = std::current_exception();
    }
}

uint64_t ThreadPool::dealt(int tasks, int part, int parts)
{
    const uint64_t begin = uint64_t(tasks) * uint64_t(part) / uint64_t(parts);
    const uint64_t end = uint64_t(tasks) * uint64_t(part + 1) / uint64_t(parts);
    return end << 32 | begin;
}

int ThreadPool::claim(std::atomic<uint64_t>& range)
{
    uint64_t work = range.load(std::memory_order_relaxed);
    if (uint32_t(work) >= uint32_t(work >> 32))
        return -1;
    work = range.fetch_add(1, std::memory_order_acq_rel);
    return uint32_t(work) < uint32_t(work >> 32) ? int(uint32_t(work)) : -1;
}

void ThreadPool::drain(int worker)
{
    // The thread's own range first, then what is left of the others'. Finished tasks are counted
    // once at the end: the run cannot end (nor the next begin) before they are.
    int done = 0;
    for (int i = 0; i < m_size; ++i) {
        std::atomic<uint64_t>& range = m_ranges[size_t((worker + i) % m_size)].work;
        for (int task; (task = claim(range)) >= 0; ++done)
            runTask(uint32_t(task), worker);
    }
    if (done > 0 && m_pending.fetch_sub(done, std::memory_order_acq_rel) == done)
        m_pending.notify_one();
}

template <typename Done> bool ThreadPool::spinUntil(Done&& done)
{
    // The clock is read only now and then: each read costs more than a pause.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
        if (done())
            return true;
        VELQUIN_PAUSE();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until)
            return done();
    }
}

void ThreadPool::run(int tasks, void* ctx, Trampoline fn)
{
    m_ctx = ctx;
    m_fn = fn;
    m_failed.store(false, std::memory_order_relaxed);
    m_failure = nullptr;
    m_pending.store(tasks, std::memory_order_relaxed);
    for (int w = 0; w < m_size; ++w)
        m_ranges[size_t(w)].work.store(dealt(tasks, w, m_size), std::memory_order_release);
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    drain(0);
    // The others finish within microseconds while a token is computed; waking from a sleep would
    // cost more than that.
    if (!spinUntil([this] { return m_pending.load(std::memory_order_acquire) == 0; })) {
        for (;;) {
            const int left = m_pending.load(std::memory_order_acquire);
            if (left == 0)
                break;
            m_pending.wait(left, std::memory_order_acquire);
        }
    }
    if (m_failure)
        std::rethrow_exception(std::exchange(m_failure, nullptr));
}

void ThreadPool::workerLoop(int worker)
{
    unsigned seen = 0;
    for (;;) {
        unsigned generation = m_generation.load(std::memory_order_acquire);
        if (generation == seen) {
            spinUntil([&] { return (generation = m_generation.load(std::memory_order_acquire)) != seen; });
            while ((generation = m_generation.load(std::memory_order_acquire)) == seen)
                m_generation.wait(seen, std::memory_order_acquire);
        }
        seen = generation;
        if (m_stop.load())
            return;
        drain(worker);
    }
}

} // namespace velquin::inference
