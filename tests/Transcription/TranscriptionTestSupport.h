#pragma once

// Test audio for the transcription tests, made at test time.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QtEndian>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace velquin::test {

// Speech-like audio: bursts of noise (0.8 s) between short pauses (0.3 s).
inline std::vector<float> burstyAudio(double seconds, int rate = 16000)
{
    std::vector<float> samples(static_cast<size_t>(seconds * rate));
    quint32 seed = 12345;
    for (size_t i = 0; i < samples.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = double(i) / rate;
        const bool speaking = std::fmod(t, 1.1) < 0.8;
        samples[i] = speaking ? 0.3f * (float(int(seed >> 16) - 32768) / 32768.0f) : 0.0f;
    }
    return samples;
}

// 16-bit PCM WAV, mono or with every sample repeated on `channels` channels.
inline void writeWav(
    const QString& path, const std::vector<float>& samples, int rate = 16000, int channels = 1)
{
    QByteArray data;
    data.reserve(int(samples.size()) * 2 * channels);
    for (float s : samples) {
        const qint16 v = qint16(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
        for (int c = 0; c < channels; ++c) {
            char le[2];
            qToLittleEndian(v, le);
            data.append(le, 2);
        }
    }
    QByteArray header;
    auto u32 = [&](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        header.append(b, 4);
    };
    auto u16 = [&](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        header.append(b, 2);
    };
    header += "RIFF";
    u32(quint32(36 + data.size()));
    header += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(quint16(channels));
    u32(quint32(rate));
    u32(quint32(rate * 2 * channels));
    u16(quint16(2 * channels));
    u16(16);
    header += "data";
    u32(quint32(data.size()));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(header + data) != header.size() + data.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace velquin::test
