#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <stop_token>
#include <type_traits>

namespace velquin::async {

// How Velquin does asynchronous work:
//  - Anything the user sees runs on the main thread; its asynchronous operations are QCoro::Task<T>
//    coroutines awaited there.
//  - Work that may block (the store, files, codecs) runs on a worker thread and is awaited:
//        auto rows = co_await velquin::async::runInBackground([=] { return readRows(); });
//    The coroutine resumes on the thread that awaited. Exceptions thrown by the work reach the
//    awaiting coroutine.
//  - Cancellation is cooperative: long work takes a std::stop_token and checks stop_requested().

// The pool used for store and file work. Separate from QThreadPool::globalInstance() so that
// long jobs there never starve the store.
QThreadPool& backgroundPool();

template<typename Fn>
auto runInBackground(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>>
{
    using Result = std::invoke_result_t<Fn>;
    QFuture<Result> future = QtConcurrent::run(&backgroundPool(), std::move(fn));
    if constexpr (std::is_void_v<Result>) {
        co_await future;
        future.waitForFinished(); // rethrows an exception of the work
    } else {
        co_return co_await future; // QCoro rethrows an exception of the work
    }
}

} // namespace velquin::async
