#include "App/WarmUp.h"

#include "Platform/Log.h"

#include <QFuture>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <optional>

namespace velquin::warmup {

namespace {

struct State
{
    std::optional<QFuture<void>> work;
    bool finished = false;
    QList<QPair<QPointer<QObject>, std::function<void()>>> waiting;
};

State& state()
{
    static State instance;
    return instance;
}

// How long what waits for the warm-up waits at most: a driver that hangs must not keep the
// program from recording.
constexpr int kLongestWaitMs = 3000;

void releaseWaiting()
{
    State& s = state();
    const auto waiting = std::exchange(s.waiting, {});
    for (const auto& [context, run] : waiting)
        if (context)
            QTimer::singleShot(0, context.data(), run);
}

void finish()
{
    state().finished = true;
    releaseWaiting();
}

} // namespace

void start()
{
    State& s = state();
    if (s.work)
        return;
    // Only X11 probes the driver with a context of its own; elsewhere the question costs nothing.
    const bool probeDriver = QGuiApplication::platformName() == QLatin1String("xcb");
    s.work = QtConcurrent::run([probeDriver] {
        QSslSocket::supportsSsl();
        if (probeDriver)
            QOpenGLContext::supportsThreadedOpenGL();
    });
    s.work->then(qApp, [] { finish(); });
    QTimer::singleShot(kLongestWaitMs, qApp, [] {
        if (state().finished)
            return;
        qCWarning(logCategory("AppDelegate")) << "Libraries still loading after" << kLongestWaitMs
                                              << "ms; starting without them";
        releaseWaiting();
    });
}

void wait()
{
    if (std::optional<QFuture<void>>& work = state().work)
        work->waitForFinished();
}

void afterwards(QObject* context, std::function<void()> run)
{
    State& s = state();
    if (!s.work || s.finished)
        QTimer::singleShot(0, context, std::move(run));
    else
        s.waiting.append({ QPointer<QObject>(context), std::move(run) });
}

} // namespace velquin::warmup
