#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include "Platform/Async.h"

#include <QCoroTask>
#include <QtTest>

namespace velquin::test {

// Points every folder the application writes to (XDG_DATA_HOME, XDG_CONFIG_HOME, VELQUIN_TMPDIR)
// into a fresh temporary folder for the lifetime of the object, and restores them afterwards.
class TestEnvironment
{
public:
    TestEnvironment();
    ~TestEnvironment();

    QString root() const { return m_dir.path(); }
    QString dataHome() const { return m_dir.path() + QStringLiteral("/data"); }
    QString configHome() const { return m_dir.path() + QStringLiteral("/config"); }
    QString tempDir() const { return m_dir.path() + QStringLiteral("/tmp"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_saved[3];
    bool m_had[3] {};
};

// Runs a coroutine to completion on this thread's event loop; see async::waitFor.
template<typename T>
T await(QCoro::Task<T>&& task)
{
    return async::waitFor(std::move(task));
}

} // namespace velquin::test
