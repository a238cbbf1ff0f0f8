#include "Audio/OpusEncoder.h"

#include "Audio/AudioFileLoader.h"
#include "Audio/CafAudioReader.h"
#include "Audio/CafFormat.h"
#include "Audio/FolderSync.h"
#include "Platform/Async.h"
#include "Platform/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <opus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <sys/file.h>
#include <unistd.h>

namespace velquin {

namespace {

const QLoggingCategory& encoderLog()
{
    return logCategory("OpusEncoder");
}

// Writes all of `data` to `fd`; 0, or the errno of the write that failed. A short write is retried,
// so a disk that fills up part-way reports its own error (ENOSPC) rather than a count that came up
// short with no reason.
int writeAll(int fd, const QByteArray& data)
{
    const char* at = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (written == 0)
            return ENOSPC;
        at += written;
        left -= written;
    }
    return 0;
}

// Hands out the source as 16 kHz mono float, in chunks.
class SourceReader
{
public:
    explicit SourceReader(const QString& path)
    {
        if (!QFileInfo::exists(path))
            throw OpusEncoder::EncoderError::readerSetup(
                QStringLiteral("The file “%1” doesn’t exist.").arg(QFileInfo(path).fileName()));
        try {
            if (CafAudioReader::hasCafSignature(path)) {
                try {
                    auto reader = std::make_unique<CafAudioReader>(path);
                    if (reader->sampleRate() == OpusEncoder::kSampleRate && reader->channels() == 1)
                        m_reader = std::move(reader); // stream it: a long recording never sits in memory
                } catch (const AudioFileError& error) {
                    if (error.kind() != AudioFileError::Kind::unsupported)
                        throw;
                }
            }
            if (!m_reader)
                m_loaded = AudioFileLoader::load(path);
        } catch (const AudioFileError& error) {
            if (error.kind() == AudioFileError::Kind::noAudioTrack)
                throw OpusEncoder::EncoderError::noAudioTrack();
            throw OpusEncoder::EncoderError::readerSetup(error.errorDescription());
        }
    }

    std::int64_t frameCount() const
    {
        return m_reader ? m_reader->frameCount() : static_cast<std::int64_t>(m_loaded.size());
    }

    std::int64_t read(float* out, std::int64_t maxFrames)
    {
        if (m_reader)
            return m_reader->read(out, maxFrames);
        const std::int64_t n
            = std::min<std::int64_t>(maxFrames, static_cast<std::int64_t>(m_loaded.size()) - m_position);
        std::copy_n(m_loaded.data() + m_position, n, out);
        m_position += n;
        return n;
    }

private:
    std::unique_ptr<CafAudioReader> m_reader;
    std::vector<float> m_loaded;
    std::int64_t m_position = 0;
};

struct EncoderDeleter
{
    void operator()(::OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

} // namespace

std::int64_t OpusEncoder::encodeFile(const QString& input, const QString& output, int bitrate, int complexity)
{
    SourceReader source(input);

    int error = OPUS_OK;
    std::unique_ptr<::OpusEncoder, EncoderDeleter> encoder(
        opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_AUDIO, &error));
    if (!encoder || error != OPUS_OK)
        throw EncoderError::writerSetup(QString::fromUtf8(opus_strerror(error)));
    if (opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(bitrate)) != OPUS_OK
        || opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(complexity)) != OPUS_OK)
        throw EncoderError::writerSetup(QStringLiteral("Writer rejected Opus settings"));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));

    // Packets are collected in memory (about 11 MB for an hour at 24 kbit/s) so that the packet
    // table can precede the audio, as every CAF reader expects.
    QByteArray packets;
    std::vector<std::uint32_t> packetSizes;
    const std::int64_t expectedFrames = source.frameCount();
    packets.reserve(static_cast<qsizetype>(
        std::min<std::int64_t>(expectedFrames / kFramesPerPacket * 80 + 4096, 64 << 20)));
    packetSizes.reserve(static_cast<size_t>(expectedFrames / kFramesPerPacket + 2));

    std::vector<float> chunk(static_cast<size_t>(kFramesPerPacket) * 50);
    float frame[kFramesPerPacket];
    int filled = 0;
    unsigned char packet[4000];
    std::int64_t validFrames = 0;
    auto encodeFrame = [&] {
        const opus_int32 size
            = opus_encode_float(encoder.get(), frame, kFramesPerPacket, packet, sizeof packet);
        if (size < 0)
            throw EncoderError::writeFailed(QString::fromUtf8(opus_strerror(size)));
        packets.append(reinterpret_cast<const char*>(packet), size);
        packetSizes.push_back(static_cast<std::uint32_t>(size));
        filled = 0;
    };

    try {
        for (;;) {
            const std::int64_t n = source.read(chunk.data(), static_cast<std::int64_t>(chunk.size()));
            if (n == 0)
                break;
            validFrames += n;
            for (std::int64_t i = 0; i < n; ++i) {
                frame[filled++] = chunk[static_cast<size_t>(i)];
                if (filled == kFramesPerPacket)
                    encodeFrame();
            }
        }
    } catch (const AudioFileError& readError) {
        throw EncoderError::writeFailed(readError.errorDescription());
    }
    // Feed silence until the encoder's delay has pushed the last real sample out.
    const std::int64_t needed = validFrames + lookahead;
    const std::int64_t packetCount = (needed + kFramesPerPacket - 1) / kFramesPerPacket;
    while (static_cast<std::int64_t>(packetSizes.size()) < packetCount) {
        std::fill(frame + filled, frame + kFramesPerPacket, 0.0f);
        filled = kFramesPerPacket;
        encodeFrame();
    }

    caf::AudioDescription desc;
    desc.sampleRate = kSampleRate;
    desc.formatID = caf::kFormatOpus;
    desc.framesPerPacket = kFramesPerPacket;
    desc.channelsPerFrame = 1;

    QByteArray header = caf::fileHeader();
    header += caf::descChunk(desc);
    QByteArray pakt;
    caf::appendI64(pakt, packetCount);
    caf::appendI64(pakt, validFrames);
    caf::appendU32(pakt, static_cast<std::uint32_t>(lookahead));
    caf::appendU32(
        pakt, static_cast<std::uint32_t>(packetCount * kFramesPerPacket - lookahead - validFrames));
    for (std::uint32_t size : packetSizes)
        caf::appendVarInt(pakt, size);
    header += caf::chunkHeader(caf::kPaktChunk, pakt.size());
    header += pakt;
    header += caf::chunkHeader(caf::kDataChunk, caf::kEditCountSize + packets.size());
    header += QByteArray(caf::kEditCountSize, '\0');

    const QFileInfo target(output);
    QTemporaryFile temporary(
        target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX"));
    if (!temporary.open())
        throw EncoderError::writerSetup(temporary.errorString());
    // Held until the file has its name (it stays open until then): recovery removes a temporary
    // file like this one only when nobody holds its lock, that is when a crash left it behind.
    if (::flock(temporary.handle(), LOCK_EX | LOCK_NB) != 0)
        throw EncoderError::writerSetup(QString::fromLocal8Bit(std::strerror(errno)));
    int writeError = writeAll(temporary.handle(), header);
    if (writeError == 0)
        writeError = writeAll(temporary.handle(), packets);
    if (writeError == 0 && ::fsync(temporary.handle()) != 0)
        writeError = errno;
    if (writeError != 0)
        throw EncoderError::writeFailed(QString::fromLocal8Bit(std::strerror(writeError)));

    // Read the new file back before it replaces anything: its header, then every packet decoded,
    // since callers delete the source once this returns (an hour decodes in about 3 s).
    try {
        CafAudioReader check(temporary.fileName());
        if (check.frameCount() != validFrames || check.packetCount() != packetCount
            || CafAudioReader::decodedFrameCount(temporary.fileName()) != validFrames)
            throw EncoderError::writeFailed(QStringLiteral("the written file does not read back"));
    } catch (const AudioFileError& readBack) {
        throw EncoderError::writeFailed(readBack.errorDescription());
    }
    QFile::setPermissions(temporary.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (::rename(QFile::encodeName(temporary.fileName()).constData(), QFile::encodeName(output).constData())
        != 0)
        throw EncoderError::writeFailed(QString::fromLocal8Bit(std::strerror(errno)));
    temporary.setAutoRemove(false);
    // Callers delete the source once this returns: make the new name itself durable first, so that
    // a power cut cannot leave neither file. When that fails, the source must stay: this is a
    // failure (the new file may stay too, the next recovery replaces it).
    if (const int error = syncFolderOf(output)) {
        const QString why = QString::fromLocal8Bit(std::strerror(error));
        qCCritical(encoderLog()).noquote() << "Cannot flush the folder of" << target.fileName() << ":" << why;
        throw EncoderError::writeFailed(QStringLiteral("cannot make the new file's name durable: ") + why);
    }

    qCInfo(encoderLog()).noquote() << QString::asprintf("Encoded %s → %s (%lld bytes)",
        qUtf8Printable(QFileInfo(input).fileName()), qUtf8Printable(target.fileName()),
        static_cast<long long>(QFileInfo(output).size()));
    return validFrames;
}

QCoro::Task<void> OpusEncoder::encode(QString input, QString output, int bitrate)
{
    // Closure and task are built in statements of their own: g++ 12 may destroy temporaries of a
    // co_await expression twice.
    auto work = [input, output, bitrate] { encodeFile(input, output, bitrate); };
    auto task = async::runInBackground(std::move(work));
    co_await std::move(task);
}

} // namespace velquin
