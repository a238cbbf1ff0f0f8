#pragma once

#include <QCoreApplication>

#include <benchmark/benchmark.h>

// A benchmark program's main() for code that needs a Qt application object (event loop, timers,
// network, sound-server callbacks delivered to the main thread).
#define VELQUIN_QT_BENCHMARK_MAIN()                                                                                    \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        QCoreApplication app(argc, argv);                                                                              \
        benchmark::Initialize(&argc, argv);                                                                            \
        benchmark::RunSpecifiedBenchmarks();                                                                           \
        benchmark::Shutdown();                                                                                         \
        return 0;                                                                                                      \
    }
