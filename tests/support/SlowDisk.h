#pragma once

// A slow disk for the tests of work that must not wait on it: while held, syncing a file to disk
// (fsync, fdatasync) waits until it is let go. It replaces the C library's functions for the
// whole test program: include it in exactly one source file of a test program.

#include <condition_variable>
#include <mutex>

#include <dlfcn.h>

namespace slowdisk {
inline std::mutex g_mutex;
inline std::condition_variable g_released;
inline bool g_held = false;
inline int g_waiting = 0;

inline void hold()
{
    std::lock_guard lock(g_mutex);
    g_held = true;
}
inline void release()
{
    std::lock_guard lock(g_mutex);
    g_held = false;
    g_released.notify_all();
}
inline int waiting()
{
    std::lock_guard lock(g_mutex);
    return g_waiting;
}
inline void wait()
{
    std::unique_lock lock(g_mutex);
    ++g_waiting;
    g_released.wait(lock, [] { return !g_held; });
    --g_waiting;
}
} // namespace slowdisk

extern "C" int fsync(int fd)
{
    slowdisk::wait();
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}
extern "C" int fdatasync(int fd)
{
    slowdisk::wait();
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}
