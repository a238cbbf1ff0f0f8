// Cost of the real-time half of a recording: one 20 ms tick of the mixer (ring reads, echo
// cancellation, mix, clip) and the whole capture-to-file path around it.
//   taskset -c 0 ./bench_AudioMixerTick

#include "Audio/AudioMixer.h"
#include "Audio/PCMRecordingWriter.h"

#include "../tests/Audio/AudioTestSupport.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <ctime>

using namespace velquin;
using namespace std::chrono_literals;

namespace {

class NullConsumer : public AudioStreamConsumer
{
public:
    void consume(const float* samples, int count) override { benchmark::DoNotOptimize(samples[count - 1]); }
};

double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of the whole process per 20 ms tick, and that as a share of one core in real time.
void reportShare(benchmark::State& state, double cpuSeconds)
{
    const double perTick = cpuSeconds / static_cast<double>(state.iterations());
    state.counters["cpu_us_per_tick"] = perTick * 1e6;
    state.counters["core_share_pct"] = perTick / 0.02 * 100;
}

struct Scene
{
    std::vector<float> far;
    std::vector<float> echo;
};

const Scene& scene()
{
    static const Scene s = [] {
        // Speech-like far end (tones under a syllable envelope) and its room echo; the content
        // matters little for the cost.
        Scene out;
        out.far = test::sine(180, 10.0, 0.3f);
        const std::vector<float> upper = test::sine(1300, 10.0, 0.1f);
        for (size_t i = 0; i < out.far.size(); ++i)
            out.far[i] = (out.far[i] + upper[i])
                * static_cast<float>(0.5 + 0.5 * std::sin(i * 2 * M_PI * 4 / 16000));
        out.echo = test::convolve(out.far, test::roomImpulseResponse(60));
        return out;
    }();
    return s;
}

void tickBenchmark(benchmark::State& state, bool withMic)
{
    std::chrono::nanoseconds now { 0 };
    auto system = std::make_shared<test::FakeSource>(QStringLiteral("system"));
    auto mic = std::make_shared<test::FakeSource>(QStringLiteral("mic"));
    std::vector<std::shared_ptr<AudioSource>> sources { system };
    if (withMic)
        sources.push_back(mic);
    AudioMixer mixer(
        sources, 320, [&] { return now; }, AudioMixer::Driver::Manual);
    auto consumer = std::make_shared<NullConsumer>();
    mixer.addConsumer(consumer);
    mixer.start();
    const Scene& s = scene();
    size_t position = 0;
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        system->ringBuffer().write(s.far.data() + position, 320);
        if (withMic)
            mic->ringBuffer().write(s.echo.data() + position, 320);
        mixer.runDueTicks();
        now += 20ms;
        position = (position + 320) % (s.far.size() - 320);
    }
    const double cpu = processCpuSeconds() - cpuStart;
    mixer.stop();
    reportShare(state, cpu);
}

void BM_MixerTickSystemOnly(benchmark::State& state)
{
    tickBenchmark(state, false);
}

void BM_MixerTickWithEchoCancellation(benchmark::State& state)
{
    tickBenchmark(state, true);
}

// Capture to file: per 20 ms, two device streams at 48 kHz stereo are averaged to mono and
// resampled to 16 kHz with soxr (what each capture source does), written into the rings, mixed
// with echo cancellation and handed to the partial-file writer, whose thread converts and writes
// them. Measured as CPU time of the whole process, all threads.
void BM_CaptureToFile(benchmark::State& state)
{
    QTemporaryDir dir;
    std::chrono::nanoseconds now { 0 };
    auto system = std::make_shared<test::FakeSource>(QStringLiteral("system"));
    auto mic = std::make_shared<test::FakeSource>(QStringLiteral("mic"));
    AudioMixer mixer(
        { system, mic }, 320, [&] { return now; }, AudioMixer::Driver::Manual);
    auto writer = std::make_shared<PCMRecordingWriter>(dir.path() + QStringLiteral("/bench_1.partial.caf"));
    mixer.addConsumer(writer);
    mixer.start();

    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t resamplers[2] = { soxr_create(48000, 16000, 1, nullptr, &io, &quality, nullptr),
        soxr_create(48000, 16000, 1, nullptr, &io, &quality, nullptr) };
    std::vector<float> device(960 * 2);
    std::vector<float> mono(960);
    std::vector<float> converted(400);
    const std::vector<float> tone = test::sine(440, 1.0, 0.3f, 48000);
    size_t position = 0;

    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        for (int s = 0; s < 2; ++s) {
            for (size_t i = 0; i < 960; ++i)
                device[2 * i] = device[2 * i + 1] = tone[(position + i) % tone.size()];
            for (size_t i = 0; i < 960; ++i)
                mono[i] = 0.5f * (device[2 * i] + device[2 * i + 1]);
            size_t produced = 0;
            soxr_process(
                resamplers[s], mono.data(), 960, nullptr, converted.data(), converted.size(), &produced);
            (s == 0 ? system : mic)->ringBuffer().write(converted.data(), static_cast<int>(produced));
        }
        mixer.runDueTicks();
        now += 20ms;
        position += 960;
    }
    mixer.stop();
    writer->close(); // the writer's thread finishes its share of the work
    reportShare(state, processCpuSeconds() - cpuStart);
    soxr_delete(resamplers[0]);
    soxr_delete(resamplers[1]);
}

} // namespace

BENCHMARK(BM_MixerTickSystemOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MixerTickWithEchoCancellation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureToFile)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

BENCHMARK_MAIN();
