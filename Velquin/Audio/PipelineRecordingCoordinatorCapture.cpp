// The live half of PipelineRecordingCoordinator: start and stop of one recording. The launch-time
// recovery lives in PipelineRecordingCoordinator.cpp.
#include "Audio/AudioMixer.h"
#include "Audio/LiveAudioSource.h"
#include "Audio/OpusEncoder.h"
#include "Audio/PCMRecordingWriter.h"
#include "Audio/PipelineRecordingCoordinator.h"
#include "Platform/Async.h"
#include "Platform/Log.h"

#include <QFile>
#include <QFileInfo>

namespace velquin {

namespace {

const QLoggingCategory& pipelineLog()
{
    return logCategory("PipelineRecordingCoordinator");
}

std::vector<std::shared_ptr<AudioSource>> mixerSources(
    const std::shared_ptr<LiveAudioSource>& system, const std::shared_ptr<LiveAudioSource>& mic)
{
    std::vector<std::shared_ptr<AudioSource>> sources { system };
    if (mic)
        sources.push_back(mic);
    return sources;
}

} // namespace

PipelineRecordingCoordinator::PipelineRecordingCoordinator(QString finalPath, QString partialPath,
    std::shared_ptr<LiveAudioSource> systemSource, std::shared_ptr<LiveAudioSource> micSource,
    Transcoder transcoder)
    : m_finalPath(std::move(finalPath))
    , m_partialPath(std::move(partialPath))
    , m_systemSource(std::move(systemSource))
    , m_micSource(std::move(micSource))
    , m_transcoder(transcoder ? std::move(transcoder)
                              : Transcoder([](const QString& in, const QString& out, int rate) {
                                    return OpusEncoder::encodeFile(in, out, rate);
                                }))
{
    m_mixer = std::make_unique<AudioMixer>(mixerSources(m_systemSource, m_micSource), kTickFrames);
    m_writer = std::make_shared<PCMRecordingWriter>(m_partialPath);
    m_mixer->addConsumer(m_writer);
}

PipelineRecordingCoordinator::~PipelineRecordingCoordinator()
{
    if (m_started.load())
        return;
    // Never started: the partial file holds a header and nothing else.
    try {
        m_writer->close();
    } catch (const std::exception&) {
    }
    if (m_writer->framesWritten() == 0)
        QFile::remove(m_partialPath);
}

float PipelineRecordingCoordinator::microphoneLevel() const
{
    return m_micSource ? m_micSource->audioLevel() : 0.0f;
}

float PipelineRecordingCoordinator::systemLevel() const
{
    return m_systemSource->audioLevel();
}

QString PipelineRecordingCoordinator::systemAudioProblem() const
{
    return m_systemSource->problem();
}

QString PipelineRecordingCoordinator::microphoneProblem() const
{
    return m_micSource ? m_micSource->problem() : QString();
}

std::uint64_t PipelineRecordingCoordinator::droppedSamples() const
{
    std::uint64_t dropped = m_systemSource->ringBuffer().dropped();
    if (m_micSource)
        dropped += m_micSource->ringBuffer().dropped();
    return dropped;
}

std::int64_t PipelineRecordingCoordinator::framesWritten() const
{
    return m_writer->framesWritten();
}

QCoro::Task<void> PipelineRecordingCoordinator::start()
{
    if (m_running.load())
        co_return;
    // Both start at once; the system source's outcome is taken first.
    auto systemStart = m_systemSource->start();
    std::optional<QCoro::Task<void>> micStart;
    if (m_micSource)
        micStart.emplace(m_micSource->start());
    std::exception_ptr systemError;
    std::exception_ptr micError;
    try {
        co_await std::move(systemStart);
    } catch (...) {
        systemError = std::current_exception();
    }
    if (micStart) {
        try {
            co_await std::move(*micStart);
        } catch (...) {
            micError = std::current_exception();
        }
    }
    if (systemError || micError) {
        // Nothing of a failed start keeps running.
        if (m_micSource)
            m_micSource->stopNow();
        m_systemSource->stopNow();
        std::rethrow_exception(systemError ? systemError : micError);
    }
    m_started = true;
    m_mixer->start();
    m_running = true;
    qCInfo(pipelineLog()).noquote() << "Recording pipeline started →" << QFileInfo(m_partialPath).fileName();
}

QCoro::Task<StoppedRecording> PipelineRecordingCoordinator::stop()
{
    auto work = [this] { return stopNow(); };
    auto task = async::runInBackground(std::move(work));
    co_return co_await std::move(task);
}

StoppedRecording PipelineRecordingCoordinator::stopNow()
{
    std::lock_guard lock(m_stopMutex);
    StoppedRecording result { QUrl::fromLocalFile(m_finalPath), QUrl::fromLocalFile(m_partialPath),
        std::nullopt };
    if (!m_running.exchange(false)) {
        result.error = QStringLiteral("The recording was not running.");
        return result;
    }

    m_mixer->stop();
    if (m_micSource)
        m_micSource->stopNow();
    m_systemSource->stopNow();

    std::optional<QString> writeError;
    try {
        m_writer->close();
    } catch (const RecordingWriteError& error) {
        writeError = error.errorDescription();
    }
    const std::int64_t written = m_writer->framesWritten();

    // A final file of the same name from an earlier attempt must never pass for this recording.
    if (QFile::exists(m_finalPath) && !QFile::remove(m_finalPath))
        qCWarning(pipelineLog()).noquote() << "Could not remove the old" << QFileInfo(m_finalPath).fileName();

    QString failure;
    try {
        const std::int64_t encoded = m_transcoder(m_partialPath, m_finalPath, kOpusBitrate);
        if (encoded != written)
            failure = QStringLiteral("the final file holds %1 of %2 samples").arg(encoded).arg(written);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }

    if (!failure.isEmpty()) {
        qCCritical(pipelineLog()).noquote()
            << QString::asprintf("Opus transcode failed: %s. Partial PCM kept at %s", qUtf8Printable(failure),
                   qUtf8Printable(QFileInfo(m_partialPath).fileName()));
        result.error
            = QStringLiteral("The recording could not be finished (%1). It is kept and will be recovered "
                             "the next time Velquin starts.")
                  .arg(failure);
        return result;
    }
    if (writeError) {
        // The final file holds what reached the disk; the partial file stays as it is.
        qCCritical(pipelineLog()).noquote() << "Recording finalized with a write error:" << *writeError;
        result.error = QStringLiteral("Part of the recording could not be written: %1").arg(*writeError);
        return result;
    }
    if (!QFile::remove(m_partialPath))
        qCWarning(pipelineLog()).noquote() << "Could not remove" << QFileInfo(m_partialPath).fileName();
    qCInfo(pipelineLog()).noquote() << "Recording finalized:" << QFileInfo(m_finalPath).fileName();
    return result;
}

} // namespace velquin
