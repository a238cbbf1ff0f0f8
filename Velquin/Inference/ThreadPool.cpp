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

void ThreadPool::drain(int worker)
{
    uint64_t work = m_work.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t tasks = uint32_t(work >> 32);
        const uint32_t next = uint32_t(work);
        if (next >= tasks)
            break;
        if (!m_work.compare_exchange_weak(work, work + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        if (!m_failed.load(std::memory_order_relaxed)) {
            try {
                m_fn(m_ctx, int(next), worker);
            } catch (...) {
                // The caller's frame, which the callable lives in, must stay until every task is
                // done: keep the exception for run() instead of letting it leave the worker.
                if (!m_failed.exchange(true, std::memory_order_relaxed))
                    m_failure = std::current_exception();
            }
        }
        if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
            m_pending.notify_one();
        work = m_work.load(std::memory_order_acquire);
    }
}

void ThreadPool::run(int tasks, void* ctx, Trampoline fn)
{
    m_ctx = ctx;
    m_fn = fn;
    m_failed.store(false, std::memory_order_relaxed);
    m_failure = nullptr;
    m_pending.store(tasks, std::memory_order_relaxed);
    m_work.store(uint64_t(uint32_t(tasks)) << 32, std::memory_order_release);
    m_generation.fetch_add(1, std::memory_order_release);
    m_generation.notify_all();
    drain(0);
    // The last tasks are usually a few microseconds from done: spin for them before sleeping, so
    // the many short steps of a prompt do not each wait for a wake-up.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (m_pending.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < until)
        VELQUIN_PAUSE();
    for (;;) {
        const int left = m_pending.load(std::memory_order_acquire);
        if (left == 0)
            break;
        m_pending.wait(left, std::memory_order_acquire);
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
            const auto until = std::chrono::steady_clock::now() + kSpin;
            while ((generation = m_generation.load(std::memory_order_acquire)) == seen
                && std::chrono::steady_clock::now() < until)
                VELQUIN_PAUSE();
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
