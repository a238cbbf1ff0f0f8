// Echo return loss enhancement of the canceller on a synthetic scene: espeak-ng speech played into
// a room (direct path after the given delay, decaying reflections) and picked up by the microphone
// with nothing else. ERLE = mic energy / cancelled energy over 8-10 s, in dB.
//   taskset -c 0 ./bench_AudioEchoErle

#include "Audio/EchoCanceller.h"

#include "../tests/Audio/AudioTestSupport.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace velquin;

namespace {

const std::vector<float>& farSpeech()
{
    static const std::vector<float> speech = [] {
        QTemporaryDir dir;
        return test::loopTo(test::speech(dir.path(), QStringLiteral("far"), QStringLiteral("en-us"),
                                QStringLiteral("Thanks everyone for joining. Today we review the budget, "
                                               "the hiring plan and the launch date for the new release.")),
            16000 * 10);
    }();
    return speech;
}

void BM_EchoErleAfter10s(benchmark::State& state)
{
    const double delayMs = static_cast<double>(state.range(0));
    const std::vector<float>& far = farSpeech();
    const std::vector<float> echo = test::convolve(far, test::roomImpulseResponse(delayMs));
    double erle = 0;
    for (auto _ : state) {
        std::vector<float> mic = echo;
        const auto canceller = EchoCanceller::create(16000);
        for (size_t i = 0; i + 160 <= mic.size(); i += 160) {
            aec_process_render(canceller->handle(), far.data() + i, 160);
            aec_process_capture(canceller->handle(), mic.data() + i, 160);
        }
        const size_t from = 16000 * 8;
        erle = 10
            * std::log10(test::energy(echo.data() + from, echo.size() - from)
                / std::max(1e-20, test::energy(mic.data() + from, mic.size() - from)));
    }
    state.counters["erle_dB"] = erle;
}

} // namespace

BENCHMARK(BM_EchoErleAfter10s)
    ->ArgName("delay_ms")
    ->Arg(10)
    ->Arg(60)
    ->Arg(200)
    ->Arg(400)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
