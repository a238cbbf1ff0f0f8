#pragma once

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace velquin {

// A serial queue with its own thread: a capture source runs its start, stop, rebuild and timer
// work here, one closure at a time in order of submission.
class AudioControlQueue
{
public:
    explicit AudioControlQueue(QString label);
    ~AudioControlQueue(); // runs what is already due, drops delayed work, joins the thread
    AudioControlQueue(const AudioControlQueue&) = delete;
    AudioControlQueue& operator=(const AudioControlQueue&) = delete;

    QString label() const { return m_label; }

    // True when called from a closure that this queue runs.
    bool isCurrent() const;

    // Runs `work` on the queue and waits; runs it inline when already on this queue, so a closure
    // of this queue can call it without waiting on itself. Exceptions reach the caller.
    void sync(const std::function<void()>& work);

    void async(std::function<void()> work);
    void asyncAfter(std::chrono::milliseconds delay, std::function<void()> work);

    // Runs `work` on the queue and resumes the awaiting coroutine (on its own thread) when it has
    // run; an exception thrown by `work` is rethrown to the awaiting coroutine. Blocks no thread.
    QCoro::Task<void> run(std::function<void()> work);

private:
    using Clock = std::chrono::steady_clock;
    void loop();

    const QString m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_ready;
    std::multimap<Clock::time_point, std::function<void()>> m_delayed;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace velquin
