#include "LogCapture.h"

#include <QMutexLocker>

namespace velquin::test {

namespace {
QMutex g_mutex;
QStringList g_messages;
LogCapture* g_active = nullptr;
QtMessageHandler g_previous = nullptr;
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_mutex);
    g_messages.clear();
    g_active = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
    g_previous = m_previous;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    QMutexLocker lock(&g_mutex);
    g_active = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&g_mutex);
        if (g_active)
            g_messages << QString::fromUtf8(context.category ? context.category : "default") + QStringLiteral(": ")
                    + message;
    }
    if (g_previous)
        g_previous(type, context, message);
}

QStringList LogCapture::messages() const
{
    QMutexLocker lock(&g_mutex);
    return g_messages;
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
