#pragma once

#include <QObject>

#include <functional>

namespace velquin::warmup {

// Loads, on a worker, the libraries that the first window and the first network request would
// otherwise load on the main thread:
// - the TLS backend and OpenSSL (the first request, tens of milliseconds);
// - the OpenGL driver: the first Qt Quick window makes Qt ask the driver whether it may draw from
//   a thread of its own, which on X11 loads it and creates a throwaway context (over 100 ms with
//   Mesa's software driver).
// A library loads only while no other is loading, so the main thread loads none meanwhile: what
// needs them waits with afterwards(). A window made on the main thread calls wait() first, so
// the driver is never asked twice at once. start() runs once per process.
void start();
void wait();
// Runs `run` on the main thread in a later turn of the event loop, once the warm-up has ended
// (at once when it has, or was never started), unless `context` is gone by then.
void afterwards(QObject* context, std::function<void()> run);

} // namespace velquin::warmup
