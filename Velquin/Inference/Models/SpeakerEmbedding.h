#pragma once

#include <QString>

#include <memory>
#include <span>
#include <vector>

namespace velquin::inference {

// The speaker-embedding network of the WeSpeaker kind (ResNet34): 256 numbers that place a
// stretch of one voice so that stretches of the same voice lie close together.
//
// Front end: 80 log mel filter-bank energies per 25 ms frame every 10 ms, as speech toolkits
// compute them (samples at 16-bit scale; per frame the mean removed, pre-emphasis 0.97, a Hamming
// window, a 512-point power spectrum, triangular mel filters from 20 Hz to 8 kHz on the
// 1127 ln(1 + f/700) scale), the mean of each band over the stretch removed.
// Network: a 3x3 convolution (32 channels), four stages of residual blocks (3, 4, 6 and 3 blocks of
// 32, 64, 128 and 256 channels, the last three starting with stride 2), batch norm after every
// convolution, then mean and standard deviation over time of the 2,560 features per frame, and a
// linear layer to 256.
//
// Weights: "model.safetensors" with the network's own tensor names ("resnet.conv1.weight",
// "resnet.layer2.0.shortcut.0.weight", "resnet.seg_1.weight", batch norms with running statistics);
// or the network exported to ONNX ("voxceleb_resnet34_LM.onnx" or "model.onnx", the features as
// its input), read as data: its layers' weights in the order they run. The convolutions' strides,
// padding and kernels, the operator after each of them, and that nothing follows the projection
// are checked: a file of another structure is refused, naming what differs.
class SpeakerEmbedding
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kMelBins = 80;
    static constexpr int kDimension = 256;

    // Throws InferenceError naming the file and the tensor when the folder does not hold this
    // network's weights.
    explicit SpeakerEmbedding(const QString& folder);
    ~SpeakerEmbedding();
    SpeakerEmbedding(const SpeakerEmbedding&) = delete;
    SpeakerEmbedding& operator=(const SpeakerEmbedding&) = delete;

    // The filter-bank features of a stretch, [frames][80], each band's mean removed; no frames
    // for less than 25 ms.
    static std::vector<float> features(std::span<const float> samples);

    // The embedding of a stretch of at least nine frames (105 ms); empty for less. Safe to call
    // from several threads at once.
    std::vector<float> embed(std::span<const float> samples) const;

private:
    void loadSafetensors(const QString& folder);
    void loadOnnx(const QString& path);

    struct Weights;
    std::unique_ptr<Weights> m_weights;
};

} // namespace velquin::inference
