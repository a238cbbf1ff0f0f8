#include "Transcription/SpeakerClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velquin {

namespace {

// Squared Euclidean distance.
double distance2(const double* a, const double* b, size_t d)
{
    double sum = 0;
    for (size_t k = 0; k < d; ++k) {
        const double diff = a[k] - b[k];
        sum += diff * diff;
    }
    return sum;
}

// Weighted means of the unit rows per label; labels run 0..count-1, -1 is skipped.
std::vector<double> centroidsOf(const std::vector<double>& unit, size_t d, std::span<const double> weight,
    const std::vector<int>& labels, int count)
{
    std::vector<double> sums(size_t(count) * d, 0.0), totals(size_t(count), 0.0);
    for (size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] < 0)
            continue;
        double* s = sums.data() + size_t(labels[i]) * d;
        for (size_t k = 0; k < d; ++k)
            s[k] += weight[i] * unit[i * d + k];
        totals[size_t(labels[i])] += weight[i];
    }
    for (int c = 0; c < count; ++c)
        for (size_t k = 0; k < d; ++k)
            sums[size_t(c) * d + k] /= std::max(totals[size_t(c)], 1e-12);
    return sums;
}

int nearest(
    const double* row, const std::vector<double>& centroids, size_t d, const std::vector<bool>& allowed)
{
    int best = -1;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < allowed.size(); ++c) {
        if (!allowed[c])
            continue;
        const double dist = distance2(row, centroids.data() + c * d, d);
        if (dist < bestDistance) {
            bestDistance = dist;
            best = int(c);
        }
    }
    return best;
}

} // namespace

SpeakerClusters clusterSpeakers(std::span<const float> embeddings, size_t d, std::span<const double> seconds,
    const SpeakerClusteringSettings& settings)
{
    SpeakerClusters result;
    const size_t n = d == 0 ? 0 : std::min(embeddings.size() / d, seconds.size());
    result.labels.assign(n, -1);
    if (n == 0)
        return result;

    // Unit rows; a row that cannot be scaled takes no part. A stretch counts for at least a
    // millisecond, so a cluster's mean is always defined.
    std::vector<double> unit(n * d, 0.0);
    std::vector<double> weight(n);
    std::vector<size_t> valid;
    for (size_t i = 0; i < n; ++i) {
        double norm = 0;
        bool finite = true;
        for (size_t k = 0; k < d; ++k) {
            const double v = embeddings[i * d + k];
            finite = finite && std::isfinite(v);
            norm += v * v;
        }
        weight[i] = std::isfinite(seconds[i]) ? std::max(seconds[i], 1e-3) : 1e-3;
        if (!finite || norm <= 0 || !std::isfinite(norm))
            continue;
        norm = std::sqrt(norm);
        for (size_t k = 0; k < d; ++k)
            unit[i * d + k] = embeddings[i * d + k] / norm;
        valid.push_back(i);
    }
    const size_t m = valid.size();
    if (m == 0)
        return result;

    // Agglomerative clustering over the valid rows, a distance matrix with each cluster's nearest
    // neighbour kept, so a merge costs one row of distances.
    std::vector<double> sum(m * d), total(m);
    std::vector<int> parent(m);
    for (size_t a = 0; a < m; ++a) {
        for (size_t k = 0; k < d; ++k)
            sum[a * d + k] = weight[valid[a]] * unit[valid[a] * d + k];
        total[a] = weight[valid[a]];
        parent[a] = int(a);
    }
    std::vector<double> centroid(m * d);
    auto refreshCentroid = [&](size_t a) {
        for (size_t k = 0; k < d; ++k)
            centroid[a * d + k] = sum[a * d + k] / total[a];
    };
    for (size_t a = 0; a < m; ++a)
        refreshCentroid(a);
    std::vector<float> dist(m * m, 0.0f);
    for (size_t a = 0; a < m; ++a)
        for (size_t b = a + 1; b < m; ++b)
            dist[a * m + b] = dist[b * m + a]
                = float(std::sqrt(distance2(centroid.data() + a * d, centroid.data() + b * d, d)));
    std::vector<bool> alive(m, true);
    std::vector<int> nn(m, -1);
    std::vector<float> nnDistance(m, std::numeric_limits<float>::infinity());
    auto findNearest = [&](size_t a) {
        nn[a] = -1;
        nnDistance[a] = std::numeric_limits<float>::infinity();
        for (size_t b = 0; b < m; ++b)
            if (b != a && alive[b] && dist[a * m + b] < nnDistance[a]) {
                nnDistance[a] = dist[a * m + b];
                nn[a] = int(b);
            }
    };
    for (size_t a = 0; a < m; ++a)
        findNearest(a);
    for (size_t merges = 0; merges + 1 < m; ++merges) {
        size_t a = m;
        for (size_t c = 0; c < m; ++c)
            if (alive[c] && nn[c] >= 0 && (a == m || nnDistance[c] < nnDistance[a]))
                a = c;
        if (a == m || !(nnDistance[a] <= settings.threshold))
            break;
        const size_t b = size_t(nn[a]);
        for (size_t k = 0; k < d; ++k)
            sum[a * d + k] += sum[b * d + k];
        total[a] += total[b];
        alive[b] = false;
        for (int& p : parent)
            if (p == int(b))
                p = int(a);
        refreshCentroid(a);
        for (size_t c = 0; c < m; ++c)
            if (alive[c] && c != a)
                dist[a * m + c] = dist[c * m + a]
                    = float(std::sqrt(distance2(centroid.data() + a * d, centroid.data() + c * d, d)));
        for (size_t c = 0; c < m; ++c) {
            if (!alive[c] || c == a)
                continue;
            if (nn[c] == int(a) || nn[c] == int(b))
                findNearest(c);
            else if (dist[c * m + a] < nnDistance[c]) {
                nnDistance[c] = dist[c * m + a];
                nn[c] = int(a);
            }
        }
        findNearest(a);
    }

    // Clusters numbered densely; those with enough speech are speakers.
    std::vector<int> index(m, -1);
    int count = 0;
    for (size_t a = 0; a < m; ++a)
        if (alive[a])
            index[a] = count++;
    std::vector<int> labels(n, -1);
    for (size_t a = 0; a < m; ++a)
        labels[valid[a]] = index[size_t(parent[a])];
    std::vector<bool> large(size_t(count), false);
    bool anyLarge = false;
    for (size_t a = 0; a < m; ++a)
        if (alive[a] && total[a] >= settings.minSpeakerSeconds) {
            large[size_t(index[a])] = true;
            anyLarge = true;
        }
    if (!anyLarge)
        std::fill(large.begin(), large.end(), true);

    // Small clusters' stretches join the nearest speaker, then every stretch goes to its nearest
    // centroid until nothing moves.
    std::vector<double> centroids = centroidsOf(unit, d, weight, labels, count);
    for (size_t i : valid)
        if (!large[size_t(labels[i])])
            labels[i] = nearest(unit.data() + i * d, centroids, d, large);
    for (int round = 0; round <= settings.refinementRounds; ++round) {
        centroids = centroidsOf(unit, d, weight, labels, count);
        std::vector<bool> used(size_t(count), false);
        for (size_t i : valid)
            used[size_t(labels[i])] = true;
        if (round == settings.refinementRounds)
            break;
        bool moved = false;
        for (size_t i : valid) {
            const int to = nearest(unit.data() + i * d, centroids, d, used);
            moved = moved || to != labels[i];
            labels[i] = to;
        }
        if (!moved)
            break;
    }

    // Speakers numbered in the order they first speak; centroids of unit length.
    std::vector<int> renumber(size_t(count), -1);
    for (size_t i = 0; i < n; ++i) {
        if (labels[i] < 0)
            continue;
        int& to = renumber[size_t(labels[i])];
        if (to < 0) {
            to = result.speakerCount();
            std::vector<float> c(d);
            double norm = 0;
            for (size_t k = 0; k < d; ++k)
                norm += centroids[size_t(labels[i]) * d + k] * centroids[size_t(labels[i]) * d + k];
            norm = std::sqrt(std::max(norm, 1e-30));
            for (size_t k = 0; k < d; ++k)
                c[k] = float(centroids[size_t(labels[i]) * d + k] / norm);
            result.centroids.push_back(std::move(c));
        }
        result.labels[i] = to;
    }
    return result;
}

} // namespace velquin
