#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace velquin {

// Groups speaker embeddings (one for each stretch of a single voice) into speakers without being
// told how many there are.
//
// 1. Every embedding is scaled to unit length.
// 2. Agglomerative clustering with centroid linkage: the two clusters whose duration-weighted mean
//    embeddings lie closest (Euclidean) are merged, again and again, while that distance is at most
//    `threshold`.
// 3. Clusters holding less speech than `minSpeakerSeconds` are not speakers of their own: their
//    stretches join the nearest cluster that is (when no cluster is, all are kept).
// 4. Refinement: each stretch goes to the speaker whose centroid is nearest, centroids are taken
//    again, until nothing moves (a few rounds at most); a speaker left without stretches goes.
// Speakers are numbered 0, 1, ... in the order they first speak (the order of the input).
struct SpeakerClusteringSettings
{
    // Between unit-length embeddings: 0.7 is a cosine similarity of about 0.75 for single stretches.
    float threshold = 0.7f;
    double minSpeakerSeconds = 4.0;
    int refinementRounds = 5;
};

struct SpeakerClusters
{
    std::vector<int> labels; // the speaker of each embedding
    std::vector<std::vector<float>> centroids; // per speaker: mean of its unit embeddings, unit length
    int speakerCount() const { return int(centroids.size()); }
};

// `embeddings` holds `count` rows of `dimension` floats; `seconds` the speech each stands for.
// A row that is all zeros or not finite cannot be compared: it is labelled -1 and plays no part.
SpeakerClusters clusterSpeakers(std::span<const float> embeddings, size_t dimension,
    std::span<const double> seconds, const SpeakerClusteringSettings& settings = {});

} // namespace velquin
