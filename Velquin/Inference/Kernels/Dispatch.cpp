/*
 * Settles which kernel set the process uses from one environment variable and what the AVX getters
 * return, falling back from AVX-512 to AVX2 to the portable set.
 */
#include "Inference/Kernels/Kernels.h"

#include <cstdlib>
#include <cstring>

namespace velquin::inference {

const KernelSet& bestKernels()
{
    // Initialised on the first call; later changes to the variable do nothing.
    static const KernelSet& chosen = []() -> const KernelSet& {
        const char* forced = std::getenv("VELQUIN_KERNELS");
        if (forced && std::strcmp(forced, "portable") == 0)
            return portableKernels();
        const bool avx2Only = forced && std::strcmp(forced, "avx2") == 0;
        if (const KernelSet* avx512 = avx512Kernels(); avx512 && !avx2Only)
            return *avx512;
        if (const KernelSet* avx2 = avx2Kernels())
            return *avx2;
        return portableKernels();
    }();
    return chosen;
}

} // namespace velquin::inference
