#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtMessageHandler>

namespace velquin::test {

// Collects every log message (category + text) while alive, where a log line is the behaviour
// under test. Messages still reach the previous handler.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    QStringList messages() const;                 // "category: text"
    bool contains(const QString& fragment) const; // any message containing fragment

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QtMessageHandler m_previous = nullptr;
};

} // namespace velquin::test
