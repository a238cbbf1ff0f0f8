#pragma once

#include <QByteArray>

#include <cstdint>

namespace velquin::caf {

// Core Audio Format building blocks (all header fields are big-endian).

constexpr std::uint32_t fourCC(const char (&code)[5])
{
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16)
        | (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

inline constexpr std::uint32_t kFileType = fourCC("caff");
inline constexpr std::uint32_t kDescChunk = fourCC("desc");
inline constexpr std::uint32_t kDataChunk = fourCC("data");
inline constexpr std::uint32_t kPaktChunk = fourCC("pakt");
inline constexpr std::uint32_t kFormatLinearPCM = fourCC("lpcm");
inline constexpr std::uint32_t kFormatOpus = fourCC("opus");
inline constexpr std::uint32_t kLinearPCMIsFloat = 1;
inline constexpr std::uint32_t kLinearPCMIsLittleEndian = 2;

inline constexpr int kFileHeaderSize = 8;
inline constexpr int kChunkHeaderSize = 12;
inline constexpr int kDescSize = 32;
// The data chunk starts with a 32-bit edit count before the audio.
inline constexpr int kEditCountSize = 4;
// The size of a data chunk whose end is not known yet (a file still being written).
inline constexpr std::int64_t kUnknownSize = -1;

struct AudioDescription
{
    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
};

struct PacketTableHeader
{
    std::int64_t numberPackets = 0;
    std::int64_t numberValidFrames = 0;
    std::int32_t primingFrames = 0;
    std::int32_t remainderFrames = 0;
};

void appendU16(QByteArray& out, std::uint16_t value);
void appendU32(QByteArray& out, std::uint32_t value);
void appendI64(QByteArray& out, std::int64_t value);
// The packet table's variable-length integer: 7 bits a byte, most significant first, the high
// bit set on every byte but the last.
void appendVarInt(QByteArray& out, std::uint64_t value);

std::uint32_t readU32(const char* p);
std::int64_t readI64(const char* p);

QByteArray fileHeader();
QByteArray chunkHeader(std::uint32_t type, std::int64_t size);
QByteArray descChunk(const AudioDescription& description);

// The 16-bit little-endian mono PCM description of a partial recording.
AudioDescription pcm16Mono(double sampleRate);

} // namespace velquin::caf
