#include "Audio/EchoCanceller.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velquin {

std::unique_ptr<EchoCanceller> EchoCanceller::create(double sampleRate)
{
    assert(std::isfinite(sampleRate) && sampleRate >= std::numeric_limits<std::int32_t>::min()
        && sampleRate <= std::numeric_limits<std::int32_t>::max());
    AecHandle* handle = aec_create(static_cast<std::int32_t>(sampleRate));
    if (!handle)
        return nullptr;
    return std::unique_ptr<EchoCanceller>(new EchoCanceller(handle));
}

EchoCanceller::~EchoCanceller()
{
    aec_destroy(m_handle);
}

} // namespace velquin
