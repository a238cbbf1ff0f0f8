#pragma once

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace velquin {

// A first-in-first-out lock for coroutines on the main thread. Waiters are suspended, never
// blocked, and get the lock strictly in the order they asked for it. Not re-entrant: a body must
// not take the same lock again. A waiter whose work was cancelled still gets its turn; the body
// checks for cancellation itself.
//
//     auto task = AsyncLock::shared().withLock([&]() -> QCoro::Task<int> { ... });
//     int value = co_await std::move(task);
class AsyncLock
{
public:
    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // The one lock around everything that loads, uses, unloads or deletes transcription models.
    static AsyncLock& shared();

    bool isLocked() const { return m_locked; }
    int waiterCount() const { return int(m_waiters.size()); }

    // Runs `body` (a callable returning a QCoro::Task) while holding the lock, and hands back its
    // result or rethrows its error. The lock is released either way.
    template <typename Body> auto withLock(Body body) -> std::invoke_result_t<Body>
    {
        using Result = typename std::invoke_result_t<Body>::value_type;
        co_await Acquire { *this };
        std::exception_ptr error;
        if constexpr (std::is_void_v<Result>) {
            try {
                auto task = body();
                co_await std::move(task);
            } catch (...) {
                error = std::current_exception();
            }
            unlock();
            if (error)
                std::rethrow_exception(error);
        } else {
            std::optional<Result> result;
            try {
                auto task = body();
                result.emplace(co_await std::move(task));
            } catch (...) {
                error = std::current_exception();
            }
            unlock();
            if (error)
                std::rethrow_exception(error);
            co_return std::move(*result);
        }
    }

private:
    struct Acquire
    {
        AsyncLock& lock;
        bool await_ready() noexcept
        {
            if (lock.m_locked)
                return false;
            lock.m_locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { lock.m_waiters.push_back(waiter); }
        void await_resume() noexcept { }
    };

    // Hands the lock to the first waiter (it stays locked) or frees it. The waiter resumes from the
    // event loop, not inside the releasing coroutine.
    void unlock();

    bool m_locked = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace velquin
