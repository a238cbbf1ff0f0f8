#include "Audio/AudioFileLoader.h"

#include "Audio/CafAudioReader.h"

#include <QFile>
#include <QFileInfo>

#include <soxr.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace velquin {

namespace {

// FFmpeg's names of the containers whose audio we read.
constexpr const char* kAudioFormats = "caf,wav,w64,aiff,mov,mp4,m4a,mp3,aac,flac,ogg,matroska,webm";

} // namespace

QString ffmpegErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

namespace {

std::vector<float> mixDown(
    const float* interleaved, size_t frames, int channels, AudioFileLoader::ChannelMix mix)
{
    std::vector<float> mono(frames);
    const float scale
        = mix == AudioFileLoader::ChannelMix::Average ? 1.0f / static_cast<float>(channels) : 1.0f;
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += interleaved[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        mono[f] = sum * scale;
    }
    return mono;
}

// Decodes any file FFmpeg reads into mono float at the file's own rate, one packet at a time.
class FFmpegDecoder
{
public:
    FFmpegDecoder(const QString& path, AudioFileLoader::ChannelMix mix)
        : m_path(path)
        , m_mix(mix)
    {
        // The file itself and nothing else: the file protocol only (never the network), and only the
        // containers of audio we read. A playlist or concatenation file would otherwise make FFmpeg
        // open whatever other files or addresses it names.
        const QByteArray url = "file:" + QFile::encodeName(QFileInfo(path).absoluteFilePath());
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        av_dict_set(&options, "format_whitelist", kAudioFormats, 0);
        AVFormatContext* rawFormat = nullptr;
        const int opened = avformat_open_input(&rawFormat, url.constData(), nullptr, &options);
        av_dict_free(&options);
        // A container that is not on the list is refused as an invalid argument.
        if (opened == AVERROR(EINVAL))
            throw AudioFileError(AudioFileError::Kind::unsupported,
                QStringLiteral("%1 is not an audio file that can be read").arg(path));
        if (opened < 0)
            throw AudioFileError(AudioFileError::Kind::cannotOpen,
                QStringLiteral("Cannot open %1: %2").arg(path, ffmpegErrorText(opened)));
        m_format.reset(rawFormat);
        if (int rc = avformat_find_stream_info(m_format.get(), nullptr); rc < 0)
            throw AudioFileError(AudioFileError::Kind::damaged,
                QStringLiteral("Cannot read %1: %2").arg(path, ffmpegErrorText(rc)));

        const AVCodec* codec = nullptr;
        m_streamIndex = av_find_best_stream(m_format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (m_streamIndex == AVERROR_STREAM_NOT_FOUND)
            throw AudioFileError(
                AudioFileError::Kind::noAudioTrack, QStringLiteral("No audio track in %1").arg(path));
        if (m_streamIndex < 0 || !codec)
            throw AudioFileError(
                AudioFileError::Kind::unsupported, QStringLiteral("Cannot decode the audio of %1").arg(path));

        m_decoder.reset(avcodec_alloc_context3(codec));
        if (!m_decoder
            || avcodec_parameters_to_context(m_decoder.get(), m_format->streams[m_streamIndex]->codecpar) < 0
            || avcodec_open2(m_decoder.get(), codec, nullptr) < 0)
            throw AudioFileError(
                AudioFileError::Kind::unsupported, QStringLiteral("Cannot decode the audio of %1").arg(path));
        m_packet.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
    }

    // The rate of the samples decoded so far; 0 before the first frame.
    double rate() const { return m_rate; }

    // The container's announced length.
    std::optional<double> durationSeconds() const
    {
        if (m_format->duration == AV_NOPTS_VALUE || m_format->duration < 0)
            return std::nullopt;
        return double(m_format->duration) / AV_TIME_BASE;
    }

    // Appends the next decoded samples to `mono`; false once the file is done.
    bool decodeMore(std::vector<float>& mono)
    {
        while (!m_finished) {
            const size_t before = mono.size();
            drainFrames(mono);
            if (mono.size() > before)
                return true;
            if (m_flushed) {
                m_finished = true;
                break;
            }
            if (av_read_frame(m_format.get(), m_packet.get()) >= 0) {
                if (m_packet->stream_index == m_streamIndex) {
                    const int rc = avcodec_send_packet(m_decoder.get(), m_packet.get());
                    av_packet_unref(m_packet.get());
                    if (rc < 0 && rc != AVERROR(EAGAIN))
                        throw AudioFileError(AudioFileError::Kind::damaged,
                            QStringLiteral("Cannot decode the audio of %1: %2")
                                .arg(m_path, ffmpegErrorText(rc)));
                } else {
                    av_packet_unref(m_packet.get());
                }
            } else {
                avcodec_send_packet(m_decoder.get(), nullptr);
                m_flushed = true;
            }
        }
        return false;
    }

private:
    void drainFrames(std::vector<float>& mono)
    {
        for (;;) {
            const int rc = avcodec_receive_frame(m_decoder.get(), m_frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0)
                throw AudioFileError(AudioFileError::Kind::damaged,
                    QStringLiteral("Cannot decode the audio of %1: %2").arg(m_path, ffmpegErrorText(rc)));
            AVFrame* frame = m_frame.get();
            const int channels = frame->ch_layout.nb_channels;
            if (channels <= 0 || frame->sample_rate <= 0)
                continue;
            // A damaged header may claim any rate; converting 1 Hz to 16 kHz would ask for
            // gigabytes. Audio files come between 1 kHz and 384 kHz, as our own reader expects.
            if (frame->sample_rate < 1000 || frame->sample_rate > 384000)
                throw AudioFileError(AudioFileError::Kind::unsupported,
                    QStringLiteral("%1 has an unsupported sample rate (%2 Hz)")
                        .arg(m_path)
                        .arg(frame->sample_rate));
            if (m_rate == 0)
                m_rate = frame->sample_rate;
            if (frame->sample_rate != static_cast<int>(m_rate))
                throw AudioFileError(AudioFileError::Kind::unsupported,
                    QStringLiteral("The sample rate of %1 changes midway").arg(m_path));
            if (!m_converter || m_converterRate != frame->sample_rate || m_converterChannels != channels
                || m_converterFormat != frame->format) {
                SwrContext* raw = nullptr;
                // Only the sample format changes here; channels are mixed and the rate converted later.
                if (swr_alloc_set_opts2(&raw, &frame->ch_layout, AV_SAMPLE_FMT_FLT, frame->sample_rate,
                        &frame->ch_layout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                        nullptr)
                        < 0
                    || swr_init(raw) < 0) {
                    swr_free(&raw);
                    throw AudioFileError(AudioFileError::Kind::unsupported,
                        QStringLiteral("Cannot convert the audio of %1").arg(m_path));
                }
                m_converter.reset(raw);
                m_converterRate = frame->sample_rate;
                m_converterChannels = channels;
                m_converterFormat = frame->format;
            }
            m_interleaved.resize(static_cast<size_t>(frame->nb_samples) * static_cast<size_t>(channels));
            auto* out = reinterpret_cast<uint8_t*>(m_interleaved.data());
            const int converted = swr_convert(m_converter.get(), &out, frame->nb_samples,
                const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            if (converted < 0)
                throw AudioFileError(AudioFileError::Kind::damaged,
                    QStringLiteral("Cannot convert the audio of %1").arg(m_path));
            const std::vector<float> part
                = mixDown(m_interleaved.data(), static_cast<size_t>(converted), channels, m_mix);
            mono.insert(mono.end(), part.begin(), part.end());
        }
    }

    QString m_path;
    AudioFileLoader::ChannelMix m_mix;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> m_format { nullptr,
        [](AVFormatContext* f) { avformat_close_input(&f); } };
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> m_decoder { nullptr,
        [](AVCodecContext* c) { avcodec_free_context(&c); } };
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> m_packet { nullptr,
        [](AVPacket* p) { av_packet_free(&p); } };
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> m_frame { nullptr, [](AVFrame* f) { av_frame_free(&f); } };
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> m_converter { nullptr,
        [](SwrContext* s) { swr_free(&s); } };
    int m_streamIndex = -1;
    int m_converterRate = 0;
    int m_converterChannels = 0;
    int m_converterFormat = -1;
    double m_rate = 0;
    bool m_flushed = false;
    bool m_finished = false;
    std::vector<float> m_interleaved;
};

// Mono float at `fromRate` in, 16 kHz out, piece by piece with soxr's high quality; the total comes
// out at exactly the input's length at the new rate.
class StreamResampler
{
public:
    StreamResampler(double fromRate, double toRate)
        : m_ratio(toRate / fromRate)
    {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        m_soxr = soxr_create(fromRate, toRate, 1, &error, &io, &quality, nullptr);
        if (error || !m_soxr)
            throw AudioFileError(AudioFileError::Kind::unsupported,
                QStringLiteral("Cannot resample from %1 Hz: %2").arg(fromRate).arg(QString::fromUtf8(error)));
    }
    ~StreamResampler() { soxr_delete(m_soxr); }

    void process(const float* in, size_t count, std::vector<float>& out)
    {
        m_inputTotal += count;
        const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(count) * m_ratio)) + 64;
        const size_t base = out.size();
        out.resize(base + room);
        size_t done = 0;
        soxr_error_t error = soxr_process(m_soxr, in, count, nullptr, out.data() + base, room, &done);
        if (error)
            throw AudioFileError(AudioFileError::Kind::damaged,
                QStringLiteral("Resampling failed: %1").arg(QString::fromUtf8(error)));
        out.resize(base + done);
        m_outputTotal += done;
    }

    // What the filter still holds, cut to the exact length.
    void finish(std::vector<float>& out)
    {
        const auto expected = static_cast<size_t>(std::llround(static_cast<double>(m_inputTotal) * m_ratio));
        while (m_outputTotal < expected) {
            const size_t base = out.size();
            const size_t room = std::min<size_t>(expected - m_outputTotal, 4096);
            out.resize(base + room);
            size_t flushed = 0;
            soxr_error_t error = soxr_process(m_soxr, nullptr, 0, nullptr, out.data() + base, room, &flushed);
            out.resize(base + flushed);
            m_outputTotal += flushed;
            if (error || flushed == 0)
                break;
        }
    }

private:
    soxr_t m_soxr = nullptr;
    double m_ratio;
    size_t m_inputTotal = 0;
    size_t m_outputTotal = 0;
};

} // namespace

std::vector<float> AudioFileLoader::resample(
    const std::vector<float>& samples, double fromRate, double toRate)
{
    if (fromRate == toRate || samples.empty())
        return samples;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t resampler = soxr_create(fromRate, toRate, 1, &error, &io, &quality, nullptr);
    if (error || !resampler)
        throw AudioFileError(AudioFileError::Kind::unsupported,
            QStringLiteral("Cannot resample from %1 Hz: %2").arg(fromRate).arg(QString::fromUtf8(error)));
    std::vector<float> out(
        static_cast<size_t>(std::ceil(static_cast<double>(samples.size()) * toRate / fromRate)) + 64);
    size_t done = 0;
    size_t inputDone = 0;
    error
        = soxr_process(resampler, samples.data(), samples.size(), &inputDone, out.data(), out.size(), &done);
    size_t total = done;
    // Flush what the filter still holds.
    while (!error && total < out.size()) {
        size_t flushed = 0;
        error
            = soxr_process(resampler, nullptr, 0, nullptr, out.data() + total, out.size() - total, &flushed);
        if (flushed == 0)
            break;
        total += flushed;
    }
    soxr_delete(resampler);
    if (error)
        throw AudioFileError(AudioFileError::Kind::damaged,
            QStringLiteral("Resampling failed: %1").arg(QString::fromUtf8(error)));
    // The exact length of the input at the new rate.
    out.resize(std::min(
        total, static_cast<size_t>(std::llround(static_cast<double>(samples.size()) * toRate / fromRate))));
    return out;
}

struct AudioFileStream::Private
{
    std::optional<CafAudioReader> caf;
    std::optional<FFmpegDecoder> ffmpeg;
    AudioFileLoader::ChannelMix mix = AudioFileLoader::ChannelMix::Average;
    std::unique_ptr<StreamResampler> resampler;
    bool resamplerChecked = false;
    bool sourceDone = false;
    bool finished = false;
    std::vector<float> ready; // 16 kHz samples not yet handed out
    size_t readyPos = 0;
    std::vector<float> scratch;

    // Next piece of mono samples at the source rate; false at the end.
    bool sourceMore(std::vector<float>& mono, double& rate)
    {
        if (caf) {
            const int channels = caf->channels();
            constexpr std::int64_t kFrames = 8192;
            scratch.resize(static_cast<size_t>(kFrames * channels));
            const std::int64_t got = caf->read(scratch.data(), kFrames);
            rate = caf->sampleRate();
            if (got <= 0)
                return false;
            if (channels > 1) {
                mono = mixDown(scratch.data(), static_cast<size_t>(got), channels, mix);
            } else {
                mono.assign(scratch.begin(), scratch.begin() + got);
            }
            return true;
        }
        mono.clear();
        const bool more = ffmpeg->decodeMore(mono);
        rate = ffmpeg->rate();
        return more;
    }

    // Refills `ready`; false when nothing is left.
    bool refill()
    {
        ready.clear();
        readyPos = 0;
        while (ready.empty() && !finished) {
            std::vector<float> mono;
            double rate = AudioFileLoader::kSampleRate;
            const bool more = !sourceDone && sourceMore(mono, rate);
            if (!more) {
                sourceDone = true;
                if (resampler)
                    resampler->finish(ready);
                finished = true;
                break;
            }
            if (!resamplerChecked && rate > 0) {
                resamplerChecked = true;
                if (rate != AudioFileLoader::kSampleRate)
                    resampler = std::make_unique<StreamResampler>(rate, AudioFileLoader::kSampleRate);
            }
            if (resampler)
                resampler->process(mono.data(), mono.size(), ready);
            else
                ready.insert(ready.end(), mono.begin(), mono.end());
        }
        return !ready.empty();
    }
};

AudioFileStream::AudioFileStream(const QString& path, AudioFileLoader::ChannelMix mix)
    : d(std::make_unique<Private>())
{
    d->mix = mix;
    if (CafAudioReader::hasCafSignature(path)) {
        // Our own files decode exactly; a CAF we cannot read goes to FFmpeg below.
        try {
            d->caf.emplace(path);
        } catch (const AudioFileError& error) {
            if (error.kind() != AudioFileError::Kind::unsupported)
                throw;
        }
    }
    if (!d->caf)
        d->ffmpeg.emplace(path, mix);
}

AudioFileStream::~AudioFileStream() = default;

std::int64_t AudioFileStream::read(float* out, std::int64_t maxSamples)
{
    std::int64_t done = 0;
    while (done < maxSamples) {
        if (d->readyPos >= d->ready.size() && !d->refill())
            break;
        const auto take = std::min<std::int64_t>(
            maxSamples - done, static_cast<std::int64_t>(d->ready.size() - d->readyPos));
        std::copy_n(d->ready.data() + d->readyPos, take, out + done);
        d->readyPos += static_cast<size_t>(take);
        done += take;
    }
    return done;
}

std::optional<std::int64_t> AudioFileStream::knownLength() const
{
    if (!d->caf || d->caf->sampleRate() <= 0)
        return std::nullopt;
    const double rate = d->caf->sampleRate();
    if (rate == AudioFileLoader::kSampleRate)
        return d->caf->frameCount();
    return std::llround(static_cast<double>(d->caf->frameCount()) * AudioFileLoader::kSampleRate / rate);
}

std::optional<double> AudioFileStream::durationSeconds() const
{
    if (d->caf)
        return d->caf->sampleRate() > 0 ? std::optional(double(d->caf->frameCount()) / d->caf->sampleRate())
                                        : std::nullopt;
    return d->ffmpeg->durationSeconds();
}

std::int64_t AudioFileStream::countSamples(const QString& path, AudioFileLoader::ChannelMix mix)
{
    AudioFileStream stream(path, mix);
    if (auto known = stream.knownLength())
        return *known;
    std::vector<float> buffer(65536);
    std::int64_t total = 0;
    while (const std::int64_t got = stream.read(buffer.data(), static_cast<std::int64_t>(buffer.size())))
        total += got;
    return total;
}

std::vector<float> AudioFileLoader::load(const QString& path, ChannelMix mix)
{
    AudioFileStream stream(path, mix);
    std::vector<float> samples;
    if (auto known = stream.knownLength())
        samples.reserve(static_cast<size_t>(*known));
    std::vector<float> buffer(65536);
    while (const std::int64_t got = stream.read(buffer.data(), static_cast<std::int64_t>(buffer.size())))
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + got);
    return samples;
}

} // namespace velquin
