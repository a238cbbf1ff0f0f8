#include "Audio/LiveAudioSource.h"

#include "Platform/Log.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace velquin {

namespace {
// Frames converted at a time: the scratch buffers are sized for it once, so the stream's thread
// never allocates, whatever the server hands over.
constexpr std::size_t kChunkFrames = 4096;
} // namespace

LiveAudioSource::LiveAudioSource(QString name, const char* logCategoryName)
    : m_name(std::move(name))
    , m_log(logCategory(logCategoryName))
    , m_ring(AudioRingBuffer::kDefaultCapacity)
    , m_control(QStringLiteral("Velquin.%1.control").arg(QLatin1String(logCategoryName)))
{
}

LiveAudioSource::~LiveAudioSource()
{
    releaseConversion();
}

std::uint64_t LiveAudioSource::nowNs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

float LiveAudioSource::audioLevel() const
{
    const std::uint64_t stamp = m_levelStampNs.load(std::memory_order_relaxed);
    const std::uint64_t now = nowNs();
    if (now > stamp && now - stamp > static_cast<std::uint64_t>(kLevelLifetime.count()))
        return 0.0f;
    return m_level.load(std::memory_order_relaxed);
}

QString LiveAudioSource::problem() const
{
    std::lock_guard lock(m_problemMutex);
    return m_rebuildProblem.isEmpty() ? m_stallProblem : m_rebuildProblem;
}

void LiveAudioSource::setRebuildProblem(const QString& problem)
{
    std::lock_guard lock(m_problemMutex);
    m_rebuildProblem = problem;
}

void LiveAudioSource::setStallProblem(const QString& problem)
{
    std::lock_guard lock(m_problemMutex);
    m_stallProblem = problem;
}

LiveAudioSource::Counters LiveAudioSource::counters() const
{
    return { m_framesWritten.load(), m_holeFrames.load(), m_rebuilds.load(), m_failedRebuilds.load() };
}

QCoro::Task<void> LiveAudioSource::start()
{
    auto work = [this] { startBody(); };
    auto task = m_control.run(std::move(work));
    co_await std::move(task);
}

QCoro::Task<void> LiveAudioSource::stop()
{
    auto work = [this] { stopBody(); };
    auto task = m_control.run(std::move(work));
    co_await std::move(task);
}

void LiveAudioSource::stopNow()
{
    m_control.sync([this] { stopBody(); });
}

void LiveAudioSource::scheduleRebuild(const QString& reason)
{
    if (!isActive() || m_rebuildPending)
        return;
    m_rebuildPending = true;
    m_control.asyncAfter(kRebuildDelay, [this, reason] { runRebuild(reason); });
}

void LiveAudioSource::runRebuild(const QString& reason)
{
    m_rebuildPending = false;
    if (!isActive())
        return;
    try {
        rebuild(reason);
        m_rebuilds.fetch_add(1);
        m_retryDelay = kFirstRetryDelay;
        setRebuildProblem({});
        qCWarning(m_log).noquote() << QStringLiteral("Rebuilt %1 capture: %2").arg(m_name, reason);
    } catch (const std::exception& error) {
        m_failedRebuilds.fetch_add(1);
        const QString description = QString::fromUtf8(error.what());
        qCCritical(m_log).noquote() << QStringLiteral("%1 capture rebuild failed (%2): %3; retrying in %4 ms")
                                           .arg(m_name, reason, description)
                                           .arg(m_retryDelay.count());
        setLevel(0.0f);
        setRebuildProblem(m_name == QLatin1String("mic")
                ? QStringLiteral("The microphone is not being recorded: %1").arg(description)
                : QStringLiteral("System audio is not being recorded: %1").arg(description));
        // Keep trying: a source that gave up would be silent for the rest of the meeting.
        m_rebuildPending = true;
        const std::chrono::milliseconds delay = m_retryDelay;
        m_retryDelay = std::min(m_retryDelay * 2, kMaxRetryDelay);
        m_control.asyncAfter(delay, [this, reason] { runRebuild(reason); });
    }
}

void LiveAudioSource::releaseConversion()
{
    if (m_resampler) {
        soxr_delete(m_resampler);
        m_resampler = nullptr;
    }
}

bool LiveAudioSource::prepareConversion(std::uint32_t rate, int channels)
{
    releaseConversion();
    m_inputRate = rate;
    m_channels = std::max(1, channels);
    m_mono.assign(kChunkFrames, 0.0f);
    if (rate != static_cast<std::uint32_t>(kSampleRate)) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        m_resampler = soxr_create(rate, kSampleRate, 1, &error, &io, &quality, nullptr);
        if (error || !m_resampler) {
            qCCritical(m_log).noquote()
                << "Cannot build the resampler from" << rate << "Hz:" << (error ? error : "?");
            releaseConversion();
            m_inputRate = 0;
            return false;
        }
    }
    // Room for a chunk at the lowest rate a device may have (8 kHz doubles the frame count).
    const std::size_t outputCapacity = static_cast<std::size_t>(std::ceil(double(kChunkFrames) * kSampleRate
                                           / std::max<std::uint32_t>(rate, 8000)))
        + 64;
    m_converted.assign(outputCapacity, 0.0f);
    m_lastLevelNs = 0;
    qCInfo(m_log).noquote() << QString::asprintf(
        "Converter built: %u Hz %d ch → 16 kHz mono", rate, static_cast<int>(m_channels));
    return true;
}

void LiveAudioSource::writeConverted(const float* out, std::size_t produced) noexcept
{
    if (produced == 0)
        return;
    m_ring.write(out, static_cast<int>(produced));
    m_framesWritten.fetch_add(produced, std::memory_order_relaxed);
    float peak = 0.0f;
    for (std::size_t i = 0; i < produced; ++i)
        peak = std::max(peak, std::fabs(out[i]));
    noteConverted(peak);
    const std::uint64_t now = nowNs();
    if (now - m_lastLevelNs >= static_cast<std::uint64_t>(kLevelInterval.count())) {
        m_lastLevelNs = now;
        setLevel(std::clamp(levelOf(out, static_cast<int>(produced)), 0.0f, 1.0f));
    }
}

void LiveAudioSource::convert(const float* interleaved, std::size_t frames) noexcept
{
    if (m_inputRate == 0 || frames == 0)
        return;
    if (!interleaved)
        m_holeFrames.fetch_add(frames, std::memory_order_relaxed);
    const std::size_t channels = static_cast<std::size_t>(m_channels);
    while (frames > 0) {
        const std::size_t n = std::min(frames, kChunkFrames);
        float* mono = m_mono.data();
        if (!interleaved) {
            std::fill_n(mono, n, 0.0f);
        } else if (channels == 1) {
            std::copy_n(interleaved, n, mono);
        } else {
            const float scale = 1.0f / static_cast<float>(channels);
            for (std::size_t i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < channels; ++c)
                    sum += interleaved[i * channels + c];
                mono[i] = sum * scale;
            }
        }
        // A source can hand over anything: NaN or infinite samples become silence here.
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(mono[i]))
                mono[i] = 0.0f;

        if (m_resampler) {
            // The resampler takes only as much input as its output has room for: what it leaves
            // goes in again until it has taken everything.
            const float* input = mono;
            std::size_t left = n;
            while (left > 0) {
                std::size_t used = 0;
                std::size_t produced = 0;
                soxr_process(
                    m_resampler, input, left, &used, m_converted.data(), m_converted.size(), &produced);
                writeConverted(m_converted.data(), produced);
                if (used == 0 && produced == 0)
                    break; // a resampler that neither takes nor gives: never spin on it
                input += used;
                left -= std::min(used, left);
            }
        } else {
            writeConverted(mono, n);
        }
        if (interleaved)
            interleaved += n * channels;
        frames -= n;
    }
}

} // namespace velquin
