#pragma once

#include <cblas.h>

namespace velquin::inference {

// Our thread pool runs products on every core; OpenBLAS's own threads would fight its workers, so
// each BLAS call runs on the thread that makes it. Also moves OpenBLAS to its AVX-512 kernels on
// CPUs with AVX-512 it does not know by name (see Blas.cpp). Call before the first BLAS call of a
// path.
void singleThreadedBlas();

} // namespace velquin::inference
