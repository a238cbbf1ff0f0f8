#include "Audio/SystemAudioSource.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velquin {

namespace {
constexpr float kAudibleThreshold = 0.00001f;
} // namespace

SystemAudioSource::SystemAudioSource()
    : SystemAudioSource(Options {})
{
}

SystemAudioSource::SystemAudioSource(Options options)
    : SoundServerSource(QStringLiteral("system"), "SystemAudioSource", QStringLiteral("Velquin system audio"))
    , m_options(options)
    , m_watchdogBackoffSec(options.firstBackoffSeconds)
{
}

SystemAudioSource::~SystemAudioSource()
{
    stopNow();
}

QString SystemAudioSource::currentOutputDevice() const
{
    return currentDevice();
}

QString SystemAudioSource::attachStream(SoundServerConnection& connection)
{
    const std::optional<SoundDevice> sink = connection.sink(connection.serverInfo().defaultSinkName);
    if (!sink || sink->monitorSourceName.isEmpty())
        throw SoundServerError(SoundServerError::Kind::noSuchDevice,
            QStringLiteral("There is no default output device to record from."));
    const std::optional<SoundDevice> monitor = connection.source(sink->monitorSourceName);
    if (!monitor)
        throw SoundServerError(SoundServerError::Kind::noSuchDevice,
            QStringLiteral("The output device \"%1\" has no monitor.").arg(sink->name));

    const std::uint64_t now = nowNs();
    m_lastCallbackNs = now;
    m_lastNonSilentNs = now;
    SoundServerConnection::RecordOptions options;
    options.device = monitor->name;
    options.streamName = QStringLiteral("Velquin system audio");
    options.dontMove = true; // a monitor does not follow the default output: we do
    openStream(connection, options, [this] { m_lastCallbackNs.store(nowNs(), std::memory_order_relaxed); });
    return sink->name;
}

QString SystemAudioSource::rebuildReason(const SoundServerEvent& event) const
{
    if (event.kind != SoundServerEvent::Kind::defaultSinkChanged)
        return {};
    qCWarning(log()).noquote() << "Default output device changed — rebuilding";
    return QStringLiteral("new default output device");
}

QString SystemAudioSource::conversionFailure(std::uint32_t rate, int) const
{
    return QStringLiteral("Cannot convert %1 Hz audio.").arg(rate);
}

AudioCaptureError SystemAudioSource::startError(const SoundServerError& error) const
{
    return AudioCaptureError::coreAudioError(
        QStringLiteral("System audio capture failed: ") + error.errorDescription());
}

void SystemAudioSource::didStart()
{
    m_watchdogBackoffSec = m_options.firstBackoffSeconds;
    m_lastWatchdogRebuildNs = 0;
    scheduleWatchdog(++m_watchdogGeneration);
}

void SystemAudioSource::willStop()
{
    ++m_watchdogGeneration; // a tick already queued finds a new generation and stops
}

void SystemAudioSource::didRebuild()
{
    setStallProblem({});
}

float SystemAudioSource::levelOf(const float* samples, int count) const
{
    float peak = 0.0f;
    for (int i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

void SystemAudioSource::noteConverted(float peak)
{
    if (peak > kAudibleThreshold) {
        m_lastNonSilentNs.store(nowNs(), std::memory_order_relaxed);
        m_heardAudio.store(true, std::memory_order_relaxed);
    }
}

void SystemAudioSource::scheduleWatchdog(std::uint64_t generation)
{
    control().asyncAfter(m_options.watchdogInterval, [this, generation] {
        // Checks only base state first: the source may be going away.
        if (!isActive() || generation != m_watchdogGeneration)
            return;
        watchdogTick();
        scheduleWatchdog(generation);
    });
}

bool SystemAudioSource::isDefaultOutputDeviceRunning()
{
    SoundServerConnection* server = connection();
    if (!server || !server->isConnected())
        return false;
    try {
        // Our own monitor stream leaves the output idle; only a playing stream makes it run.
        const std::optional<SoundDevice> sink = server->sink(server->serverInfo().defaultSinkName);
        return sink && sink->state == SoundDevice::State::running;
    } catch (const SoundServerError&) {
        return false;
    }
}

void SystemAudioSource::watchdogTick()
{
    if (m_heardAudio.exchange(false))
        m_watchdogBackoffSec = m_options.firstBackoffSeconds;
    if (!stream())
        return; // a failed rebuild retries by itself
    const std::uint64_t now = nowNs();
    auto secondsSince = [now](std::uint64_t stamp) {
        // A stamp stored after `now` was read counts as no time at all.
        return stamp >= now ? 0.0 : double(now - stamp) / 1e9;
    };
    const double sinceCallback = secondsSince(m_lastCallbackNs.load());
    const double sinceSound = secondsSince(m_lastNonSilentNs.load());
    const double stallAfter = m_options.stallAfter.count() / 1000.0;
    const double silenceAfter = m_options.silenceAfter.count() / 1000.0;

    QString reason;
    if (sinceCallback >= stallAfter) {
        reason = QStringLiteral("no IO callback for %1s").arg(static_cast<long long>(sinceCallback));
        setLevel(0.0f);
        setStallProblem(QStringLiteral("No system audio has arrived for %1 s.")
                            .arg(static_cast<long long>(sinceCallback)));
    } else if (sinceSound >= silenceAfter && isDefaultOutputDeviceRunning()) {
        reason = QStringLiteral("silent for %1s while output device is running")
                     .arg(static_cast<long long>(sinceSound));
        setLevel(0.0f);
        setStallProblem(QStringLiteral("System audio is silent although something is playing."));
    } else {
        setStallProblem({});
        return;
    }

    const double sinceRebuild = m_lastWatchdogRebuildNs == 0 ? std::numeric_limits<double>::infinity()
                                                             : secondsSince(m_lastWatchdogRebuildNs);
    if (sinceRebuild < m_watchdogBackoffSec)
        return;
    m_lastWatchdogRebuildNs = now;
    m_watchdogBackoffSec = std::min(m_watchdogBackoffSec * 2, 240.0);
    qCCritical(log()).noquote() << QStringLiteral("Stall watchdog: %1 — rebuilding").arg(reason);
    scheduleRebuild(reason);
}

} // namespace velquin
