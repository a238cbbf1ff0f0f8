#include "Audio/PCMRecordingWriter.h"

#include "Audio/CafFormat.h"
#include "Audio/FolderSync.h"
#include "Audio/NonFiniteSamples.h"
#include "Platform/Log.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velquin {

namespace {

const QLoggingCategory& writerLog()
{
    return logCategory("PCMRecordingWriter");
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

constexpr std::int64_t kSyncEveryBytes = PCMRecordingWriter::kSampleRate * 2; // about a second

} // namespace

PCMRecordingWriter::PCMRecordingWriter(
    QString partialPath, WriteFunction write, FailureHandler onFailure, SyncFunction sync)
    : m_partialPath(std::move(partialPath))
    , m_write(write ? std::move(write) : WriteFunction([](int fd, const void* data, size_t size) {
        return ::write(fd, data, size);
    }))
    , m_sync(sync ? std::move(sync) : SyncFunction([](int fd) { return ::fdatasync(fd); }))
    , m_onFailure(std::move(onFailure))
{
    const QFileInfo info(m_partialPath);
    // Build the file under a hidden name and give it its real name only once it is locked and has
    // its header, so that recovery never sees an unlocked or empty partial file of ours.
    const QByteArray creating = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()
        + QStringLiteral(".creating-") + QString::number(::getpid()));
    const QByteArray target = QFile::encodeName(m_partialPath);
    auto failOpen = [&](const QString& what, int error) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        ::unlink(creating.constData());
        throw RecordingWriteError(QStringLiteral("Couldn't create the recording file %1: %2 (%3)")
                                      .arg(info.fileName(), what, systemError(error)));
    };

    ::unlink(creating.constData());
    m_fd = ::open(creating.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0)
        failOpen(QStringLiteral("cannot open"), errno);
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        failOpen(QStringLiteral("cannot lock"), errno);

    QByteArray header = caf::fileHeader();
    header += caf::descChunk(caf::pcm16Mono(kSampleRate));
    header += caf::chunkHeader(caf::kDataChunk, caf::kUnknownSize);
    header += QByteArray(caf::kEditCountSize, '\0');
    m_dataStart = header.size();
    if (!writeAll(header.constData(), static_cast<size_t>(header.size())))
        failOpen(QStringLiteral("cannot write its header"), errno);
    if (::rename(creating.constData(), target.constData()) != 0)
        failOpen(QStringLiteral("cannot name it"), errno);
    // The data is flushed as it grows, but its name only with the folder: without this, a crash
    // could leave the recording under its hidden temporary name, where recovery never looks. A
    // failure does not stop the start (the audio is being written and flushed): the folder is
    // flushed again with the audio until it works, and close() fails if it never did.
    if (const int error = syncFolderOf(m_partialPath)) {
        m_nameFlushed = false;
        qCWarning(writerLog()).noquote() << "Cannot flush the folder of" << info.fileName() << ":"
                                         << systemError(error) << "(trying again while recording)";
    }

    m_thread = std::thread([this] { writerLoop(); });
    qCInfo(writerLog()).noquote() << "Opened partial recording:" << info.fileName();
}

PCMRecordingWriter::~PCMRecordingWriter()
{
    try {
        close();
    } catch (const RecordingWriteError&) {
        // Already logged and reported through the failure handler.
    }
}

void PCMRecordingWriter::consume(const float* samples, int count)
{
    if (count <= 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_closing)
            return;
        m_pending.insert(m_pending.end(), samples, samples + count);
    }
    m_wake.notify_one();
}

void PCMRecordingWriter::writerLoop()
{
    std::vector<float> batch;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_closing || !m_pending.empty(); });
        if (m_pending.empty() && m_closing)
            return;
        batch.swap(m_pending); // keeps both buffers' capacity: no allocation once warmed up
        lock.unlock();
        writeBlock(batch);
        batch.clear();
        lock.lock();
    }
}

void PCMRecordingWriter::writeBlock(const std::vector<float>& samples)
{
    m_encoded.resize(samples.size() * 2);
    std::uint64_t nonFinite = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const float sample = finiteOrSilence(samples[i], nonFinite);
        const float scaled = std::nearbyint(std::clamp(sample, -1.0f, 1.0f) * 32768.0f);
        const auto value = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        m_encoded[2 * i] = char(static_cast<std::uint16_t>(value) & 0xff);
        m_encoded[2 * i + 1] = char(static_cast<std::uint16_t>(value) >> 8);
    }
    if (!writeAll(m_encoded.data(), m_encoded.size())) {
        const int error = errno;
        // Cut a partly written block off again, so that later blocks stay on sample boundaries and
        // the file never holds half a block of garbage.
        ::ftruncate(m_fd, m_dataStart + m_goodBytes);
        ::lseek(m_fd, m_dataStart + m_goodBytes, SEEK_SET);
        fail(QStringLiteral("Couldn't write the recording file %1: %2")
                 .arg(QFileInfo(m_partialPath).fileName(), systemError(error)));
        return;
    }
    m_goodBytes += static_cast<std::int64_t>(m_encoded.size());
    m_bytesSinceSync += static_cast<std::int64_t>(m_encoded.size());
    int resumedAfter = 0;
    {
        std::lock_guard lock(m_mutex);
        m_framesWritten += static_cast<std::int64_t>(samples.size());
        m_nonFiniteSamples += nonFinite;
        std::swap(resumedAfter, m_failedBlocks);
    }
    // Logged outside the lock that the mixer's tick takes in consume().
    if (resumedAfter > 0)
        qCWarning(writerLog()).noquote() << "Writing resumed after" << resumedAfter << "failed block(s)";
    if (m_bytesSinceSync >= kSyncEveryBytes) {
        m_bytesSinceSync = 0;
        // A failed flush means audio that was written may not be on the disk.
        if (m_sync(m_fd) != 0)
            fail(QStringLiteral("Couldn't write the recording file %1: %2")
                     .arg(QFileInfo(m_partialPath).fileName(), systemError(errno)));
        if (!m_nameFlushed && syncFolderOf(m_partialPath) == 0) {
            m_nameFlushed = true;
            qCInfo(writerLog()).noquote()
                << "The folder of" << QFileInfo(m_partialPath).fileName() << "is flushed now";
        }
    }
}

bool PCMRecordingWriter::writeAll(const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = m_write(m_fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void PCMRecordingWriter::fail(const QString& description)
{
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        first = !m_error.has_value();
        if (first)
            m_error = description;
        ++m_failedBlocks;
    }
    // One line for a run of failures (a full disk fails every block).
    if (first || m_failedBlocks == 1)
        qCCritical(writerLog()).noquote() << "Write failed:" << description;
    if (first && m_onFailure)
        m_onFailure(RecordingWriteError(description));
}

void PCMRecordingWriter::close()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_closing = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();

    // The size of a complete data chunk: its edit count and the audio.
    QByteArray size;
    caf::appendI64(size, caf::kEditCountSize + m_goodBytes);
    const off_t sizeOffset = static_cast<off_t>(m_dataStart - caf::kEditCountSize - 8);
    auto failToFinish = [this](int error) {
        fail(QStringLiteral("Couldn't finish the recording file %1: %2")
                 .arg(QFileInfo(m_partialPath).fileName(), systemError(error)));
    };
    const ssize_t patched = ::pwrite(m_fd, size.constData(), 8, sizeOffset);
    if (patched != 8)
        failToFinish(patched < 0 ? errno : ENOSPC);
    if (m_sync(m_fd) != 0)
        failToFinish(errno);
    if (!m_nameFlushed) {
        if (const int error = syncFolderOf(m_partialPath))
            fail(QStringLiteral("Couldn't flush the folder of the recording file %1: %2")
                     .arg(QFileInfo(m_partialPath).fileName(), systemError(error)));
        else
            m_nameFlushed = true;
    }
    if (::close(m_fd) != 0) // releases the lock
        failToFinish(errno);
    m_fd = -1;

    std::optional<QString> error;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        error = m_error;
    }
    qCInfo(writerLog()) << "Closed partial recording";
    if (error)
        throw RecordingWriteError(*error);
}

std::int64_t PCMRecordingWriter::framesWritten() const
{
    std::lock_guard lock(m_mutex);
    return m_framesWritten;
}

std::uint64_t PCMRecordingWriter::nonFiniteSamples() const
{
    std::lock_guard lock(m_mutex);
    return m_nonFiniteSamples;
}

std::optional<QString> PCMRecordingWriter::writeError() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

} // namespace velquin
