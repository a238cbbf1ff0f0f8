#pragma once

// A local HTTP server on 127.0.0.1 with a free port, running on its own threads for the life of
// the object. Tests register handlers that answer like the outside service the peer stands in for
// (chat completions, the model hub, cloud transcription, the relay).

#include <httplib.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velquin::test {

class HttpTestPeer
{
public:
    HttpTestPeer()
    {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(4); };
        // One request per connection: a client that keeps its connection open would otherwise hold
        // stop() for the whole keep-alive time.
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttpTestPeer() { stop(); }

    // Derived peers call this first in their destructors: the handlers use their members.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        releaseSlowAnswers();
        m_server.stop();
        m_thread.join();
    }

    httplib::Server& server() { return m_server; }
    int port() const { return m_port; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

    // For slow answers: waits until released (or the peer goes away), at most `limit`.
    void holdAnswer(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        m_condition.wait_for(lock, limit, [this] { return m_released; });
    }
    void releaseSlowAnswers()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_condition.notify_all();
    }

    std::atomic<int> requestCount { 0 };

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_released = false;
};

} // namespace velquin::test
