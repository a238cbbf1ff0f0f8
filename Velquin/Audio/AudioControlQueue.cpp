#include "Audio/AudioControlQueue.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include <exception>

namespace velquin {

namespace {
thread_local const AudioControlQueue* t_currentQueue = nullptr;
}

AudioControlQueue::AudioControlQueue(QString label)
    : m_label(std::move(label))
{
    m_thread = std::thread([this] { loop(); });
}

AudioControlQueue::~AudioControlQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool AudioControlQueue::isCurrent() const
{
    return t_currentQueue == this;
}

void AudioControlQueue::loop()
{
    t_currentQueue = this;
    std::unique_lock lock(m_mutex);
    for (;;) {
        const auto now = Clock::now();
        while (!m_delayed.empty() && m_delayed.begin()->first <= now) {
            m_ready.push_back(std::move(m_delayed.begin()->second));
            m_delayed.erase(m_delayed.begin());
        }
        if (!m_ready.empty()) {
            std::function<void()> work = std::move(m_ready.front());
            m_ready.pop_front();
            lock.unlock();
            work();
            lock.lock();
            continue;
        }
        if (m_stopping)
            return;
        if (m_delayed.empty())
            m_wake.wait(lock);
        else
            m_wake.wait_until(lock, m_delayed.begin()->first);
    }
}

void AudioControlQueue::sync(const std::function<void()>& work)
{
    if (isCurrent()) {
        work();
        return;
    }
    std::exception_ptr failure;
    bool done = false;
    std::mutex doneMutex;
    std::condition_variable doneWake;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(doneMutex);
        done = true;
        doneWake.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
    if (failure)
        std::rethrow_exception(failure);
}

void AudioControlQueue::async(std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        m_ready.push_back(std::move(work));
    }
    m_wake.notify_one();
}

void AudioControlQueue::asyncAfter(std::chrono::milliseconds delay, std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        m_delayed.emplace(Clock::now() + delay, std::move(work));
    }
    m_wake.notify_one();
}

QCoro::Task<void> AudioControlQueue::run(std::function<void()> work)
{
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    async([promise, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    co_await future;
    future.waitForFinished(); // rethrows the closure's exception
}

} // namespace velquin
