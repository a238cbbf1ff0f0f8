#pragma once

#include <cblas.h>

namespace velquin::inference {

// Our thread pool runs products on every core; OpenBLAS's own threads would fight its workers, so
// each BLAS call runs on the thread that makes it. Call before the first BLAS call of a path.
inline void singleThreadedBlas()
{
    static const bool once = (openblas_set_num_threads(1), true);
    (void)once;
}

} // namespace velquin::inference
