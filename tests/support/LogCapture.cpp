#include "LogCapture.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>

namespace velquin::test {

namespace {
QMutex g_mutex;
QList<LogCapture*> g_active;
// The handler from before the outermost capture; ours is installed once, so it never calls itself.
QtMessageHandler g_previous = nullptr;
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_mutex);
    if (g_active.isEmpty())
        g_previous = qInstallMessageHandler(&LogCapture::handler);
    g_active.append(this);
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&g_mutex);
    g_active.removeOne(this);
    if (g_active.isEmpty())
        qInstallMessageHandler(g_previous);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&g_mutex);
        const QString line = QString::fromUtf8(context.category ? context.category : "default")
            + QStringLiteral(": ") + message;
        for (LogCapture* capture : std::as_const(g_active))
            capture->m_messages << line;
        previous = g_previous;
    }
    if (previous)
        previous(type, context, message);
}

QStringList LogCapture::messages() const
{
    QMutexLocker lock(&g_mutex);
    return m_messages;
}

bool LogCapture::contains(const QString& fragment) const
{
    const QStringList all = messages();
    for (const QString& m : all) {
        if (m.contains(fragment))
            return true;
    }
    return false;
}

} // namespace velquin::test
