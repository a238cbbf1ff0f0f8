#pragma once

#include "Inference/Models/PanelMatrix.h"
#include "Inference/Models/ParakeetMel.h"
#include "Inference/Quantized.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace velquin::inference {

class ModelConfig;
class SafetensorsSet;
class ThreadPool;
struct WhisperKernels;

// The shape of a Parakeet TDT checkpoint, from its config.json (NeMo's sections "preprocessor",
// "encoder", "decoder", "joint" and "decoding").
struct ParakeetConfig
{
    ParakeetMel::Settings frontEnd;
    // FastConformer encoder
    int width = 0;
    int layers = 0;
    int heads = 0;
    int ffn = 0;
    int subsamplingChannels = 0;
    int convKernel = 0;
    bool useBias = true;
    bool scaleInput = true; // the subsampled input times sqrt(width)
    // Prediction and joint networks
    int vocabSize = 0; // tokens, the blank not counted: the blank's id is vocabSize
    int predHidden = 0;
    int predLayers = 0;
    int jointHidden = 0;
    std::vector<int> durations; // frames each duration class advances
    int maxSymbols = 10; // tokens at most on one frame before decoding moves on
    QStringList vocabulary; // "▁" marks the start of a word

    static constexpr int kSubsampling = 8;
    // Seconds of audio per encoder frame.
    double frameSeconds() const { return double(frontEnd.hop) * kSubsampling / frontEnd.sampleRate; }
    int blank() const { return vocabSize; }

    static ParakeetConfig load(const QString& folder);
    // Only the front end and the encoder, from the "preprocessor" (NeMo's defaults when absent)
    // and "encoder" sections: for models that put another decoder behind the same encoder.
    static ParakeetConfig loadEncoder(const ModelConfig& root);
};


// One token the greedy decoder emitted: its id, the encoder frame it was emitted on, the frames
// its duration class advanced, and the softmax probability of the token there.
struct ParakeetToken
{
    int id = 0;
    int frame = 0;
    int duration = 0;
    float confidence = 0;
    friend bool operator==(const ParakeetToken& a, const ParakeetToken& b)
    {
        return a.id == b.id && a.frame == b.frame && a.duration == b.duration;
    }
};

// What the joint network decided at one step: the best token (or the blank), the best duration
// class and the token's probability.
struct TdtStep
{
    int token = 0;
    int durationClass = 0;
    float confidence = 0;
};

// The decoder's position in a recording: the frame it looks at next (which may lie past the end
// of the frames decoded so far, when a duration stepped over them) and the tokens emitted on it.
struct TdtPosition
{
    int frame = 0;
    int symbolsOnFrame = 0;
};

// Greedy token-and-duration decoding of frames [position.frame, end): at each step `joint(frame)`
// decides; a token is emitted (and `emitToken` updates the prediction network) unless it is the blank;
// then decoding advances by the duration. A blank never stays on its frame (duration 0 counts
// as 1), and after `maxSymbols` tokens on one frame decoding moves to the next.
std::vector<ParakeetToken> tdtGreedyDecode(TdtPosition& position, int end, int blank, std::span<const int> durations,
    int maxSymbols, const std::function<TdtStep(int frame)>& joint, const std::function<void(int token)>& emitToken);

// The Parakeet TDT recogniser on our CPU stack: the log-mel front end, the FastConformer encoder
// (8x depthwise-striding subsampling, then layers of half feed-forward, relative-position
// attention, convolution module, half feed-forward and norm), the LSTM prediction network and the
// joint network decoded greedily. Long recordings are encoded in chunks with some context on each
// side, so memory stays bounded. Calls come from one thread at a time.
class ParakeetModel
{
public:
    // How the encoder and the decoding steps keep their weight matrices: as the checkpoint has
    // them (mapped), or turned to bfloat16 at load, which halves the memory of float weights and
    // the bytes each product reads, and spares 8-bit codes a conversion per product (at twice
    // their memory); floatsInBfloat16 turns only the float matrices and keeps 8-bit codes as
    // stored (their memory, a conversion per product). Products still run in float.
    enum class EncoderWeights { asStored, bfloat16, floatsInBfloat16 };
    struct Options
    {
        int threads = 0; // 0: one per physical core
        EncoderWeights encoderWeights = EncoderWeights::asStored;
        // Encoder frames per chunk (80 ms each) and the context frames on each side.
        int chunkFrames = 1000;
        int contextFrames = 64;
    };

    // Throws InferenceError when a file is missing, unreadable, or disagrees with config.json.
    static std::unique_ptr<ParakeetModel> load(const QString& folder, Options options);
    static std::unique_ptr<ParakeetModel> load(const QString& folder);
    // The front end and the encoder alone ("encoder." tensors; linear layers may be MLX affine
    // codes), for a model with a decoder of its own: features() and encode() work, recognize() not.
    static std::unique_ptr<ParakeetModel> loadEncoder(const QString& folder, ParakeetConfig config, Options options);
    ~ParakeetModel();

    const ParakeetConfig& config() const { return m_config; }
    const Options& options() const { return m_options; }
    ThreadPool& threadPool() const { return *m_pool; }
    size_t mappedBytes() const;
    // Bytes of weights the model holds itself (converted matrices).
    size_t ownedBytes() const;

    // Log-mel features of 16 kHz mono samples, time-major [frames][melBins].
    std::vector<float> features(std::span<const float> samples) const;
    // Encoder frames for `melFrames` feature frames.
    static int encodedLength(int melFrames);
    // Encodes `melFrames` rows of features as one sequence: [encodedLength][width].
    std::vector<float> encode(const float* mel, int melFrames);

    // The prediction network: the LSTM's state and its latest output.
    struct DecoderState
    {
        std::vector<float> hidden, cell; // [layers][predHidden]
        std::vector<float> output; // [predHidden]
        std::vector<float> projected; // the output through the joint's prediction projection
    };
    // The state before any token: the start's output already computed.
    DecoderState initialState();
    // Feeds one token (the blank's id: the start symbol) and computes the new output.
    void predict(int token, DecoderState& state);
    // The joint's logits, [vocabSize + 1 + durations], of one encoder frame and a state.
    std::vector<float> jointLogits(const float* encoderFrame, const DecoderState& state);

    // The whole recognition: features, the encoder chunk by chunk, greedy decoding. `progress`
    // receives the fraction of encoder frames done after each chunk; a stop request ends the work
    // between chunks (what was decoded so far is returned; the caller sees the request).
    std::vector<ParakeetToken> recognize(std::span<const float> samples,
        const std::function<void(double)>& progress = {}, std::stop_token stop = {});
    // Where the latest recognize() spent its time, in seconds, and how many joint steps it took.
    // The encoder's time is also split by stage: subsampling, the feed-forward blocks, attention
    // (with its relative positions), the convolution modules and the norms between them.
    struct Timings
    {
        double features = 0, encoder = 0, decoder = 0;
        double subsampling = 0, feedForward = 0, attention = 0, convolution = 0, norms = 0;
        int steps = 0;
    };
    const Timings& lastTimings() const { return m_timings; }
    // The text of tokens: pieces joined, each "▁" a space, trimmed.
    QString text(std::span<const ParakeetToken> tokens) const;

private:
    struct Matrix;
    struct Layer;
    ParakeetModel() = default;
    void loadDecoder(const QString& folder);
    void subsample(const float* mel, int melFrames, float* out);
    void conformerLayer(const Layer& layer, float* x, int frames);
    void attention(const Layer& layer, const float* h, int frames, float* x);
    void convolution(const Layer& layer, float* x, int frames);
    // y = x W^T (+ bias), then `finish(t0, t1, c0, c1)` per tile.
    template <typename Finish>
    void product(const float* x, int count, const Matrix& w, float* y, int ldy, bool accumulate, Finish&& finish);
    void normRows(const float* x, int count, const std::vector<float>& w, const std::vector<float>& b, float* out);
    void projectEncoder(const float* encoded, int frames, float* out);
    TdtStep jointStep(const float* projectedFrame, const DecoderState& state, float* logits);
    // Outputs [from, to) whose bfloat16 logits may be out of order, decided from the stored weights.
    void settleNearTies(const float* hidden, float* logits, int from, int to);

    ParakeetConfig m_config;
    Options m_options;
    std::unique_ptr<SafetensorsSet> m_weights;
    std::unique_ptr<ThreadPool> m_pool;
    std::unique_ptr<ParakeetMel> m_mel;
    const KernelSet* m_kernels = nullptr;
    const WhisperKernels* m_speech = nullptr;

    // Subsampling: a convolution of one input channel, two depthwise + pointwise pairs, a linear.
    std::vector<float> m_conv0, m_conv0Bias, m_dw[2], m_dwBias[2], m_pwBias[2], m_outBias;
    std::unique_ptr<Matrix> m_pw[2], m_out;
    std::vector<std::unique_ptr<Layer>> m_layers;

    // Prediction and joint networks.
    Linear m_embed;
    std::vector<Linear> m_wx, m_wh;
    std::vector<std::vector<float>> m_lstmBias;
    std::vector<float> m_jointEnc, m_jointEncBias, m_jointPredBias, m_jointOutBias;
    Linear m_jointPred, m_jointOut;
    std::vector<std::unique_ptr<std::vector<uint16_t>>> m_stepWeights; // their bfloat16 copies
    // The output layer as stored, when m_jointOut is its bfloat16 copy, and each row's largest
    // magnitude (empty when nothing was rounded).
    Linear m_jointOutExact;
    std::vector<float> m_jointOutRowMax, m_exactRow;

    // Working memory, kept between chunks.
    std::vector<float> m_h, m_q, m_k, m_v, m_qu, m_qv, m_attended, m_hidden, m_pos, m_sinusoids;
    int m_sinusoidFrames = 0; // the chunk length m_sinusoids was computed for
    std::vector<float> m_scores; // per worker
    std::vector<FloatPanels> m_keyPanels, m_posPanels, m_valuePanels; // per head
    // While recognize() runs: the position embeddings of chunks up to m_tableFrames frames,
    // [layer][head], each built on its layer's first use.
    int m_tableFrames = 0;
    bool m_tablesBuilt = false;
    std::vector<std::vector<FloatPanels>> m_positionTables;
    std::vector<float> m_prepared, m_gates, m_input;
    std::vector<float> m_floatWeights; // 8-bit weights as floats for one product
    std::vector<float> m_jointHidden; // the joint's hidden units, then the tokens' probabilities
    std::vector<float> m_stage1, m_stage2, m_stage3, m_flat;
    size_t m_ownedBytes = 0;
    Timings m_timings;
};

} // namespace velquin::inference
