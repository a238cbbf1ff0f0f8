#pragma once

#include <cmath>
#include <cstdint>

namespace velquin {

// NaN or an infinity from a misbehaving source is no sound at all: it becomes silence, counted in
// `count`. Converting it to an integer sample would be undefined, and one such sample fed to the
// echo canceller would poison its filter for the rest of the recording.
inline float finiteOrSilence(float sample, std::uint64_t& count) noexcept
{
    if (std::isfinite(sample))
        return sample;
    ++count;
    return 0.0f;
}

} // namespace velquin
