#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QEventLoop>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <stop_token>
#include <type_traits>

namespace velquin::async {

// How Velquin does asynchronous work:
//  - Anything the user sees runs on the main thread; its asynchronous operations are QCoro::Task<T>
//    coroutines awaited there.
//  - Work that may block (the store, files, codecs) runs on a worker thread and is awaited:
//        auto task = velquin::async::runInBackground([=] { return readRows(); });
//        auto rows = co_await std::move(task);
//    The coroutine resumes on the thread that awaited. Exceptions thrown by the work reach the
//    awaiting coroutine.
//  - A task is built in a statement of its own and then awaited by name: GCC 12 may destroy the
//    temporaries of a co_await expression (a lambda, a QString built inline) twice.
//  - A coroutine returns a copy of a member, never the member itself: QCoro moves from a
//    co_returned lvalue, which would empty the member.
//  - Cancellation is cooperative: long work takes a std::stop_token and checks stop_requested().

// The pool used for store and file work. Separate from QThreadPool::globalInstance() so that
// long jobs there never starve the store.
QThreadPool& backgroundPool();

template<typename Fn>
auto runInBackground(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>>
{
    using Result = std::invoke_result_t<Fn>;
    // QtConcurrent would wrap a foreign exception in QUnhandledException; carry it across as it is
    // so callers catch the error type the work threw.
    if constexpr (std::is_void_v<Result>) {
        auto future = QtConcurrent::run(&backgroundPool(), [fn = std::move(fn)]() mutable -> std::exception_ptr {
            try {
                fn();
                return {};
            } catch (...) {
                return std::current_exception();
            }
        });
        if (std::exception_ptr error = co_await future)
            std::rethrow_exception(error);
    } else {
        struct Outcome {
            std::optional<Result> value;
            std::exception_ptr error;
        };
        auto future = QtConcurrent::run(&backgroundPool(), [fn = std::move(fn)]() mutable -> Outcome {
            try {
                return Outcome { std::optional<Result>(fn()), {} };
            } catch (...) {
                return Outcome { std::nullopt, std::current_exception() };
            }
        });
        Outcome outcome = co_await future;
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        co_return std::move(*outcome.value);
    }
}

// Blocks until `task` has finished, running this thread's event loop meanwhile, and returns its
// value; an exception thrown by the task is rethrown here (QCoro::waitFor would hang instead).
// For program entry points and tests, never for code that runs inside the event loop.
template<typename T>
T waitFor(QCoro::Task<T>&& task)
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

} // namespace velquin::async
