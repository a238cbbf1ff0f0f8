#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace velquin::bench {

// The longest time the main thread went without running its event loop: a timer beats every
// 2 ms there, and the longest time between two beats since reset() is the longest freeze a user
// could have seen (a click or a frame waiting). Create and read it on the main thread.
class MainThreadGapMeter : public QObject
{
public:
    explicit MainThreadGapMeter(int beatMilliseconds = 2)
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(beatMilliseconds);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { beat(); });
        m_timer.start();
        reset();
    }

    // Starts a new measurement: only gaps from now on count.
    void reset()
    {
        m_last = m_clock.nsecsElapsed();
        m_longest = 0;
    }

    // The longest gap since reset(), in milliseconds, the one still running included.
    double longestMilliseconds() const
    {
        return double(std::max(m_longest, m_clock.nsecsElapsed() - m_last)) / 1e6;
    }

private:
    void beat()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }

    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

} // namespace velquin::bench
