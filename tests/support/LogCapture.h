#pragma once

#include <QString>
#include <QStringList>
#include <QtMessageHandler>

namespace velquin::test {

// Collects every log message (category + text) while alive, where a log line is the behaviour
// under test. Messages still reach the handler that was installed before. Captures may nest: each
// sees every message logged during its own life.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList messages() const; // "category: text"
    bool contains(const QString& fragment) const; // any message containing fragment

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QStringList m_messages; // guarded by the captures' common lock
};

} // namespace velquin::test
