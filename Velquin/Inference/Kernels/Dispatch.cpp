#include "Inference/Kernels/Kernels.h"

#include <cstdlib>
#include <cstring>

namespace velquin::inference {

const KernelSet& bestKernels()
{
    static const KernelSet& chosen = []() -> const KernelSet& {
        const char* forced = std::getenv("VELQUIN_KERNELS");
        if (forced && std::strcmp(forced, "portable") == 0)
            return portableKernels();
        if (const KernelSet* avx2 = avx2Kernels())
            return *avx2;
        return portableKernels();
    }();
    return chosen;
}

} // namespace velquin::inference
