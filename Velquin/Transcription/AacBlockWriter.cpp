#include "Transcription/AacBlockWriter.h"

#include "Audio/AudioFileError.h"

#include <QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <vector>

namespace velquin {

namespace {

QString ffmpegError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

} // namespace

struct AacBlockWriter::Private
{
    QString path;
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<float> pending;
    int64_t pts = 0;
    bool headerWritten = false;
    bool finished = false;

    [[noreturn]] void fail(const QString& what, int code) const
    {
        throw AudioFileError(AudioFileError::Kind::cannotOpen,
            QStringLiteral("Cannot write the upload block %1: %2 (%3)").arg(path, what, ffmpegError(code)));
    }

    void drain()
    {
        for (;;) {
            const int rc = avcodec_receive_packet(encoder, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0)
                fail(QStringLiteral("encoding failed"), rc);
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (int w = av_interleaved_write_frame(format, packet); w < 0)
                fail(QStringLiteral("writing failed"), w);
        }
    }

    void encode(const float* samples, int count)
    {
        if (int rc = av_frame_make_writable(frame); rc < 0)
            fail(QStringLiteral("no frame buffer"), rc);
        frame->nb_samples = count;
        std::copy_n(samples, count, reinterpret_cast<float*>(frame->data[0]));
        frame->pts = pts;
        pts += count;
        if (int rc = avcodec_send_frame(encoder, frame); rc < 0)
            fail(QStringLiteral("encoding failed"), rc);
        drain();
    }

    void release()
    {
        if (format) {
            if (format->pb)
                avio_closep(&format->pb);
            avformat_free_context(format);
            format = nullptr;
        }
        avcodec_free_context(&encoder);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

AacBlockWriter::AacBlockWriter(const QString& path, int sampleRate, int bitRate)
    : d(std::make_unique<Private>())
{
    // The encoder reports its statistics on every close; only errors belong in our output.
    static const bool quiet = [] {
        if (av_log_get_level() == AV_LOG_INFO)
            av_log_set_level(AV_LOG_ERROR);
        return true;
    }();
    Q_UNUSED(quiet);
    d->path = path;
    try {
        const QByteArray native = QFile::encodeName(path);
        // The container follows the ".m4a" name.
        if (int rc = avformat_alloc_output_context2(&d->format, nullptr, nullptr, native.constData());
            rc < 0 || !d->format)
            d->fail(QStringLiteral("no MPEG-4 muxer"), rc);
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec)
            d->fail(QStringLiteral("no AAC encoder"), AVERROR_ENCODER_NOT_FOUND);
        d->encoder = avcodec_alloc_context3(codec);
        if (!d->encoder)
            d->fail(QStringLiteral("no encoder"), AVERROR(ENOMEM));
        d->encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        d->encoder->sample_rate = sampleRate;
        d->encoder->bit_rate = bitRate;
        d->encoder->profile = FF_PROFILE_AAC_LOW;
        av_channel_layout_default(&d->encoder->ch_layout, 1);
        d->encoder->time_base = AVRational { 1, sampleRate };
        if (d->format->oformat->flags & AVFMT_GLOBALHEADER)
            d->encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The fast coder: several times quicker than the default search, and speech at this rate
        // loses nothing a transcriber hears.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "aac_coder", "fast", 0);
        const int opened = avcodec_open2(d->encoder, codec, &options);
        av_dict_free(&options);
        if (int rc = opened; rc < 0)
            d->fail(QStringLiteral("the encoder refused the settings"), rc);
        d->stream = avformat_new_stream(d->format, nullptr);
        if (!d->stream)
            d->fail(QStringLiteral("no stream"), AVERROR(ENOMEM));
        d->stream->time_base = d->encoder->time_base;
        if (int rc = avcodec_parameters_from_context(d->stream->codecpar, d->encoder); rc < 0)
            d->fail(QStringLiteral("no stream parameters"), rc);
        if (int rc = avio_open(&d->format->pb, native.constData(), AVIO_FLAG_WRITE); rc < 0)
            d->fail(QStringLiteral("cannot create the file"), rc);
        if (int rc = avformat_write_header(d->format, nullptr); rc < 0)
            d->fail(QStringLiteral("cannot write the header"), rc);
        d->headerWritten = true;
        d->frame = av_frame_alloc();
        d->packet = av_packet_alloc();
        if (!d->frame || !d->packet)
            d->fail(QStringLiteral("no frame buffer"), AVERROR(ENOMEM));
        d->frame->format = AV_SAMPLE_FMT_FLTP;
        d->frame->sample_rate = sampleRate;
        av_channel_layout_default(&d->frame->ch_layout, 1);
        d->frame->nb_samples = d->encoder->frame_size;
        if (int rc = av_frame_get_buffer(d->frame, 0); rc < 0)
            d->fail(QStringLiteral("no frame buffer"), rc);
        d->pending.reserve(size_t(d->encoder->frame_size));
    } catch (...) {
        d->release();
        throw;
    }
}

AacBlockWriter::~AacBlockWriter()
{
    d->release();
}

void AacBlockWriter::write(std::span<const float> samples)
{
    const size_t frameSize = size_t(d->encoder->frame_size);
    size_t pos = 0;
    if (!d->pending.empty()) {
        const size_t take = std::min(frameSize - d->pending.size(), samples.size());
        d->pending.insert(d->pending.end(), samples.begin(), samples.begin() + take);
        pos = take;
        if (d->pending.size() < frameSize)
            return;
        d->encode(d->pending.data(), int(frameSize));
        d->pending.clear();
    }
    while (samples.size() - pos >= frameSize) {
        d->encode(samples.data() + pos, int(frameSize));
        pos += frameSize;
    }
    d->pending.insert(d->pending.end(), samples.begin() + pos, samples.end());
}

void AacBlockWriter::finish()
{
    if (d->finished)
        return;
    d->finished = true;
    if (!d->pending.empty())
        d->encode(d->pending.data(), int(d->pending.size()));
    d->pending.clear();
    if (int rc = avcodec_send_frame(d->encoder, nullptr); rc < 0)
        d->fail(QStringLiteral("encoding failed"), rc);
    d->drain();
    if (int rc = av_write_trailer(d->format); rc < 0)
        d->fail(QStringLiteral("cannot finish the file"), rc);
    if (int rc = avio_closep(&d->format->pb); rc < 0)
        d->fail(QStringLiteral("cannot close the file"), rc);
}

void AacBlockWriter::writeFile(
    const QString& path, std::span<const float> samples, int sampleRate, int bitRate)
{
    AacBlockWriter writer(path, sampleRate, bitRate);
    writer.write(samples);
    writer.finish();
}

} // namespace velquin
