#pragma once

#include "Platform/Error.h"
#include "TestEnvironment.h"

#include <QString>

#include <QCoroTask>

#include <exception>

namespace velquin::test {

// The user-facing text of the error the task ends with; "<no error>" when it succeeds.
template <typename T> QString errorOf(QCoro::Task<T>&& task)
{
    try {
        await(std::move(task));
    } catch (const Error& error) {
        return error.errorDescription();
    } catch (const std::exception& error) {
        return QStringLiteral("std::exception: ") + QString::fromUtf8(error.what());
    }
    return QStringLiteral("<no error>");
}

} // namespace velquin::test
