#include "Audio/SystemAudioSource.h"

#include "Audio/AudioCaptureError.h"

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
    : LiveAudioSource(QStringLiteral("system"), "SystemAudioSource")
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
    std::lock_guard lock(m_deviceMutex);
    return m_outputDevice;
}

void SystemAudioSource::startBody()
{
    if (isActive())
        return;
    try {
        attach();
    } catch (const SoundServerError& error) {
        detach();
        throw AudioCaptureError::coreAudioError(
            QStringLiteral("System audio capture failed: ") + error.errorDescription());
    }
    installListener();
    m_watchdogBackoffSec = m_options.firstBackoffSeconds;
    m_lastWatchdogRebuildNs = 0;
    setActive(true);
    scheduleWatchdog(++m_watchdogGeneration);
    qCInfo(log()).noquote() << "System audio capture started on" << currentOutputDevice();
}

void SystemAudioSource::stopBody()
{
    const bool wasActive = isActive();
    setActive(false);
    ++m_watchdogGeneration; // a tick already queued finds a new generation and stops
    if (m_connection)
        m_connection->setEventHandler({});
    detach();
    m_connection.reset();
    ringBuffer().reset();
    setLevel(0.0f);
    setRebuildProblem({});
    setStallProblem({});
    if (wasActive)
        qCInfo(log()).noquote() << "System audio capture stopped";
}

void SystemAudioSource::attach()
{
    if (!m_connection || !m_connection->isConnected()) {
        m_connection.reset();
        m_connection = SoundServerConnection::connect(QStringLiteral("Velquin system audio"));
    }
    const SoundServerInfo info = m_connection->serverInfo();
    const std::optional<SoundDevice> sink = m_connection->sink(info.defaultSinkName);
    if (!sink || sink->monitorSourceName.isEmpty())
        throw SoundServerError(SoundServerError::Kind::noSuchDevice,
            QStringLiteral("There is no default output device to record from."));
    const std::optional<SoundDevice> monitor = m_connection->source(sink->monitorSourceName);
    if (!monitor)
        throw SoundServerError(SoundServerError::Kind::noSuchDevice,
            QStringLiteral("The output device \"%1\" has no monitor.").arg(sink->name));
    if (!prepareConversion(monitor->sampleRate, monitor->channels))
        throw SoundServerError(SoundServerError::Kind::streamFailed,
            QStringLiteral("Cannot convert %1 Hz audio.").arg(monitor->sampleRate));

    const std::uint64_t now = nowNs();
    m_lastCallbackNs = now;
    m_lastNonSilentNs = now;

    SoundServerConnection::RecordOptions options;
    options.device = monitor->name;
    options.streamName = QStringLiteral("Velquin system audio");
    options.dontMove = true; // we follow the default output ourselves
    m_stream = m_connection->openRecordStream(
        options,
        [this](const float* data, std::size_t frames) {
            m_lastCallbackNs.store(nowNs(), std::memory_order_relaxed);
            convert(data, frames);
        },
        [this](const QString& failure) {
            control().async([this, failure] {
                if (isActive())
                    scheduleRebuild(QStringLiteral("system audio stream ended: ") + failure);
            });
        });
    if (m_stream->sampleRate() != monitor->sampleRate || m_stream->channels() != monitor->channels) {
        // The device changed between the query and the stream: convert what the stream has.
        m_stream.reset();
        if (!prepareConversion(monitor->sampleRate, monitor->channels))
            throw SoundServerError(
                SoundServerError::Kind::streamFailed, QStringLiteral("Cannot convert audio."));
        throw SoundServerError(SoundServerError::Kind::streamFailed,
            QStringLiteral("The output device changed while it was being opened."));
    }
    {
        std::lock_guard lock(m_deviceMutex);
        m_outputDevice = sink->name;
    }
    qCInfo(log()).noquote() << QString::asprintf("System audio attached: %s (%u Hz, %d ch)",
        qUtf8Printable(monitor->name), m_stream->sampleRate(), m_stream->channels());
}

void SystemAudioSource::detach()
{
    if (m_stream) {
        m_stream.reset();
        qCInfo(log()).noquote() << "System audio stream closed";
    }
    std::lock_guard lock(m_deviceMutex);
    m_outputDevice.clear();
}

void SystemAudioSource::installListener()
{
    if (!m_connection)
        return;
    m_connection->setEventHandler([this](const SoundServerEvent& event) {
        QString reason;
        if (event.kind == SoundServerEvent::Kind::defaultSinkChanged) {
            qCWarning(log()).noquote() << "Default output device changed — rebuilding";
            reason = QStringLiteral("new default output device");
        } else if (event.kind == SoundServerEvent::Kind::disconnected) {
            reason = QStringLiteral("the sound server went away");
        } else {
            return;
        }
        control().async([this, reason] {
            if (isActive())
                scheduleRebuild(reason);
        });
    });
}

void SystemAudioSource::rebuild(const QString& reason)
{
    detach();
    if (m_connection && !m_connection->isConnected()) {
        m_connection->setEventHandler({});
        m_connection.reset();
    }
    const bool newConnection = !m_connection;
    attach();
    if (newConnection)
        installListener();
    setStallProblem({});
    Q_UNUSED(reason)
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
    if (!m_connection || !m_connection->isConnected())
        return false;
    try {
        // Our own monitor stream leaves the output idle; only a playing stream makes it run.
        const std::optional<SoundDevice> sink
            = m_connection->sink(m_connection->serverInfo().defaultSinkName);
        return sink && sink->state == SoundDevice::State::running;
    } catch (const SoundServerError&) {
        return false;
    }
}

void SystemAudioSource::watchdogTick()
{
    if (m_heardAudio.exchange(false))
        m_watchdogBackoffSec = m_options.firstBackoffSeconds;
    if (!m_stream)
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
