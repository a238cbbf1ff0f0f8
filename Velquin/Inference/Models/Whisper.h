#pragma once

#include "Inference/Models/PanelMatrix.h"
#include "Inference/Quantized.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace velquin::inference {

class SafetensorsSet;
class ThreadPool;
struct KernelSet;
struct WhisperKernels;

// The shape of a Whisper checkpoint, from config.json (and the alignment heads from
// generation_config.json when it names them).
struct WhisperConfig
{
    int melBins = 80;
    int width = 0; // d_model
    int encoderLayers = 0;
    int decoderLayers = 0;
    int encoderHeads = 0;
    int decoderHeads = 0;
    int encoderFfn = 0;
    int decoderFfn = 0;
    int vocabSize = 0;
    int sourcePositions = 1500; // encoder frames of one 30 s window
    int targetPositions = 448; // decoder tokens
    std::vector<std::pair<int, int>> alignmentHeads; // (decoder layer, head)

    static WhisperConfig load(const QString& folder);
};

// Whisper's encoder and decoder on our CPU stack. The encoder turns one window's log-mel
// spectrogram into 1,500 frames of states, from which every decoder layer's cross-attention keys
// and values are computed once; the decoder then runs token by token over a key-value cache of
// its own. One window and one sequence at a time; calls come from one thread at a time.
class WhisperModel
{
public:
    // Throws InferenceError when a file is missing, unreadable, or disagrees with config.json.
    static std::unique_ptr<WhisperModel> load(const QString& folder, int threads = 0);
    ~WhisperModel();

    const WhisperConfig& config() const { return m_config; }

    // Encodes mel [melBins][3000] and makes it the window the decoder attends to. Answers the
    // encoder's output [1500][width].
    std::span<const float> encode(std::span<const float> mel);

    // Forgets the decoded tokens (the window stays).
    void resetSequence();
    int position() const { return m_position; }
    // Feeds tokens after those already fed and answers the logits after each, [tokens][vocab],
    // valid until the next call.
    // With `alignment`, it also receives the alignment heads' cross-attention weights for word
    // timing, [heads][tokens][frames]: each a softmax over the scores of the first `frames` encoder
    // frames alone.
    std::span<const float> decode(
        std::span<const int> tokens, std::vector<float>* alignment = nullptr, int frames = 0);

    size_t mappedBytes() const;
    // The model's workers, for other work of the same transcription (voice activity).
    ThreadPool& threadPool() const { return *m_pool; }

private:
    struct Layer;
    struct Attention;
    // A matrix of the window's products (the rows of `parts`, same columns, one after another).
    // Where this CPU has a panel kernel, packed in the checkpoint's own precision: F16 and BF16
    // weights exactly in 16-bit panels, F32 in float panels. Elsewhere the parts stay as mapped
    // and are turned to floats for OpenBLAS at each product.
    struct Panels
    {
        std::vector<MatrixView> parts;
        bool packed = false;
        PanelMatrix half;
        FloatPanels full;
        bool isFloat = false;
    };
    static Panels pack(const std::vector<MatrixView>& parts, const WhisperKernels& e, bool forKernel);
    WhisperModel() = default;
    // Attention of `queries` rows of q over `keys` rows of k and v, or for one query over `halfKV`
    // (laid out as m_crossKV's layers, k and v unused).
    void attend(const float* q, int ldq, int queries, const float* k, const float* v, int ldkv, int keys,
        int heads, bool causal, int firstQueryPosition, float* out, float* weightsOut, int alignLayer,
        int frames, const uint16_t* halfKV = nullptr);
    // One token's attention over the audio's keys and values (laid out as m_crossKV's layers),
    // split by heads and by runs of frames so that every worker has a share. The token is `query`
    // of `queries`, for where its alignment weights go.
    void attendAudio(const float* q, const uint16_t* halfKV, float* out, float* weightsOut, int alignLayer,
        int frames, int query = 0, int queries = 1);
    // Head h of a decoded token's attention over the audio, from the runs attendAudio made.
    void joinRuns(int h, float* out) const;
    // One token through the decoder (no alignment weights) in a single pass of the pool: the
    // threads claim each step's rows in chunks and wait for the step's last chunk before the
    // next; a head's attention is made by whoever completes its inputs, and the norms by every
    // thread alike. A thread the system holds up delays nobody unless it holds a chunk. Leaves
    // the logits in `logits`.
    void decodeToken(float* x, float* logits);
    // y[count][..] (leading dimension ldy) = x W^T, added to what y holds when `accumulate`; then,
    // per output column, + bias and GELU; then `then(t0, t1, c0, c1)` on each tile of y while it
    // is still in cache.
    template <typename Then>
    void product(const float* x, int count, const Panels& w, float* y, int ldy, bool accumulate, const float* bias,
        bool gelu, Then&& then);
    void product(const float* x, int count, const Panels& w, float* y, int ldy, bool accumulate, const float* bias,
        bool gelu);
    void normRows(
        const float* x, int count, const std::vector<float>& w, const std::vector<float>& b, float* out);

    WhisperConfig m_config;
    std::unique_ptr<SafetensorsSet> m_weights;
    std::unique_ptr<ThreadPool> m_pool;
    const KernelSet* m_kernels = nullptr;
    const WhisperKernels* m_elementwise = nullptr;

    // Encoder front: two convolutions (as products over the unfolded input), positions.
    Panels m_conv1, m_conv2;
    std::vector<float> m_conv1Bias, m_conv2Bias, m_encoderPositions;
    std::vector<float> m_encoderNormW, m_encoderNormB, m_decoderNormW, m_decoderNormB;
    std::vector<float> m_decoderPositions;
    Linear m_tokenEmbedding; // also the output projection
    std::vector<std::unique_ptr<Layer>> m_encoder, m_decoder;

    std::vector<float> m_encoded; // [1500][width]
    // F16, per decoder layer: each head's keys, then each head's values, [2 x heads][1500][head width].
    std::vector<uint16_t> m_crossKV;
    std::vector<float> m_selfK, m_selfV; // per decoder layer [targetPositions][width]
    // Working memory of one window, kept between windows: the unfolded convolution input, the
    // residual stream, normalised rows, the joint q/k/v rows and the feed-forward rows.
    std::vector<float> m_columns, m_residual, m_normed, m_qkv, m_attended, m_hidden;
    std::vector<float> m_floatWeights; // a matrix turned to floats for one product, without panel kernels
    // Each head's keys and values of the attention being computed, packed for the products.
    std::vector<FloatPanels> m_keyPanels, m_valuePanels;
    std::vector<float> m_panel; // weight rows converted for several tokens at once, per worker
    std::vector<float> m_prepared; // a single input vector as the matrix-vector kernel reads it
    std::vector<float> m_scores; // attention rows, per pool worker
    // One token's attention over the audio: scores [heads][frames], and per head and run of frames
    // the run's largest score, its sum of weights and its share of the output.
    std::vector<float> m_audioScores, m_runs;
    // The activations of the tokens being decoded (kept, so that a token allocates nothing).
    std::vector<float> m_x, m_h, m_q, m_a, m_ffn, m_logits;
    // A decoded token's working memory: per worker its prepared input and normalised row; the
    // products' rows before the residual sum; the counters by which the threads claim each step's
    // rows, and per layer and head those of the self-attention's q, k and v rows made and of the
    // audio's runs attended.
    std::vector<float> m_workerRows, m_tokenOut;
    // Per step, each thread's range of chunks (ThreadPool::dealt) and the count of chunks done.
    struct alignas(64) Counter
    {
        std::atomic<uint64_t> value { 0 };
    };
    std::unique_ptr<Counter[]> m_stepRanges, m_stepsDone;
    std::unique_ptr<std::atomic<int>[]> m_headsDone;
    int m_position = 0;
    bool m_haveWindow = false;
};

} // namespace velquin::inference
