#pragma once

#include "EchoBridge.h"

#include <memory>

namespace velquin {

// Owns one echo-canceller handle of the bridge for its lifetime. The mixer feeds it directly
// through the bridge functions with `handle()`.
class EchoCanceller
{
public:
    // Null when the library cannot create a canceller for this rate. `sampleRate` must be finite
    // and fit a 32-bit integer.
    static std::unique_ptr<EchoCanceller> create(double sampleRate);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    AecHandle* handle() const { return m_handle; }

private:
    explicit EchoCanceller(AecHandle* handle)
        : m_handle(handle)
    {
    }
    AecHandle* m_handle;
};

} // namespace velquin
