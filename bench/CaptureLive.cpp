// Live capture against a running sound server (scripts/services.sh starts a headless one with the
// outputs "ci_out" and "ci_out2" and the microphone "ci_mic" fed through "ci_mic_feed"):
//   source scripts/services.sh; start_test_services
//   taskset -c 0,1 build-bench/bench/bench_CaptureLive                         # all
//   VELQUIN_SOAK_SECONDS=600 build-bench/bench/bench_CaptureLive --benchmark_filter=Soak
//   stop_test_services
//
// Soak: both sources recorded for VELQUIN_SOAK_SECONDS (default 600) while something plays into
//   each, with the mixer's consumer stalled for 1 s every minute: samples dropped, holes, samples
//   written against the wall clock, and the CPU share of this whole process (all its threads).
// SinkSwitch: time from a default-output change to the first audio from the new output.
// StopOneHour: time from stop to the final file for an hour of recording.

#include "Audio/AudioMixer.h"
#include "Audio/MicrophoneAudioSource.h"
#include "Audio/OpusEncoder.h"
#include "Audio/PCMRecordingWriter.h"
#include "Audio/PipelineRecordingCoordinator.h"
#include "Audio/SystemAudioSource.h"
#include "Platform/Async.h"

#include "../tests/Audio/FakeLiveAudioSource.h"
#include "support/QtBenchmarkMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <ctime>
#include <thread>

using namespace velquin;
using namespace std::chrono_literals;

namespace {

double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool serverAvailable()
{
    QProcess pactl;
    pactl.start("pactl", { "info" });
    return pactl.waitForFinished(5000) && pactl.exitCode() == 0;
}

QString makeTone(
    const QString& folder, const QString& name, double seconds, int frequency, int rate, int channels)
{
    const QString path = folder + "/" + name;
    QProcess sox;
    sox.start("sox",
        { "-n", "-r", QString::number(rate), "-c", QString::number(channels), "-b", "16", path, "synth",
            QString::number(seconds), "sine", QString::number(frequency), "vol", "0.3" });
    sox.waitForFinished(120000);
    return path;
}

std::unique_ptr<QProcess> play(const QString& file, const QString& device = {})
{
    auto process = std::make_unique<QProcess>();
    QStringList arguments;
    if (!device.isEmpty())
        arguments << "--device=" + device;
    process->start("paplay", arguments << file);
    process->waitForStarted();
    return process;
}

void pactl(const QStringList& arguments)
{
    QProcess process;
    process.start("pactl", arguments);
    process.waitForFinished(5000);
}

// Stalls the mixer's tick thread for a second whenever asked.
class StallingConsumer : public AudioStreamConsumer
{
public:
    std::atomic<bool> stallNext { false };
    void consume(const float*, int) override
    {
        if (stallNext.exchange(false))
            std::this_thread::sleep_for(1s);
    }
};

void BM_Soak(benchmark::State& state)
{
    if (!serverAvailable()) {
        state.SkipWithError("no sound server (source scripts/services.sh; start_test_services)");
        return;
    }
    const double seconds = qEnvironmentVariableIntValue("VELQUIN_SOAK_SECONDS") > 0
        ? qEnvironmentVariableIntValue("VELQUIN_SOAK_SECONDS")
        : 600;
    QTemporaryDir dir;
    const QString systemTone = makeTone(dir.path(), "system.wav", seconds + 10, 440, 16000, 1);
    const QString micTone = makeTone(dir.path(), "mic.wav", seconds + 10, 1000, 16000, 1);
    for (auto _ : state) {
        auto system = std::make_shared<SystemAudioSource>();
        auto mic = std::make_shared<MicrophoneAudioSource>();
        async::waitFor(system->start());
        async::waitFor(mic->start());
        AudioMixer mixer({ system, mic }, PipelineRecordingCoordinator::kTickFrames);
        auto writer = std::make_shared<PCMRecordingWriter>(dir.path() + "/soak.partial.caf");
        auto staller = std::make_shared<StallingConsumer>();
        mixer.addConsumer(writer);
        mixer.addConsumer(staller);
        auto systemPlayer = play(systemTone);
        auto micPlayer = play(micTone, "ci_mic_feed");

        const double cpu0 = processCpuSeconds();
        const double wall0 = wallSeconds();
        mixer.start();
        int stalls = 0;
        while (wallSeconds() - wall0 < seconds) {
            QThread::msleep(100);
            const int minute = static_cast<int>((wallSeconds() - wall0) / 60);
            if (minute > stalls - 1 && wallSeconds() - wall0 >= 30 + 60.0 * stalls) {
                staller->stallNext = true; // 30 s into every minute
                ++stalls;
            }
        }
        const std::uint64_t dropped = system->ringBuffer().dropped() + mic->ringBuffer().dropped();
        mixer.stop();
        const double wall = wallSeconds() - wall0;
        const double cpu = processCpuSeconds() - cpu0;
        const LiveAudioSource::Counters sc = system->counters();
        const LiveAudioSource::Counters mc = mic->counters();
        async::waitFor(mic->stop());
        async::waitFor(system->stop());
        writer->close();

        state.counters["seconds"] = wall;
        state.counters["stalls_1s"] = stalls;
        state.counters["dropped_samples"] = static_cast<double>(dropped);
        state.counters["hole_frames"] = static_cast<double>(sc.holeFrames + mc.holeFrames);
        state.counters["rebuilds"] = static_cast<double>(sc.rebuilds + mc.rebuilds);
        state.counters["written_vs_clock_pct"]
            = 100.0 * static_cast<double>(writer->framesWritten()) / (wall * 16000);
        state.counters["system_in_vs_clock_pct"]
            = 100.0 * static_cast<double>(sc.framesWritten) / (wall * 16000);
        state.counters["mic_in_vs_clock_pct"]
            = 100.0 * static_cast<double>(mc.framesWritten) / (wall * 16000);
        state.counters["cpu_share_pct_of_one_core"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SinkSwitch(benchmark::State& state)
{
    if (!serverAvailable()) {
        state.SkipWithError("no sound server (source scripts/services.sh; start_test_services)");
        return;
    }
    QTemporaryDir dir;
    const QString tone = makeTone(dir.path(), "tone.wav", 120, 440, 48000, 2);
    auto onFirst = play(tone, "ci_out");
    auto onSecond = play(tone, "ci_out2");
    pactl({ "set-default-sink", "ci_out" });
    auto system = std::make_shared<SystemAudioSource>();
    async::waitFor(system->start());
    QThread::msleep(3000); // both null sinks are playing by now
    const char* sinks[2] = { "ci_out2", "ci_out" };
    double attachTotal = 0;
    double audioTotal = 0;
    int switches = 0;
    for (auto _ : state) {
        const QString target = sinks[switches % 2];
        const std::uint64_t before = system->counters().framesWritten;
        const double t0 = wallSeconds();
        pactl({ "set-default-sink", target });
        while (system->currentOutputDevice() != target && wallSeconds() - t0 < 5)
            QThread::usleep(200);
        const double attached = wallSeconds() - t0;
        const std::uint64_t atAttach = system->counters().framesWritten;
        while (system->counters().framesWritten == atAttach && wallSeconds() - t0 < 5)
            QThread::usleep(200);
        const double firstAudio = wallSeconds() - t0;
        benchmark::DoNotOptimize(before);
        attachTotal += attached;
        audioTotal += firstAudio;
        ++switches;
        state.SetIterationTime(firstAudio);
        QThread::msleep(500);
    }
    state.counters["switch_to_attached_ms"] = 1000 * attachTotal / switches;
    state.counters["switch_to_first_audio_ms"] = 1000 * audioTotal / switches;
    state.counters["rebuild_delay_ms"] = static_cast<double>(LiveAudioSource::kRebuildDelay.count());
    async::waitFor(system->stop());
    pactl({ "set-default-sink", "ci_out" });
}
BENCHMARK(BM_SinkSwitch)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StopOneHour(benchmark::State& state)
{
    QTemporaryDir dir;
    // An hour of recording as the writer leaves it.
    const QString hour = dir.path() + "/hour.partial.caf";
    {
        PCMRecordingWriter writer(hour);
        std::vector<float> block(16000);
        for (int second = 0; second < 3600; ++second) {
            for (int i = 0; i < 16000; ++i)
                block[i]
                    = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * (second * 16000 + i) / 16000.0));
            writer.consume(block.data(), 16000);
        }
        writer.close();
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto system = std::make_shared<test::FakeLiveAudioSource>("system");
        auto mic = std::make_shared<test::FakeLiveAudioSource>("mic");
        PipelineRecordingCoordinator* pipeline = nullptr;
        // The pipeline's stop runs as usual; its transcoding step takes the prepared hour, as if the
        // mixer had written it.
        auto owned = std::make_unique<PipelineRecordingCoordinator>(dir.path() + "/rec.caf",
            dir.path() + "/rec.partial.caf", system, mic, [&](const QString&, const QString& out, int rate) {
                OpusEncoder::encodeFile(hour, out, rate);
                return pipeline->framesWritten();
            });
        pipeline = owned.get();
        async::waitFor(pipeline->start());
        state.ResumeTiming();
        const StoppedRecording stopped = pipeline->stopNow();
        if (!stopped.succeeded())
            state.SkipWithError(qPrintable(*stopped.error));
    }
    state.counters["recording_hours"] = 1;
}
BENCHMARK(BM_StopOneHour)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

VELQUIN_QT_BENCHMARK_MAIN()
