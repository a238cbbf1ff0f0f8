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

#include <cmath>
#include <memory>
#include <optional>

namespace velquin {

namespace {

// FFmpeg's names of the containers whose audio we read.
constexpr const char* kAudioFormats = "caf,wav,w64,aiff,mov,mp4,m4a,mp3,aac,flac,ogg,matroska,webm";

QString ffmpegError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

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

std::vector<float> loadWithFFmpeg(const QString& path, AudioFileLoader::ChannelMix mix, double& rate)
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
            QStringLiteral("Cannot open %1: %2").arg(path, ffmpegError(opened)));
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
        rawFormat, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (int rc = avformat_find_stream_info(format.get(), nullptr); rc < 0)
        throw AudioFileError(
            AudioFileError::Kind::damaged, QStringLiteral("Cannot read %1: %2").arg(path, ffmpegError(rc)));

    const AVCodec* codec = nullptr;
    const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex == AVERROR_STREAM_NOT_FOUND)
        throw AudioFileError(
            AudioFileError::Kind::noAudioTrack, QStringLiteral("No audio track in %1").arg(path));
    if (streamIndex < 0 || !codec)
        throw AudioFileError(
            AudioFileError::Kind::unsupported, QStringLiteral("Cannot decode the audio of %1").arg(path));

    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!decoder || avcodec_parameters_to_context(decoder.get(), format->streams[streamIndex]->codecpar) < 0
        || avcodec_open2(decoder.get(), codec, nullptr) < 0)
        throw AudioFileError(
            AudioFileError::Kind::unsupported, QStringLiteral("Cannot decode the audio of %1").arg(path));

    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(
        av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(
        av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> converter(
        nullptr, [](SwrContext* s) { swr_free(&s); });
    int converterRate = 0;
    int converterChannels = 0;
    int converterFormat = -1;

    std::vector<float> mono;
    std::vector<float> interleaved;
    rate = 0;

    auto drainFrames = [&]() {
        for (;;) {
            const int rc = avcodec_receive_frame(decoder.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0)
                throw AudioFileError(AudioFileError::Kind::damaged,
                    QStringLiteral("Cannot decode the audio of %1: %2").arg(path, ffmpegError(rc)));
            const int channels = frame->ch_layout.nb_channels;
            if (channels <= 0 || frame->sample_rate <= 0)
                continue;
            // A damaged header may claim any rate; converting 1 Hz to 16 kHz would ask for
            // gigabytes. Audio files come between 1 kHz and 384 kHz, as our own reader expects.
            if (frame->sample_rate < 1000 || frame->sample_rate > 384000)
                throw AudioFileError(AudioFileError::Kind::unsupported,
                    QStringLiteral("%1 has an unsupported sample rate (%2 Hz)")
                        .arg(path)
                        .arg(frame->sample_rate));
            if (rate == 0)
                rate = frame->sample_rate;
            if (frame->sample_rate != static_cast<int>(rate))
                throw AudioFileError(AudioFileError::Kind::unsupported,
                    QStringLiteral("The sample rate of %1 changes midway").arg(path));
            if (!converter || converterRate != frame->sample_rate || converterChannels != channels
                || converterFormat != frame->format) {
                SwrContext* raw = nullptr;
                // Only the sample format changes here; channels are mixed and the rate converted below.
                if (swr_alloc_set_opts2(&raw, &frame->ch_layout, AV_SAMPLE_FMT_FLT, frame->sample_rate,
                        &frame->ch_layout, static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                        nullptr)
                        < 0
                    || swr_init(raw) < 0) {
                    swr_free(&raw);
                    throw AudioFileError(AudioFileError::Kind::unsupported,
                        QStringLiteral("Cannot convert the audio of %1").arg(path));
                }
                converter.reset(raw);
                converterRate = frame->sample_rate;
                converterChannels = channels;
                converterFormat = frame->format;
            }
            interleaved.resize(static_cast<size_t>(frame->nb_samples) * static_cast<size_t>(channels));
            auto* out = reinterpret_cast<uint8_t*>(interleaved.data());
            const int converted = swr_convert(converter.get(), &out, frame->nb_samples,
                const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            if (converted < 0)
                throw AudioFileError(AudioFileError::Kind::damaged,
                    QStringLiteral("Cannot convert the audio of %1").arg(path));
            const std::vector<float> part
                = mixDown(interleaved.data(), static_cast<size_t>(converted), channels, mix);
            mono.insert(mono.end(), part.begin(), part.end());
        }
    };

    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == streamIndex) {
            const int rc = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN))
                throw AudioFileError(AudioFileError::Kind::damaged,
                    QStringLiteral("Cannot decode the audio of %1: %2").arg(path, ffmpegError(rc)));
            drainFrames();
        } else {
            av_packet_unref(packet.get());
        }
    }
    avcodec_send_packet(decoder.get(), nullptr);
    drainFrames();
    if (rate == 0)
        rate = AudioFileLoader::kSampleRate;
    return mono;
}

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

std::vector<float> AudioFileLoader::load(const QString& path, ChannelMix mix)
{
    if (CafAudioReader::hasCafSignature(path)) {
        // Our own files decode exactly; a CAF we cannot read goes to FFmpeg below.
        std::optional<CafAudioReader> reader;
        try {
            reader.emplace(path);
        } catch (const AudioFileError& error) {
            if (error.kind() != AudioFileError::Kind::unsupported)
                throw;
        }
        if (reader) {
            std::vector<float> samples = reader->readAll();
            if (reader->channels() > 1)
                samples = mixDown(samples.data(), samples.size() / static_cast<size_t>(reader->channels()),
                    reader->channels(), mix);
            return resample(samples, reader->sampleRate(), kSampleRate);
        }
    }
    double rate = 0;
    std::vector<float> samples = loadWithFFmpeg(path, mix, rate);
    return resample(samples, rate, kSampleRate);
}

} // namespace velquin
