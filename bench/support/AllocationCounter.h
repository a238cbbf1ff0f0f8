#pragma once

// Counts every heap allocation of the benchmark program, Qt's containers included (they call malloc
// directly). Include in exactly one source file of a benchmark program.

#include <atomic>
#include <cstdlib>

namespace velquin::bench {
inline std::atomic<long long> g_allocations { 0 };
inline std::atomic<long long> g_allocatedBytes { 0 };
} // namespace velquin::bench

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size)
{
    velquin::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    velquin::bench::g_allocatedBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    velquin::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    velquin::bench::g_allocatedBytes.fetch_add(
        static_cast<long long>(count * size), std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    velquin::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
    velquin::bench::g_allocatedBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void free(void* p)
{
    __libc_free(p);
}
}
