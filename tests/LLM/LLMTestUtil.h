#pragma once

#include "Platform/Error.h"

#include <QEventLoop>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <optional>

namespace velquin::test {

// Runs a coroutine to completion on this thread's event loop; its exception is rethrown here.
template <typename T> T run(QCoro::Task<T>&& task)
{
    QEventLoop loop;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> t, std::optional<T>& v, std::exception_ptr& e, bool& d,
                       QEventLoop& l) -> QCoro::Task<void> {
        try {
            v.emplace(co_await t);
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
        l.quit();
    };
    auto pending = wrapper(std::move(task), value, error, done, loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

inline void run(QCoro::Task<void>&& task)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    auto wrapper
        = [](QCoro::Task<void> t, std::exception_ptr& e, bool& d, QEventLoop& l) -> QCoro::Task<void> {
        try {
            co_await t;
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
        l.quit();
    };
    auto pending = wrapper(std::move(task), error, done, loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
}

// The user-facing text of the error the task ends with; "<no error>" when it succeeds.
template <typename T> QString errorOf(QCoro::Task<T>&& task)
{
    try {
        run(std::move(task));
    } catch (const Error& error) {
        return error.errorDescription();
    } catch (const std::exception& error) {
        return QStringLiteral("std::exception: ") + QString::fromUtf8(error.what());
    }
    return QStringLiteral("<no error>");
}

} // namespace velquin::test
