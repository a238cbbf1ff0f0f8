#pragma once

#include "Transcription/DiarizationEngine.h"
#include "Transcription/SpeakerClustering.h"

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <vector>

namespace velquin {

namespace inference {
class ThreadPool;
class SpeakerSegmentation;
class SpeakerEmbedding;
} // namespace inference

// The networks the pipeline runs, as functions so that the pipeline can be tried with stand-ins.
struct SpeakerPipelineParts
{
    // For a chunk of audio, which local speakers talk in each of its frames (bits).
    std::function<std::vector<std::uint8_t>(std::span<const float> chunk)> segment;
    // The embedding of one voice's speech; empty when it cannot be embedded.
    std::function<std::vector<float>(std::span<const float> speech)> embed;
};

// The on-device networks as pipeline parts: each frame's most likely set of local speakers, and
// the embedding network. Both may be called from several threads at once.
SpeakerPipelineParts speakerNetworks(
    const inference::SpeakerSegmentation& segmentation, const inference::SpeakerEmbedding& embedding);

struct SpeakerPipelineSettings
{
    int sampleRate = 16000;
    int chunkSamples = 160000; // 10 s chunks
    int frameStep = 270; // samples between segmentation frames
    int frameSpan = 991; // samples a frame sees
    int chunkStepFrames = 297; // chunks start every 297 frames (about 5 s): half of each overlaps the next
    // A track is embedded from at most this much of its speech: enough for a voice, and it bounds
    // the embedding network's work and memory (a few MB of activations per second embedded).
    double trackSpeechSeconds = 10;
    double minTrackSpeechSeconds = 0.5; // shorter tracks are not embedded: no speaker for them
    int chunksAtOnce = 8; // chunks read and segmented side by side
    SpeakerClusteringSettings clustering;
};

// Speaker separation of a recording read piece by piece: overlapping chunks through the
// segmentation (a block of them side by side on `pool`), local speakers followed from chunk to
// chunk into tracks (SpeakerTracker), each track embedded once (side by side) from the first of
// its speech where its voice talks alone, the tracks clustered into speakers, and the
// frames' speakers turned into segments in time order with a centroid per speaker. Only a block
// of chunks and the speech of the open tracks are held, never the whole recording. Ends with
// CancellationError between chunks once `stop` is requested, and with the reader's error when the
// file turns out to be damaged.
DiarizationResult separateSpeakers(DiarizationAudio& audio, const SpeakerPipelineParts& parts,
    const SpeakerPipelineSettings& settings, std::stop_token stop, inference::ThreadPool* pool = nullptr);

} // namespace velquin
