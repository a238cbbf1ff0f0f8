#pragma once

#include "Audio/AudioStreamConsumer.h"
#include "Platform/Error.h"

#include <QString>

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velquin {

class RecordingWriteError : public Error
{
public:
    using Error::Error;
};

// Writes the mixed recording, block by block, to its partial file (base name + ".partial.caf"):
// CAF, 16-bit little-endian PCM, 16 kHz, mono. The data chunk's size stays "unknown" (-1) until a
// clean close, so a file cut off at any byte (process killed, power lost) still reads back every
// whole sample that reached the disk. The data is flushed to the disk about every second.
//
// The writer holds an exclusive advisory lock (flock) on the file for its whole life, and the file
// appears under its name only once locked: recovery skips any partial file it cannot lock, so it
// never touches a running recording, in this process or another.
//
// The mixer hands blocks over on its tick thread (consume() only copies); all file work happens on
// the writer's own thread.
class PCMRecordingWriter : public AudioStreamConsumer
{
public:
    static constexpr int kSampleRate = 16000;

    // The write(2) and fdatasync(2) the writer uses; tests inject ones that fail.
    using WriteFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;
    using SyncFunction = std::function<int(int fd)>;
    // Called once, on the writer's thread, with the first failure to write.
    using FailureHandler = std::function<void(const RecordingWriteError&)>;

    // Replaces any file at `partialPath` with a new, empty recording. Throws RecordingWriteError.
    explicit PCMRecordingWriter(
        QString partialPath, WriteFunction write = {}, FailureHandler onFailure = {}, SyncFunction sync = {});
    ~PCMRecordingWriter() override; // closes without throwing
    PCMRecordingWriter(const PCMRecordingWriter&) = delete;
    PCMRecordingWriter& operator=(const PCMRecordingWriter&) = delete;

    QString partialPath() const { return m_partialPath; }

    // Takes one block (samples in -1...1) from the mixer's tick thread. Ignored after close().
    void consume(const float* samples, int count) override;

    // Writes every block handed over so far, records the final size in the header, flushes and
    // closes the file and releases its lock. Closing twice is harmless. Throws RecordingWriteError
    // when any block could not be written or flushed to the disk, or the folder never could be
    // flushed since the file got its name (the file then holds everything written before and after
    // the failure, and is complete and readable).
    void close();

    // Frames that reached the file so far.
    std::int64_t framesWritten() const;
    // NaN or infinite samples that reached the file as silence.
    std::uint64_t nonFiniteSamples() const;
    // The first write failure, if any.
    std::optional<QString> writeError() const;

private:
    void writerLoop();
    void writeBlock(const std::vector<float>& samples);
    bool writeAll(const char* data, size_t size);
    void fail(const QString& description);

    const QString m_partialPath;
    const WriteFunction m_write;
    const SyncFunction m_sync;
    const FailureHandler m_onFailure;
    int m_fd = -1;
    std::int64_t m_dataStart = 0; // offset of the first sample
    std::int64_t m_goodBytes = 0; // audio bytes on disk, always whole samples
    std::int64_t m_bytesSinceSync = 0;
    bool m_nameFlushed = true; // the folder entry naming the file is on the disk (writer's thread)
    std::vector<char> m_encoded; // reused conversion buffer

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<float> m_pending; // blocks handed over and not yet written
    bool m_closing = false;
    bool m_closed = false;
    std::int64_t m_framesWritten = 0;
    std::uint64_t m_nonFiniteSamples = 0;
    std::optional<QString> m_error;
    int m_failedBlocks = 0;
    std::thread m_thread;
};

} // namespace velquin
