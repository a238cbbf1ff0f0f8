#include "Inference/Models/Qwen3Asr.h"

#include "Inference/Blas.h"
#include "Inference/InferenceError.h"
#include "Inference/ModelConfig.h"
#include "Inference/Models/FloatProducts.h"
#include "Inference/Models/Qwen3.h"
#include "Inference/Models/WhisperKernels.h"
#include "Inference/Models/WhisperMel.h"
#include "Inference/Quantized.h"
#include "Inference/Safetensors.h"
#include "Inference/ThreadPool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

namespace velquin::inference {

namespace {

constexpr int kKernel = 3;

// Frames (or bins) left by one convolution of kernel 3, stride 2 and padding 1.
int halved(int n)
{
    return (n - 1) / 2 + 1;
}

int afterConvolutions(int n)
{
    return halved(halved(halved(n)));
}

QJsonObject readJsonObject(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw InferenceError(QStringLiteral("%1 cannot be read").arg(QFileInfo(path).fileName()));
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw InferenceError(QStringLiteral("%1 is not a JSON object (%2)").arg(QFileInfo(path).fileName(), error.errorString()));
    return doc.object();
}

// The Qwen2 tokenizer of vocab.json, merges.txt and tokenizer_config.json, put together as the
// tokenizer.json the same tokens would have: byte-level BPE after Qwen2's word pattern, the added
// tokens of the configuration's "added_tokens_decoder".
Tokenizer loadQwen2Tokenizer(const QString& folder)
{
    const QDir dir(folder);
    if (QFileInfo::exists(dir.filePath(QStringLiteral("tokenizer.json"))))
        return Tokenizer::loadFolder(std::filesystem::path(folder.toStdString()));
    const QJsonObject vocab = readJsonObject(dir.filePath(QStringLiteral("vocab.json")));
    QFile mergesFile(dir.filePath(QStringLiteral("merges.txt")));
    if (!mergesFile.open(QIODevice::ReadOnly))
        throw InferenceError(QStringLiteral("merges.txt cannot be read in %1").arg(folder));
    QJsonArray merges;
    for (const QByteArray& raw : mergesFile.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("#version")))
            continue;
        merges.append(line);
    }
    const QString configPath = dir.filePath(QStringLiteral("tokenizer_config.json"));
    const QJsonObject config = readJsonObject(configPath);
    QJsonArray added;
    const QJsonObject decoderTable = config.value(QLatin1String("added_tokens_decoder")).toObject();
    for (auto it = decoderTable.begin(); it != decoderTable.end(); ++it) {
        bool ok = false;
        const int id = it.key().toInt(&ok);
        QJsonObject token = it.value().toObject();
        if (!ok || !token.value(QLatin1String("content")).isString())
            throw InferenceError(QStringLiteral("tokenizer_config.json: added token \"%1\" is not an id with a content").arg(it.key()));
        token.insert(QStringLiteral("id"), id);
        added.append(token);
    }
    const QJsonObject byteLevel { { QStringLiteral("type"), QStringLiteral("ByteLevel") },
        { QStringLiteral("add_prefix_space"), false }, { QStringLiteral("trim_offsets"), false },
        { QStringLiteral("use_regex"), false } };
    const QString pattern = QStringLiteral(
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
    const QJsonObject split { { QStringLiteral("type"), QStringLiteral("Split") },
        { QStringLiteral("pattern"), QJsonObject { { QStringLiteral("Regex"), pattern } } },
        { QStringLiteral("behavior"), QStringLiteral("Isolated") }, { QStringLiteral("invert"), false } };
    const QJsonObject root {
        { QStringLiteral("version"), QStringLiteral("1.0") },
        { QStringLiteral("added_tokens"), added },
        { QStringLiteral("normalizer"), QJsonObject { { QStringLiteral("type"), QStringLiteral("NFC") } } },
        { QStringLiteral("pre_tokenizer"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("Sequence") },
                { QStringLiteral("pretokenizers"), QJsonArray { split, byteLevel } } } },
        { QStringLiteral("decoder"), byteLevel },
        { QStringLiteral("model"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("BPE") }, { QStringLiteral("vocab"), vocab },
                { QStringLiteral("merges"), merges }, { QStringLiteral("byte_fallback"), false } } },
    };
    QFile configFile(configPath);
    configFile.open(QIODevice::ReadOnly);
    const QByteArray configJson = configFile.readAll();
    const QByteArray tokenizerJson = QJsonDocument(root).toJson(QJsonDocument::Compact);
    return Tokenizer::fromJson(std::string_view(tokenizerJson.constData(), size_t(tokenizerJson.size())),
        std::string_view(configJson.constData(), size_t(configJson.size())), "vocab.json");
}

struct EncoderLayer
{
    std::vector<float> attnNormW, attnNormB, finalNormW, finalNormB;
    PanelMatrix q, k, v, o, fc1, fc2;
    std::vector<float> qB, kB, vB, oB, fc1B, fc2B;
};

// One piece's spectrogram, [kMelBins][frames].
struct MelInput
{
    std::span<const float> mel;
    int frames = 0;
};

// A 3x3 convolution of stride 2 as a matrix: [out][kh][kw][in] and a bias.
struct Convolution
{
    int in = 0, out = 0;
    PanelMatrix weight;
    std::vector<float> bias;
};

} // namespace

Qwen3AsrOutput Qwen3AsrOutput::parse(const QString& raw)
{
    static const QString tag = QStringLiteral("<asr_text>");
    const qsizetype at = raw.indexOf(tag);
    if (at < 0)
        return { QString(), raw.trimmed() };
    QString language = raw.left(at).trimmed();
    if (language.startsWith(QLatin1String("language")))
        language = language.mid(8).trimmed();
    // The model names no language when it heard none.
    if (language.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
        language.clear();
    return { language, raw.mid(at + tag.size()).trimmed() };
}

struct Qwen3Asr::Impl
{
    QString folder;
    int width = 0, layers = 0, heads = 0, ffn = 0, outputDim = 0, channels = 0, positions = 0;
    int chunkFrames = 0; // mel frames per convolution chunk
    int windowChunks = 0; // chunks per attention window
    int audioToken = 0;
    std::unique_ptr<SafetensorsSet> weights;
    std::unique_ptr<ThreadPool> pool;
    const KernelSet* kernels = nullptr;
    const WhisperKernels* elementwise = nullptr;
    Convolution conv[3];
    PanelMatrix convOut, proj1, proj2;
    std::vector<float> proj1B, proj2B, lnPostW, lnPostB;
    std::vector<EncoderLayer> encoder;
    std::vector<float> sinusoids; // [positions][width]
    std::unique_ptr<WhisperMel> mel;
    std::unique_ptr<Decoder> decoder;
    std::optional<Tokenizer> tokenizer;
    std::vector<int> prefix, suffix, endTokens;
    // Whether the decoder's cache starts with the prompt's opening, which every utterance shares:
    // the next prompt then goes on from there.
    bool prefixCached = false;
    Timings timings;

    std::vector<float> readVector(const QString& name, int64_t size) const
    {
        const TensorView& t = weights->tensor(name);
        if ((t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16) || t.rank() != 1 || t.dim(0) != size)
            throw InferenceError(QStringLiteral("%1: tensor \"%2\" holds %3 %4; expected a float vector of %5")
                                     .arg(QFileInfo(t.file).fileName(), name, QLatin1String(dtypeName(t.dtype)), t.shapeText())
                                     .arg(size));
        return toFloatVector(t);
    }

    Convolution readConvolution(const QString& module, int in, int out) const
    {
        const QString name = module + QStringLiteral(".weight");
        const TensorView& t = weights->tensor(name);
        const bool floats = t.dtype == DType::F32 || t.dtype == DType::F16 || t.dtype == DType::BF16;
        const bool mlx = t.rank() == 4 && t.dim(0) == out && t.dim(1) == kKernel && t.dim(2) == kKernel && t.dim(3) == in;
        const bool torch = t.rank() == 4 && t.dim(0) == out && t.dim(1) == in && t.dim(2) == kKernel && t.dim(3) == kKernel;
        if (!floats || (!mlx && !torch))
            throw InferenceError(QStringLiteral("%1: tensor \"%2\" holds %3 %4; expected a float convolution [%5, 3, 3, %6]")
                                     .arg(QFileInfo(t.file).fileName(), name, QLatin1String(dtypeName(t.dtype)), t.shapeText())
                                     .arg(out)
                                     .arg(in));
        Convolution c;
        c.in = in;
        c.out = out;
        std::vector<float> w = toFloatVector(t);
        if (!mlx) {
            std::vector<float> reordered(w.size());
            for (int o = 0; o < out; ++o)
                for (int i = 0; i < in; ++i)
                    for (int k = 0; k < kKernel * kKernel; ++k)
                        reordered[(size_t(o) * 9 + size_t(k)) * size_t(in) + size_t(i)] = w[(size_t(o) * in + size_t(i)) * 9 + size_t(k)];
            w = std::move(reordered);
        }
        c.weight = PanelMatrix::fromFloats(w.data(), out, kKernel * kKernel * in);
        c.bias = readVector(module + QStringLiteral(".bias"), out);
        return c;
    }

    // One convolution of stride 2 over `images` inputs of [frames][bins][in] each, GELU after it;
    // output [images][halved(frames)][halved(bins)][out]. `columns` is scratch for the unfolded input.
    void convolve(const Convolution& c, const float* input, int images, int frames, int bins, float* output,
        std::vector<float>& columns) const
    {
        const int outFrames = halved(frames), outBins = halved(bins);
        const int perImage = outFrames * outBins;
        const int rows = images * perImage;
        const int width = 9 * c.in;
        const size_t inputSize = size_t(frames) * size_t(bins) * size_t(c.in);
        columns.resize(size_t(rows) * size_t(width));
        constexpr int block = 32;
        pool->parallelFor((rows + block - 1) / block, [&](int task, int) {
            const int r1 = std::min(rows, (task + 1) * block);
            for (int r = task * block; r < r1; ++r) {
                const float* image = input + size_t(r / perImage) * inputSize;
                const int t = (r % perImage) / outBins, f = r % outBins;
                float* row = columns.data() + size_t(r) * size_t(width);
                for (int kh = 0; kh < kKernel; ++kh) {
                    for (int kw = 0; kw < kKernel; ++kw) {
                        // kh runs over the bins, kw over the frames.
                        const int bin = 2 * f + kh - 1, frame = 2 * t + kw - 1;
                        float* dst = row + size_t(kh * kKernel + kw) * size_t(c.in);
                        if (bin < 0 || bin >= bins || frame < 0 || frame >= frames)
                            std::fill_n(dst, c.in, 0.0f);
                        else
                            std::copy_n(image + (size_t(frame) * bins + size_t(bin)) * size_t(c.in), c.in, dst);
                    }
                }
            }
        });
        const WhisperKernels& e = *elementwise;
        multiply(*pool, columns.data(), width, rows, c.weight, output, c.out, false,
            [&](int t0, int t1, int c0, int c1) {
                for (int t = t0; t < t1; ++t)
                    e.biasGelu(output + size_t(t) * c.out + c0, c.bias.data() + c0, c1 - c0);
            });
    }

    // y = W x + b for `count` rows, then GELU when asked.
    void linear(const PanelMatrix& w, const std::vector<float>& bias, const float* x, int count, float* y,
        bool gelu = false) const
    {
        const int n = w.rows();
        const float* b = bias.empty() ? nullptr : bias.data();
        const WhisperKernels& e = *elementwise;
        multiply(*pool, x, w.cols(), count, w, y, n, false, [&](int t0, int t1, int c0, int c1) {
            for (int t = t0; t < t1; ++t) {
                float* row = y + size_t(t) * size_t(n);
                if (gelu) {
                    e.biasGelu(row + c0, b ? b + c0 : nullptr, c1 - c0);
                } else if (b) {
                    for (int i = c0; i < c1; ++i)
                        row[i] += b[i];
                }
            }
        });
    }

    void normRows(const float* x, int count, const std::vector<float>& w, const std::vector<float>& b, float* out) const
    {
        pool->parallelFor(count, [&](int t, int) {
            layerNorm(x + size_t(t) * width, w.data(), b.data(), width, out + size_t(t) * width);
        });
    }

    // Attention of every row to the rows of its own window, each head apart. `windows` holds each
    // window's first row and row count.
    void attendWindows(const float* q, const float* k, const float* v, const std::vector<std::pair<int, int>>& windows,
        float* out, std::vector<float>& scores) const
    {
        const int hd = width / heads;
        const float scale = 1.0f / std::sqrt(float(hd));
        int longest = 0;
        for (const auto& [first, n] : windows)
            longest = std::max(longest, n);
        const size_t perWorker = size_t(longest) * size_t(longest);
        scores.resize(perWorker * size_t(pool->size()));
        pool->parallelFor(int(windows.size()) * heads, [&](int task, int worker) {
            const auto [r0, n] = windows[size_t(task / heads)];
            const int h = task % heads;
            float* s = scores.data() + size_t(worker) * perWorker;
            const size_t at = size_t(r0) * size_t(width) + size_t(h) * size_t(hd);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, hd, scale, q + at, width, k + at, width, 0.0f, s, n);
            for (int i = 0; i < n; ++i)
                elementwise->softmax(s + size_t(i) * n, n, n);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, hd, n, 1.0f, s, n, v + at, width, 0.0f, out + at, width);
        });
    }

    std::vector<std::vector<float>> encodeMels(std::span<const MelInput> pieces, std::stop_token stop);
};

Qwen3Asr::Qwen3Asr()
    : d(std::make_unique<Impl>())
{
}

Qwen3Asr::~Qwen3Asr() = default;

std::unique_ptr<Qwen3Asr> Qwen3Asr::load(const QString& folder, const DecoderOptions& options)
{
    std::unique_ptr<Qwen3Asr> model(new Qwen3Asr);
    Impl& m = *model->d;
    m.folder = folder;
    const ModelConfig root = ModelConfig::load(folder);
    const ModelConfig thinker = root.root().contains(QLatin1String("thinker_config"))
        ? root.section(QStringLiteral("thinker_config"))
        : root;
    const ModelConfig audio = thinker.section(QStringLiteral("audio_config"));
    m.width = audio.integer(QStringLiteral("d_model"), 1, 1 << 14);
    m.layers = audio.integer(QStringLiteral("encoder_layers"), 1, 256);
    m.heads = audio.integer(QStringLiteral("encoder_attention_heads"), 1, 256);
    m.ffn = audio.integer(QStringLiteral("encoder_ffn_dim"), 1, 1 << 16);
    m.outputDim = audio.integer(QStringLiteral("output_dim"), 1, 1 << 16);
    m.channels = audio.integer(QStringLiteral("downsample_hidden_size"), 1, 1 << 12, 480);
    m.positions = audio.integer(QStringLiteral("max_source_positions"), 1, 1 << 16, 1500);
    const int melBins = audio.integer(QStringLiteral("num_mel_bins"), kMelBins, kMelBins, kMelBins);
    const int window = audio.integer(QStringLiteral("n_window"), 1, 1 << 12, 50);
    const int windowInfer = audio.integer(QStringLiteral("n_window_infer"), 1, 1 << 16, 800);
    m.chunkFrames = 2 * window;
    m.windowChunks = windowInfer / m.chunkFrames;
    if (m.windowChunks < 1 || windowInfer % m.chunkFrames != 0)
        audio.fail(QStringLiteral("\"n_window_infer\" (%1) is not a multiple of twice \"n_window\" (%2)").arg(windowInfer).arg(window));
    if (m.width % m.heads != 0)
        audio.fail(QStringLiteral("\"d_model\" (%1) is not a multiple of the heads (%2)").arg(m.width).arg(m.heads));
    if (afterConvolutions(m.chunkFrames) > m.positions)
        audio.fail(QStringLiteral("a chunk gives more positions than \"max_source_positions\""));
    const QString activation = audio.root().value(QLatin1String("activation_function")).toString(QStringLiteral("gelu"));
    if (activation != QLatin1String("gelu"))
        audio.fail(QStringLiteral("the audio activation \"%1\" is not supported").arg(activation));

    // The text model reads the quantisation at the file's root. Its multimodal rotary sections all
    // carry the same position for speech, so they are ordinary rotary positions.
    QJsonObject text = thinker.section(QStringLiteral("text_config")).root();
    for (const QString& key : { QStringLiteral("quantization"), QStringLiteral("quantization_config") }) {
        if (!text.contains(key) && root.root().contains(key))
            text.insert(key, root.root().value(key));
    }
    const QJsonObject scaling = text.value(QLatin1String("rope_scaling")).toObject();
    if (scaling.contains(QLatin1String("mrope_section")))
        text.remove(QStringLiteral("rope_scaling"));
    const ModelConfig textConfig(text, root.path());
    if (textConfig.integer(QStringLiteral("hidden_size"), 1, 1 << 16) != m.outputDim)
        audio.fail(QStringLiteral("\"output_dim\" (%1) is not the text model's \"hidden_size\"").arg(m.outputDim));

    m.tokenizer.emplace(loadQwen2Tokenizer(folder));
    const Tokenizer& tok = *m.tokenizer;
    auto special = [&](const char* name) {
        const std::optional<int32_t> id = tok.tokenToId(name);
        if (!id)
            throw InferenceError(QStringLiteral("The tokenizer in %1 has no \"%2\" token").arg(folder, QLatin1String(name)));
        return int(*id);
    };
    m.audioToken = thinker.integer(QStringLiteral("audio_token_id"), 0, 1 << 24, special("<|audio_pad|>"));
    for (const char* end : { "<|im_end|>", "<|endoftext|>" })
        m.endTokens.push_back(special(end));
    for (int32_t id : tok.endOfTurnTokenIds())
        m.endTokens.push_back(id);
    const std::string prefix = "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>";
    const std::string suffix = "<|audio_end|><|im_end|>\n<|im_start|>assistant\n";
    for (int32_t id : tok.encode(prefix))
        m.prefix.push_back(id);
    for (int32_t id : tok.encode(suffix))
        m.suffix.push_back(id);

    m.weights = std::make_unique<SafetensorsSet>(folder);
    m.pool = std::make_unique<ThreadPool>(options.threads);
    m.kernels = options.kernels ? options.kernels : &bestKernels();
    m.elementwise = &WhisperKernels::best();
    singleThreadedBlas();
    const QuantizationConfig quantization = QuantizationConfig::fromConfig(root.root(), root.path());
    // The encoder's matrices in bfloat16 panels, made once here: the product kernels read them as
    // they are, and the mapping's pages of them are given back.
    auto linear = [&](const QString& module, int rows, int cols) {
        const Linear w = Linear::load(*m.weights, quantization, QStringLiteral("audio_tower.") + module, rows, cols);
        PanelMatrix panels = PanelMatrix::fromLinear(w, *m.kernels, *m.pool);
        w.releasePages();
        return panels;
    };
    auto vec = [&](const QString& name, int size) { return m.readVector(QStringLiteral("audio_tower.") + name, size); };

    const int w = m.width;
    m.conv[0] = m.readConvolution(QStringLiteral("audio_tower.conv2d1"), 1, m.channels);
    m.conv[1] = m.readConvolution(QStringLiteral("audio_tower.conv2d2"), m.channels, m.channels);
    m.conv[2] = m.readConvolution(QStringLiteral("audio_tower.conv2d3"), m.channels, m.channels);
    m.convOut = linear(QStringLiteral("conv_out"), w, m.channels * afterConvolutions(melBins));
    for (int i = 0; i < m.layers; ++i) {
        const QString p = QStringLiteral("layers.%1.").arg(i);
        EncoderLayer l;
        l.attnNormW = vec(p + QStringLiteral("self_attn_layer_norm.weight"), w);
        l.attnNormB = vec(p + QStringLiteral("self_attn_layer_norm.bias"), w);
        l.finalNormW = vec(p + QStringLiteral("final_layer_norm.weight"), w);
        l.finalNormB = vec(p + QStringLiteral("final_layer_norm.bias"), w);
        l.q = linear(p + QStringLiteral("self_attn.q_proj"), w, w);
        l.k = linear(p + QStringLiteral("self_attn.k_proj"), w, w);
        l.v = linear(p + QStringLiteral("self_attn.v_proj"), w, w);
        l.o = linear(p + QStringLiteral("self_attn.out_proj"), w, w);
        l.qB = vec(p + QStringLiteral("self_attn.q_proj.bias"), w);
        l.kB = vec(p + QStringLiteral("self_attn.k_proj.bias"), w);
        l.vB = vec(p + QStringLiteral("self_attn.v_proj.bias"), w);
        l.oB = vec(p + QStringLiteral("self_attn.out_proj.bias"), w);
        l.fc1 = linear(p + QStringLiteral("fc1"), m.ffn, w);
        l.fc2 = linear(p + QStringLiteral("fc2"), w, m.ffn);
        l.fc1B = vec(p + QStringLiteral("fc1.bias"), m.ffn);
        l.fc2B = vec(p + QStringLiteral("fc2.bias"), w);
        m.encoder.push_back(std::move(l));
    }
    m.lnPostW = vec(QStringLiteral("ln_post.weight"), w);
    m.lnPostB = vec(QStringLiteral("ln_post.bias"), w);
    m.proj1 = linear(QStringLiteral("proj1"), w, w);
    m.proj1B = vec(QStringLiteral("proj1.bias"), w);
    m.proj2 = linear(QStringLiteral("proj2"), m.outputDim, w);
    m.proj2B = vec(QStringLiteral("proj2.bias"), m.outputDim);

    // Sinusoids: sines then cosines, timescales from 1 to 10,000.
    const int half = w / 2;
    const int rows = afterConvolutions(m.chunkFrames);
    m.sinusoids.resize(size_t(rows) * size_t(w));
    const double increment = std::log(10000.0) / double(std::max(half - 1, 1));
    for (int p = 0; p < rows; ++p) {
        for (int i = 0; i < half; ++i) {
            const double angle = double(p) * std::exp(-increment * double(i));
            m.sinusoids[size_t(p) * w + size_t(i)] = float(std::sin(angle));
            m.sinusoids[size_t(p) * w + size_t(half + i)] = float(std::cos(angle));
        }
    }
    m.mel = std::make_unique<WhisperMel>(melBins);

    DecoderOptions decoderOptions = options;
    if (decoderOptions.cacheCapacity == 0)
        decoderOptions.cacheCapacity = 1024;
    m.decoder = loadQwen3(folder, textConfig, decoderOptions);
    if (m.decoder->vocabularySize() < tok.vocabularySize())
        throw InferenceError(QStringLiteral("The tokenizer in %1 has %2 tokens but the model only %3")
                                 .arg(folder)
                                 .arg(tok.vocabularySize())
                                 .arg(m.decoder->vocabularySize()));
    return model;
}

int Qwen3Asr::audioTokens(int frames) const
{
    const int full = frames / d->chunkFrames;
    const int tail = frames % d->chunkFrames;
    return full * afterConvolutions(d->chunkFrames) + (tail > 0 ? afterConvolutions(tail) : 0);
}

std::vector<float> Qwen3Asr::encode(std::span<const float> samples)
{
    return std::move(encodeBatch({ &samples, 1 }).front());
}

std::vector<float> Qwen3Asr::encodeMel(std::span<const float> mel, int frames)
{
    const MelInput piece { mel, frames };
    return std::move(d->encodeMels({ &piece, 1 }, {}).front());
}

std::vector<std::vector<float>> Qwen3Asr::encodeBatch(std::span<const std::span<const float>> pieces, std::stop_token stop)
{
    Impl& m = *d;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::vector<float>> mels(pieces.size());
    std::vector<MelInput> inputs(pieces.size());
    std::vector<float> padded;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::span<const float> samples = pieces[i];
        if (samples.size() < size_t(kMinimumSamples)) {
            padded.assign(samples.begin(), samples.end());
            padded.resize(size_t(kMinimumSamples), 0.0f);
            samples = padded;
        }
        mels[i] = m.mel->computeWhole(samples);
        inputs[i] = { mels[i], int(samples.size() / WhisperMel::kHop) };
    }
    m.timings.frontEnd += double(clock.nsecsElapsed()) / 1e9;
    return m.encodeMels(inputs, stop);
}

// Every piece is cut into chunks of `chunkFrames` mel frames, each chunk read at the length of its
// piece's longest (a short last one completed with zeros), through the convolutions; the
// transformer then runs over the features of all pieces together, each row attending only to its
// own piece's window.
std::vector<std::vector<float>> Qwen3Asr::Impl::encodeMels(std::span<const MelInput> pieces, std::stop_token stop)
{
    Impl& m = *this;
    QElapsedTimer clock;
    clock.start();
    const int bins = kMelBins;
    const int w = m.width;
    const int outBins = afterConvolutions(bins);
    const int features = m.channels * outBins;

    // Where each piece's chunks and features go.
    struct Chunk
    {
        const MelInput* piece;
        int start, length, chunkLength, firstToken;
    };
    std::vector<Chunk> chunks;
    std::vector<std::pair<int, int>> windows;
    std::vector<int> firstToken;
    int count = 0;
    for (const MelInput& piece : pieces) {
        const int frames = piece.frames;
        if (frames <= 0 || piece.mel.size() != size_t(bins) * size_t(frames))
            throw InferenceError(QStringLiteral("The audio encoder takes %1 mel bins of %2 frames; it was given %3 values")
                                     .arg(bins)
                                     .arg(frames)
                                     .arg(piece.mel.size()));
        const int chunkLength = std::min(frames, m.chunkFrames);
        firstToken.push_back(count);
        for (int start = 0; start < frames; start += m.chunkFrames) {
            const int length = std::min(m.chunkFrames, frames - start);
            chunks.push_back({ &piece, start, length, chunkLength, count });
            count += afterConvolutions(length);
        }
        const int window = afterConvolutions(chunkLength) * m.windowChunks;
        for (int r = firstToken.back(); r < count; r += window)
            windows.emplace_back(r, std::min(window, count - r));
    }
    firstToken.push_back(count);

    // The convolutions, a few chunks of one length at a time: enough rows to keep every core busy,
    // little enough scratch.
    constexpr int kChunksAtOnce = 4;
    std::vector<float> input, first, second, third, columns;
    std::vector<float> gathered(size_t(count) * features);
    std::vector<int> chunkPosition(static_cast<size_t>(count));
    for (size_t c0 = 0; c0 < chunks.size();) {
        const int len = chunks[c0].chunkLength;
        size_t c1 = c0 + 1;
        while (c1 < chunks.size() && c1 - c0 < kChunksAtOnce && chunks[c1].chunkLength == len)
            ++c1;
        const int images = int(c1 - c0);
        input.assign(size_t(images) * size_t(len) * bins, 0.0f);
        for (int i = 0; i < images; ++i) {
            const Chunk& c = chunks[c0 + size_t(i)];
            const int frames = c.piece->frames;
            float* dst = input.data() + size_t(i) * size_t(len) * bins;
            for (int t = 0; t < c.length; ++t)
                for (int f = 0; f < bins; ++f)
                    dst[size_t(t) * bins + size_t(f)] = c.piece->mel[size_t(f) * frames + size_t(c.start + t)];
        }
        const int f1 = halved(len), f2 = halved(f1), f3 = halved(f2);
        const int b1 = halved(bins), b2 = halved(b1);
        first.resize(size_t(images) * f1 * b1 * m.channels);
        second.resize(size_t(images) * f2 * b2 * m.channels);
        third.resize(size_t(images) * f3 * outBins * m.channels);
        m.convolve(m.conv[0], input.data(), images, len, bins, first.data(), columns);
        m.convolve(m.conv[1], first.data(), images, f1, b1, second.data(), columns);
        m.convolve(m.conv[2], second.data(), images, f2, b2, third.data(), columns);
        // Features ordered channel by channel, the bins of each together.
        for (int i = 0; i < images; ++i) {
            const Chunk& c = chunks[c0 + size_t(i)];
            const int valid = afterConvolutions(c.length);
            for (int t = 0; t < valid; ++t) {
                const int token = c.firstToken + t;
                float* row = gathered.data() + size_t(token) * features;
                const float* src = third.data() + (size_t(i) * f3 + size_t(t)) * outBins * m.channels;
                for (int f = 0; f < outBins; ++f)
                    for (int ch = 0; ch < m.channels; ++ch)
                        row[size_t(ch) * outBins + size_t(f)] = src[size_t(f) * m.channels + size_t(ch)];
                chunkPosition[size_t(token)] = t;
            }
        }
        c0 = c1;
        if (stop.stop_requested())
            return {};
    }
    input = first = second = third = columns = {};

    std::vector<float> scores;
    std::vector<float> x(size_t(count) * w), h(size_t(count) * w);
    m.linear(m.convOut, {}, gathered.data(), count, x.data());
    gathered = {};
    for (int t = 0; t < count; ++t) {
        const float* pos = m.sinusoids.data() + size_t(chunkPosition[size_t(t)]) * w;
        float* row = x.data() + size_t(t) * w;
        for (int i = 0; i < w; ++i)
            row[i] += pos[i];
    }

    std::vector<float> q(x.size()), k(x.size()), v(x.size()), attended(x.size()), hidden(size_t(count) * m.ffn);
    auto addInto = [&](const std::vector<float>& y) {
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += y[i];
    };
    for (const EncoderLayer& l : m.encoder) {
        if (stop.stop_requested())
            return {};
        m.normRows(x.data(), count, l.attnNormW, l.attnNormB, h.data());
        m.linear(l.q, l.qB, h.data(), count, q.data());
        m.linear(l.k, l.kB, h.data(), count, k.data());
        m.linear(l.v, l.vB, h.data(), count, v.data());
        m.attendWindows(q.data(), k.data(), v.data(), windows, attended.data(), scores);
        m.linear(l.o, l.oB, attended.data(), count, h.data());
        addInto(h);
        m.normRows(x.data(), count, l.finalNormW, l.finalNormB, h.data());
        m.linear(l.fc1, l.fc1B, h.data(), count, hidden.data(), true);
        m.linear(l.fc2, l.fc2B, hidden.data(), count, h.data());
        addInto(h);
    }
    m.normRows(x.data(), count, m.lnPostW, m.lnPostB, h.data());
    m.linear(m.proj1, m.proj1B, h.data(), count, x.data(), true);
    std::vector<float> out(size_t(count) * m.outputDim);
    m.linear(m.proj2, m.proj2B, x.data(), count, out.data());
    std::vector<std::vector<float>> each(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i)
        each[i].assign(out.begin() + ptrdiff_t(firstToken[i]) * m.outputDim,
            out.begin() + ptrdiff_t(firstToken[i + 1]) * m.outputDim);
    m.timings.encoder += double(clock.nsecsElapsed()) / 1e9;
    return each;
}

std::vector<int> Qwen3Asr::prompt(int audioTokens) const
{
    std::vector<int> ids = d->prefix;
    ids.insert(ids.end(), size_t(audioTokens), d->audioToken);
    ids.insert(ids.end(), d->suffix.begin(), d->suffix.end());
    return ids;
}

std::vector<int> Qwen3Asr::generate(std::span<const float> samples, int maxNewTokens, std::stop_token stop)
{
    return generateFrom(encode(samples), maxNewTokens, stop);
}

std::vector<int> Qwen3Asr::generateFrom(std::span<const float> features, int maxNewTokens, std::stop_token stop)
{
    if (features.empty() || features.size() % size_t(d->outputDim) != 0)
        throw InferenceError(QStringLiteral("Audio features come in rows of %1 values; %2 were given")
                                 .arg(d->outputDim)
                                 .arg(features.size()));
    const int audio = int(features.size() / size_t(d->outputDim));
    const std::vector<int> ids = prompt(audio);
    Decoder& decoder = *d->decoder;
    const int needed = int(ids.size()) + maxNewTokens;
    // A sequence past the cache's capacity would lose its start; give it room instead.
    if (needed > decoder.cacheCapacity() && decoder.cacheCapacity() < decoder.contextLength()) {
        decoder.setCacheCapacity(needed);
        d->prefixCached = false;
    }
    QElapsedTimer clock;
    clock.start();
    std::span<const int> rest = ids;
    if (d->prefixCached) {
        decoder.trim(int(d->prefix.size()));
        rest = rest.subspan(d->prefix.size());
    } else {
        decoder.reset();
    }
    d->prefixCached = false;
    std::span<const float> logits = decoder.prefillEmbedded(rest, d->audioToken, features,
        [&](int, int) { return !stop.stop_requested(); });
    d->prefixCached = true;
    d->timings.prefill += double(clock.nsecsElapsed()) / 1e9;
    clock.restart();
    std::vector<int> out;
    // The output rows past the tokenizer's vocabulary are padding: no text could be made of them.
    const size_t known = std::min(logits.size(), size_t(d->tokenizer->vocabularySize()));
    while (int(out.size()) < maxNewTokens && !stop.stop_requested()) {
        const int next = int(std::max_element(logits.begin(), logits.begin() + long(known)) - logits.begin());
        if (std::find(d->endTokens.begin(), d->endTokens.end(), next) != d->endTokens.end())
            break;
        out.push_back(next);
        if (int(out.size()) == maxNewTokens || decoder.position() >= decoder.contextLength())
            break;
        logits = decoder.decode(next);
    }
    d->timings.decode += double(clock.nsecsElapsed()) / 1e9;
    d->timings.tokens += int(out.size());
    return out;
}

Qwen3AsrOutput Qwen3Asr::transcribe(std::span<const float> samples, int maxNewTokens, std::stop_token stop)
{
    return output(generate(samples, maxNewTokens, stop));
}

Qwen3AsrOutput Qwen3Asr::output(std::span<const int> tokens) const
{
    const std::vector<int32_t> ids(tokens.begin(), tokens.end());
    return Qwen3AsrOutput::parse(QString::fromStdString(d->tokenizer->decode(ids)));
}

const Qwen3Asr::Timings& Qwen3Asr::timings() const
{
    return d->timings;
}

void Qwen3Asr::resetTimings()
{
    d->timings = {};
}

const velquin::Tokenizer& Qwen3Asr::tokenizer() const
{
    return *d->tokenizer;
}

Decoder& Qwen3Asr::decoder()
{
    d->prefixCached = false;
    return *d->decoder;
}

int Qwen3Asr::audioTokenId() const
{
    return d->audioToken;
}

int Qwen3Asr::hiddenSize() const
{
    return d->outputDim;
}

size_t Qwen3Asr::mappedBytes() const
{
    return d->weights->mappedBytes();
}

} // namespace velquin::inference
