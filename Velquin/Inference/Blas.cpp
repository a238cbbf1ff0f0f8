#include "Inference/Blas.h"

#include <cstdlib>
#include <cstring>

// OpenBLAS built for every CPU picks its kernels by CPU model when it loads. The Debian 12 build
// (0.3.21) does not know the AMD processors with AVX-512 and gives them its AVX2 ("Haswell")
// kernels, which run float products at about half the speed of its AVX-512 ("SkylakeX") ones on
// the same cores. Its own way to choose (OPENBLAS_CORETYPE) is read as the library loads, before
// our code runs; these two functions of the same build run that choice again.
extern "C" {
void gotoblas_dynamic_init(void) __attribute__((weak));
void gotoblas_dynamic_quit(void) __attribute__((weak));
char* openblas_get_corename(void) __attribute__((weak));
}

namespace velquin::inference {

namespace {

bool hasAvx512()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}

void preferAvx512Kernels()
{
    // A choice the user made stands; a library without the functions is left as it is.
    if (std::getenv("OPENBLAS_CORETYPE") || !gotoblas_dynamic_init || !gotoblas_dynamic_quit
        || !openblas_get_corename || !hasAvx512())
        return;
    const char* name = openblas_get_corename();
    if (!name || (std::strcmp(name, "Haswell") != 0 && std::strcmp(name, "Zen") != 0))
        return;
    setenv("OPENBLAS_CORETYPE", "SkylakeX", 0);
    gotoblas_dynamic_quit();
    gotoblas_dynamic_init();
    unsetenv("OPENBLAS_CORETYPE");
}

} // namespace

void singleThreadedBlas()
{
    static const bool once = (openblas_set_num_threads(1), preferAvx512Kernels(), true);
    (void)once;
}

} // namespace velquin::inference
