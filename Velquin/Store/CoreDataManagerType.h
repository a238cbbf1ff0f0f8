#pragma once

#include "Platform/Async.h"
#include "Store/StoreContext.h"

#include <QCoroTask>

#include <memory>
#include <type_traits>
#include <utility>

namespace velquin {

// The store stack as the repositories see it: the main thread's long-lived "view" connection, and
// fresh connections for work on a background thread.
class CoreDataManagerType
{
public:
    virtual ~CoreDataManagerType() = default;

    // The main thread's connection. Only code on the thread that built the manager may use it;
    // elsewhere it throws StoreError.
    virtual StoreContext& viewContext() = 0;

    // Opens a new connection for the calling (background) thread; closing happens when it is
    // destroyed, on the same thread.
    virtual std::unique_ptr<StoreContext> newBackgroundContext() = 0;

    // Runs fn(StoreContext&) on a worker thread with a connection of its own and resumes the
    // awaiting coroutine with fn's result (or its exception). The context lives only for fn; fn must
    // hand out values, never queries.
    template <typename Fn>
    auto performBackgroundTask(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn&, StoreContext&>>
    {
        return async::runInBackground([this, fn = std::move(fn)]() mutable {
            std::unique_ptr<StoreContext> context = newBackgroundContext();
            return fn(*context);
        });
    }
};

} // namespace velquin
