#include "Audio/CafFormat.h"

#include <bit>
#include <cstring>

namespace velquin::caf {

void appendU16(QByteArray& out, std::uint16_t value)
{
    out.append(char(value >> 8)).append(char(value & 0xff));
}

void appendU32(QByteArray& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xff));
}

void appendI64(QByteArray& out, std::int64_t value)
{
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.append(char((bits >> shift) & 0xff));
}

void appendVarInt(QByteArray& out, std::uint64_t value)
{
    char bytes[10];
    int n = 0;
    do {
        bytes[n++] = char(value & 0x7f);
        value >>= 7;
    } while (value != 0);
    for (int i = n - 1; i >= 0; --i)
        out.append(char(bytes[i] | (i > 0 ? 0x80 : 0)));
}

std::uint32_t readU32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8)
        | std::uint32_t(u[3]);
}

std::int64_t readI64(const char* p)
{
    return static_cast<std::int64_t>((std::uint64_t(readU32(p)) << 32) | readU32(p + 4));
}

QByteArray fileHeader()
{
    QByteArray out;
    appendU32(out, kFileType);
    appendU16(out, 1); // version
    appendU16(out, 0); // flags
    return out;
}

QByteArray chunkHeader(std::uint32_t type, std::int64_t size)
{
    QByteArray out;
    appendU32(out, type);
    appendI64(out, size);
    return out;
}

QByteArray descChunk(const AudioDescription& d)
{
    QByteArray out = chunkHeader(kDescChunk, kDescSize);
    appendI64(out, static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(d.sampleRate)));
    appendU32(out, d.formatID);
    appendU32(out, d.formatFlags);
    appendU32(out, d.bytesPerPacket);
    appendU32(out, d.framesPerPacket);
    appendU32(out, d.channelsPerFrame);
    appendU32(out, d.bitsPerChannel);
    return out;
}

AudioDescription pcm16Mono(double sampleRate)
{
    AudioDescription d;
    d.sampleRate = sampleRate;
    d.formatID = kFormatLinearPCM;
    d.formatFlags = kLinearPCMIsLittleEndian;
    d.bytesPerPacket = 2;
    d.framesPerPacket = 1;
    d.channelsPerFrame = 1;
    d.bitsPerChannel = 16;
    return d;
}

} // namespace velquin::caf
