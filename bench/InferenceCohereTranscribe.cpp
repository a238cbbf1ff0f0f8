// Cohere Transcribe 2B at full size with random weights in the repository's layout (a FastConformer
// encoder of 48 layers of width 1280, a projection to the 8-layer transformer decoder of width
// 1024, 16,384 tokens; every linear layer in 8-bit MLX codes, the convolutions in F16), written
// once into the working folder. Measures one hour of speech-like audio recognised as the engine
// does it (blocks of at most 120 s, each read in chunks of at most 35 s) on 8 threads: total time,
// the encoder's share, CPU time of the whole process and peak resident memory.
//
// Random weights never end a chunk by themselves: each is capped at the tokens real speech gives
// (about four a second).
//
//   bench_InferenceCohereTranscribe --benchmark_filter='CohereHour/8/60'

#include "InferenceBenchModel.h"
#include "SpeechBench.h"

#include "Inference/Models/CohereTranscribe.h"
#include "Transcription/AudioBlockSplitter.h"

#include <QDir>
#include <QElapsedTimer>

using namespace velquin::inference;
using namespace velquin::bench;

namespace {

constexpr int kWidth = 1280, kLayers = 48, kHeads = 8, kFfn = 5120, kChannels = 256, kKernel = 9, kMels = 128;
constexpr int kHidden = 1024, kDecoderLayers = 8, kInner = 4096, kPositions = 1024, kVocab = 16384;
constexpr int kBits = 8, kGroup = 64;

QString folder()
{
    return QDir::current().filePath(QStringLiteral("cohere-transcribe-2b-bench"));
}

QByteArray varint(uint64_t n)
{
    QByteArray out;
    do {
        const auto byte = char(n & 0x7f);
        n >>= 7;
        out.append(n ? char(byte | 0x80) : byte);
    } while (n);
    return out;
}

// A SentencePiece model file: the tags the prompt needs at the front, then plain pieces.
QByteArray tokenizerModel()
{
    const QStringList tags { "<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|pnc|>",
        "<|nopnc|>", "<|startofcontext|>", "<|emo:undefined|>", "<|en|>", "<|noitn|>", "<|notimestamp|>",
        "<|nodiarize|>", QStringLiteral("\u2581") };
    QByteArray out;
    for (int i = 0; i < kVocab; ++i) {
        const QByteArray piece = (i < tags.size() ? tags[i] : QStringLiteral("\u2581w%1").arg(i)).toUtf8();
        const int kind = i == 0 ? 2 : i == 2 ? 3 : i < tags.size() - 1 ? 4 : 1;
        QByteArray entry = "\x0a" + varint(uint64_t(piece.size())) + piece + "\x18" + varint(uint64_t(kind));
        out += "\x0a" + varint(uint64_t(entry.size())) + entry;
    }
    return out;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

void ensureModel()
{
    const QString dir = folder();
    if (QFile::exists(dir + QStringLiteral("/config.json")))
        return;
    QDir().mkpath(dir);
    std::vector<Entry> e;
    auto floats = [&](const QString& name, std::vector<int64_t> shape, int kind) { addFloats(e, name, std::move(shape), kind); };
    auto linear = [&](const QString& name, int rows, int cols, bool bias = true) {
        addLinear(e, name, rows, cols, kBits, kGroup);
        if (bias)
            floats(name + QStringLiteral(".bias"), { rows }, 4);
    };
    auto norm = [&](const QString& name, int n) {
        floats(name + QStringLiteral(".weight"), { n }, 3);
        floats(name + QStringLiteral(".bias"), { n }, 4);
    };
    const QString pre = QStringLiteral("encoder.pre_encode.");
    floats(pre + QStringLiteral("conv.0.weight"), { kChannels, 3, 3, 1 }, 4);
    floats(pre + QStringLiteral("conv.0.bias"), { kChannels }, 4);
    for (int i : { 2, 5 }) {
        floats(pre + QStringLiteral("conv.%1.weight").arg(i), { kChannels, 3, 3, 1 }, 4);
        floats(pre + QStringLiteral("conv.%1.bias").arg(i), { kChannels }, 4);
        floats(pre + QStringLiteral("conv.%1.weight").arg(i + 1), { kChannels, 1, 1, kChannels }, 4);
        floats(pre + QStringLiteral("conv.%1.bias").arg(i + 1), { kChannels }, 4);
    }
    linear(pre + QStringLiteral("out"), kWidth, kChannels * (kMels / 8));
    for (int l = 0; l < kLayers; ++l) {
        const QString p = QStringLiteral("encoder.layers.%1.").arg(l);
        for (const char* n : { "norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out" })
            norm(p + QLatin1String(n), kWidth);
        for (const char* ff : { "feed_forward1", "feed_forward2" }) {
            linear(p + QLatin1String(ff) + QStringLiteral(".linear1"), kFfn, kWidth);
            linear(p + QLatin1String(ff) + QStringLiteral(".linear2"), kWidth, kFfn);
        }
        for (const char* proj : { "linear_q", "linear_k", "linear_v", "linear_out" })
            linear(p + QStringLiteral("self_attn.") + QLatin1String(proj), kWidth, kWidth);
        linear(p + QStringLiteral("self_attn.linear_pos"), kWidth, kWidth, false);
        floats(p + QStringLiteral("self_attn.pos_bias_u"), { kHeads, kWidth / kHeads }, 4);
        floats(p + QStringLiteral("self_attn.pos_bias_v"), { kHeads, kWidth / kHeads }, 4);
        floats(p + QStringLiteral("conv.pointwise_conv1.weight"), { 2 * kWidth, 1, kWidth }, 4);
        floats(p + QStringLiteral("conv.pointwise_conv1.bias"), { 2 * kWidth }, 4);
        floats(p + QStringLiteral("conv.depthwise_conv.weight"), { kWidth, kKernel, 1 }, 4);
        floats(p + QStringLiteral("conv.depthwise_conv.bias"), { kWidth }, 4);
        norm(p + QStringLiteral("conv.batch_norm"), kWidth);
        floats(p + QStringLiteral("conv.batch_norm.running_mean"), { kWidth }, 4);
        floats(p + QStringLiteral("conv.batch_norm.running_var"), { kWidth }, 3);
        floats(p + QStringLiteral("conv.pointwise_conv2.weight"), { kWidth, 1, kWidth }, 4);
        floats(p + QStringLiteral("conv.pointwise_conv2.bias"), { kWidth }, 4);
    }
    linear(QStringLiteral("encoder_decoder_proj"), kHidden, kWidth);
    const QString emb = QStringLiteral("transf_decoder._embedding.");
    addLinear(e, emb + QStringLiteral("token_embedding"), kVocab, kHidden, kBits, kGroup);
    floats(emb + QStringLiteral("position_embedding.pos_enc"), { kPositions, kHidden }, 4);
    norm(emb + QStringLiteral("layer_norm"), kHidden);
    for (int l = 0; l < kDecoderLayers; ++l) {
        const QString p = QStringLiteral("transf_decoder._decoder.layers.%1.").arg(l);
        for (const char* n : { "layer_norm_1", "layer_norm_2", "layer_norm_3" })
            norm(p + QLatin1String(n), kHidden);
        for (const char* sub : { "first_sub_layer", "second_sub_layer" })
            for (const char* proj : { "query_net", "key_net", "value_net", "out_projection" })
                linear(p + QLatin1String(sub) + QLatin1Char('.') + QLatin1String(proj), kHidden, kHidden);
        linear(p + QStringLiteral("third_sub_layer.dense_in"), kInner, kHidden);
        linear(p + QStringLiteral("third_sub_layer.dense_out"), kHidden, kInner);
    }
    norm(QStringLiteral("transf_decoder._decoder.final_layer_norm"), kHidden);
    linear(QStringLiteral("log_softmax.mlp.layer0"), kVocab, kHidden);
    writeShard(dir + QStringLiteral("/model.safetensors"), e);
    writeFile(dir + QStringLiteral("/tokenizer.model"), tokenizerModel());

    const QJsonObject encoder { { "feat_in", kMels }, { "n_layers", kLayers }, { "d_model", kWidth },
        { "subsampling", "dw_striding" }, { "subsampling_factor", 8 }, { "subsampling_conv_channels", kChannels },
        { "ff_expansion_factor", kFfn / kWidth }, { "self_attention_model", "rel_pos" }, { "n_heads", kHeads },
        { "xscaling", false }, { "conv_kernel_size", kKernel }, { "conv_norm_type", "batch_norm" } };
    const QJsonObject decoder { { "hidden_size", kHidden }, { "inner_size", kInner },
        { "num_attention_heads", kHeads }, { "num_layers", kDecoderLayers }, { "max_sequence_length", kPositions },
        { "hidden_act", "relu" } };
    const QJsonObject config { { "model_type", "cohere_asr" }, { "vocab_size", kVocab }, { "max_audio_clip_s", 35 },
        { "preprocessor", QJsonObject { { "features", kMels }, { "n_fft", 512 } } }, { "encoder", encoder },
        { "transf_decoder", QJsonObject { { "config_dict", decoder } } },
        { "quantization", QJsonObject { { "group_size", kGroup }, { "bits", kBits } } } };
    writeFile(dir + QStringLiteral("/config.json"), QJsonDocument(config).toJson());
}

void BM_CohereHour(benchmark::State& state)
{
    const int threads = int(state.range(0));
    const auto minutes = size_t(state.range(1));
    ensureModel();
    std::vector<float> audio = speechLikeHour();
    audio.resize(std::min(audio.size(), minutes * 60 * 16000));
    // The engine's blocks, then the chunks the recogniser reads each in.
    std::vector<std::pair<size_t, size_t>> chunks;
    for (const velquin::SampleRange& block : velquin::splitAudioIntoBlocks(audio, 16000, 120, 5)) {
        const std::span<const float> samples(audio.data() + block.start, size_t(block.length()));
        for (const velquin::SampleRange& c : velquin::splitAudioIntoBlocks(samples, 16000, 35, 5))
            chunks.emplace_back(size_t(block.start + c.start), size_t(block.start + c.end));
    }
    resetPeakRss();
    auto model = CohereTranscribe::load(folder(), { .threads = threads });
    runSpeechPieces(
        state, audio, chunks, [&](std::span<const float> speech) { return model->encode(speech); },
        [&](const std::vector<float>& encoded, std::span<const float> speech) {
            return model->generateFrom(encoded, QStringLiteral("en"), 4 * int(double(speech.size()) / 16000.0));
        });
    const double audioSeconds = double(audio.size()) / 16000.0;
    state.SetLabel(QStringLiteral("%1 threads, %2 min of audio, %3 chunks")
                       .arg(threads)
                       .arg(audioSeconds / 60.0, 0, 'f', 1)
                       .arg(chunks.size())
                       .toStdString());
}

} // namespace

// Arguments: threads, minutes of audio (the hour, or its first ten minutes for a quick figure).
BENCHMARK(BM_CohereHour)->Args({ 8, 60 })->Args({ 8, 10 })->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
