#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

#include <QCoroTask>
#include <QtTest>

#include <exception>
#include <optional>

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

// Runs a coroutine to completion on the current thread's event loop and returns its value;
// an exception thrown by the coroutine is rethrown here (QCoro::waitFor would hang instead).
template<typename T>
T await(QCoro::Task<T>&& task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result.emplace(true);
            } else {
                result.emplace(co_await std::move(task));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    QCoro::Task<> running = runner();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace velquin::test
