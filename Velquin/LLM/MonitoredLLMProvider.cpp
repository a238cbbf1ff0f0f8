#include "LLM/MonitoredLLMProvider.h"

#include "Platform/Error.h"
#include "Platform/Log.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace velquin {

namespace {

QString typeName(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return QString::fromLatin1(status == 0 && demangled ? demangled.get() : type.name());
}

// The text logged for the exception being handled.
QString failureReason()
{
    try {
        throw;
    } catch (const Error& error) {
        return error.errorDescription();
    } catch (const std::exception& error) {
        return QStringLiteral("unexpected error (%1)").arg(typeName(typeid(error)));
    } catch (...) {
        return QStringLiteral("unexpected error");
    }
}

} // namespace

QMetaObject::Connection MonitoredLLMProvider::subscribeAvailability(
    QObject* context, std::function<void(bool)> handler)
{
    return m_availabilityHelper->subscribe(context, std::move(handler));
}

QCoro::Task<bool> MonitoredLLMProvider::checkAvailability()
{
    return m_availabilityHelper->checkAvailability();
}

void MonitoredLLMProvider::startAvailabilityMonitoring(
    double checkIntervalSeconds, AvailabilityHelper::Check check, QString unavailableText)
{
    if (unavailableText.isEmpty())
        unavailableText = name() + QStringLiteral(" is not available:");
    auto lastFailure = std::make_shared<QString>();
    auto logged = [check = std::move(check), lastFailure, unavailableText]() -> QCoro::Task<bool> {
        // A coroutine lambda's captures do not survive its first suspension: copy first.
        const AvailabilityHelper::Check ask = check;
        const std::shared_ptr<QString> failure = lastFailure;
        const QString text = unavailableText;
        QString reason;
        try {
            QCoro::Task<bool> asking = ask();
            const bool answer = co_await std::move(asking);
            failure->clear();
            co_return answer;
        } catch (...) {
            reason = failureReason();
        }
        if (*failure != reason) {
            *failure = reason;
            qCWarning(logCategory("LLMProvider")) << qPrintable(text) << qPrintable(reason);
        }
        co_return false;
    };
    m_availabilityHelper = new AvailabilityHelper(checkIntervalSeconds, std::move(logged), this);
    m_availabilityHelper->startMonitoring();
}

} // namespace velquin
