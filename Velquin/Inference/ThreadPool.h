#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace velquin::inference {

// One fork-join pool for all kernels. `parallelFor(n, f)` runs f(task, worker) for every task in
// [0, n) on the pool's workers and the calling thread, and returns when all are done. The callable
// is passed by reference, so a call allocates nothing. Calls come from one thread at a time.
// A task that throws (on any thread) makes the call skip the tasks not yet started, wait for those
// running, and then throw that first exception to the caller.
class ThreadPool
{
public:
    // `threads` includes the caller; 0 means one per physical core this process may run on.
    explicit ThreadPool(int threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return m_size; }

    template <typename F> void parallelFor(int tasks, F&& f)
    {
        if (tasks <= 0)
            return;
        if (tasks == 1 || m_size == 1) {
            for (int t = 0; t < tasks; ++t)
                f(t, 0);
            return;
        }
        run(tasks, &f, [](void* ctx, int task, int worker) { (*static_cast<F*>(ctx))(task, worker); });
    }

    // Physical cores among the CPUs this process may run on (hyper-threads count once).
    static int physicalCores();

    // A range of tasks in one word, as the pool deals a run's tasks out (see Range): part `part`
    // of `tasks` dealt in `parts` contiguous ranges, and the range's next task taken, -1 when none
    // is left. For work that deals out tasks of its own within one call.
    static uint64_t dealt(int tasks, int part, int parts);
    static int claim(std::atomic<uint64_t>& range);

private:
    using Trampoline = void (*)(void*, int, int);
    void run(int tasks, void* ctx, Trampoline fn);
    void workerLoop(int worker);
    void drain(int worker);
    void runTask(uint32_t task, int worker);
    // Spins until done() holds or a short while has passed; returns done().
    template <typename Done> bool spinUntil(Done&& done);

    // Each run's tasks are dealt out in contiguous ranges, one per thread, which the thread takes
    // in order (a decoded token's rows stream from memory as one run) and others steal from once
    // their own is done. A range is one word: its end (high half) and next unclaimed task (low
    // half), claimed by fetch-and-add, so claims cost one atomic each and rarely contend. A thread
    // that wakes late can only claim a task of the run in progress, which cannot end before that
    // task does, so the callable it reads is still that run's.
    struct alignas(64) Range
    {
        std::atomic<uint64_t> work { 0 };
    };

    int m_size = 1;
    std::vector<std::thread> m_threads;
    std::unique_ptr<Range[]> m_ranges;
    alignas(64) std::atomic<unsigned> m_generation { 0 };
    alignas(64) std::atomic<int> m_pending { 0 };
    std::atomic<bool> m_stop { false };
    // Set by the first task of the current run that throws; its exception is read by run() once
    // every task has finished.
    std::atomic<bool> m_failed { false };
    std::exception_ptr m_failure;
    void* m_ctx = nullptr;
    Trampoline m_fn = nullptr;
};

} // namespace velquin::inference
