#pragma once

#include <QString>

#include <memory>
#include <span>
#include <vector>

namespace velquin::inference {

// The speaker-segmentation network of the open diarisation pipelines: for a chunk of 16 kHz audio
// (10 s), which of up to three local speakers talk in each frame (about 17 ms), as a powerset of
// seven classes (nobody; speaker 1, 2 or 3 alone; two of them at once).
//
// SincNet front end: the chunk normalised (instance norm with affine), 80 band-pass filters of 251
// taps built from learned cut-off frequencies (cosine and sine halves) with stride 10, then
// |x|, max-pooling by 3, instance norm and leaky ReLU; two convolutions of 5 taps (60 channels),
// each pooled, normalised and leaky-ReLUed. Then four bidirectional LSTM layers of 128 units per
// direction, two linear layers with leaky ReLU, and the classifier with log-softmax.
//
// Weights: "model.safetensors" with the network's own tensor names ("sincnet.*", "lstm.*",
// "linear.*", "classifier.*"), F32, F16 or BF16; or the network exported to ONNX
// ("onnx/model.onnx" or "model.onnx"), read as data: its layers' weights in the order they run
// (the band-pass convolution may sit in the branch the input's shape decides, the filters may be
// made in the graph from their learned edges). Every operator on the path from the audio to the
// classes and every attribute that changes what is computed must be this network's: a file of
// another structure is refused, naming what differs.
class SpeakerSegmentation
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kClasses = 7;
    static constexpr int kLocalSpeakers = 3;

    // Throws InferenceError naming the file and the tensor when the folder does not hold this
    // network's weights.
    explicit SpeakerSegmentation(const QString& folder);
    ~SpeakerSegmentation();
    SpeakerSegmentation(const SpeakerSegmentation&) = delete;
    SpeakerSegmentation& operator=(const SpeakerSegmentation&) = delete;

    // Frames the network gives for a chunk of `samples` samples (0 when it is too short).
    static int frames(int64_t samples);
    // The speakers of a powerset class as bits (speaker k is bit k); -1 for no class.
    static int speakersOf(int powersetClass);

    // Log-probabilities of the seven classes, [frames][7]. Safe to call from several threads at once.
    std::vector<float> forward(std::span<const float> chunk) const;

private:
    void loadSafetensors(const QString& folder);
    void loadOnnx(const QString& path);

    struct Weights;
    std::unique_ptr<Weights> m_weights;
};

} // namespace velquin::inference
