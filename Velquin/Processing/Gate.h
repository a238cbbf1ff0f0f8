#pragma once

#include <QTimer>

#include <coroutine>
#include <memory>
#include <vector>

namespace velquin {

// A one-way signal that coroutines can await: once opened it stays open, and every waiter resumes
// from the event loop (never inside open(), so the opener's state is settled first). Shared by
// pointer so that a waiter keeps it alive. Main thread only.
class Gate
{
public:
    static std::shared_ptr<Gate> make() { return std::make_shared<Gate>(); }

    bool isOpen() const { return m_open; }
    void open()
    {
        if (m_open)
            return;
        m_open = true;
        std::vector<std::coroutine_handle<>> waiters;
        waiters.swap(m_waiters);
        for (auto handle : waiters)
            QTimer::singleShot(0, [handle] { handle.resume(); });
    }

    struct Awaiter
    {
        std::shared_ptr<Gate> gate;
        bool await_ready() const noexcept { return gate->m_open; }
        void await_suspend(std::coroutine_handle<> handle) { gate->m_waiters.push_back(handle); }
        void await_resume() const noexcept { }
    };
    // co_await Gate::wait(gate);
    static Awaiter wait(std::shared_ptr<Gate> gate) { return Awaiter { std::move(gate) }; }

private:
    bool m_open = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace velquin
