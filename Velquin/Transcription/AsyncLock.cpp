#include "Transcription/AsyncLock.h"

#include <QCoreApplication>
#include <QTimer>

namespace velquin {

AsyncLock& AsyncLock::shared()
{
    static AsyncLock lock;
    return lock;
}

void AsyncLock::unlock()
{
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    QTimer::singleShot(0, QCoreApplication::instance(), [next] { next.resume(); });
}

} // namespace velquin
