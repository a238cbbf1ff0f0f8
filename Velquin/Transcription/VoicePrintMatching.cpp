// Naming new speaker clusters after known voices.

#include "Transcription/VoicePrintStore.h"

#include "Platform/Defaults.h"
#include "Platform/Log.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace velquin {

namespace {
const QLoggingCategory& lc()
{
    return logCategory("VoicePrints");
}

const QString kRecallSpeakersKey = QStringLiteral("velquin.voiceprints.recallSpeakers");
const QString kMatchThresholdKey = QStringLiteral("velquin.voiceprints.matchThreshold");
const QString kMatchMarginKey = QStringLiteral("velquin.voiceprints.matchMargin");

struct Ranked
{
    QString name;
    float distance;
};

struct Candidate
{
    int clusterID;
    QString name;
    float distance;
};

QString f3(float value)
{
    return QString::asprintf("%.3f", double(value));
}
} // namespace

bool VoicePrintStore::recallSpeakersEnabled(const Defaults& defaults)
{
    return defaults.boolOr(kRecallSpeakersKey, true);
}

double VoicePrintStore::voicePrintMatchThreshold(const Defaults& defaults)
{
    return defaults.numberValue(kMatchThresholdKey).value_or(0.45);
}

double VoicePrintStore::voicePrintMatchMargin(const Defaults& defaults)
{
    return defaults.numberValue(kMatchMarginKey).value_or(0.05);
}

float VoicePrintStore::distance(const std::vector<float>& print, const std::vector<float>& centroid)
{
    if (print.empty() || print.size() != centroid.size())
        return 1;
    float dot = 0, printSquares = 0, centroidSquares = 0;
    for (size_t i = 0; i < print.size(); ++i) {
        dot += print[i] * centroid[i];
        printSquares += print[i] * print[i];
        centroidSquares += centroid[i] * centroid[i];
    }
    if (!(printSquares > 0) || !(centroidSquares > 0))
        return 1;
    const float d = 1 - dot / (std::sqrt(printSquares) * std::sqrt(centroidSquares));
    // NaN (from a print holding NaN or infinity) must not slip under the threshold: it compares
    // false with everything, so it falls to the far end here.
    if (!(d > 0))
        return std::isnan(d) ? 2 : 0;
    return d > 2 ? 2 : d;
}

QMap<int, QString> VoicePrintStore::match(const QMap<int, std::vector<float>>& centroids) const
{
    return match(centroids, Defaults::standard());
}

QMap<int, QString> VoicePrintStore::match(
    const QMap<int, std::vector<float>>& centroids, const Defaults& defaults) const
{
    QMap<int, QString> result;
    if (!recallSpeakersEnabled(defaults) || m_speakers.isEmpty() || centroids.isEmpty())
        return result;
    const float threshold = float(voicePrintMatchThreshold(defaults));
    const float margin = float(voicePrintMatchMargin(defaults));

    // Each print is decoded once per call, not once per cluster: decoding costs far more than
    // comparing. Prints that do not decode are left out; a speaker without any is never ranked.
    QList<std::vector<std::vector<float>>> decoded;
    decoded.reserve(m_speakers.size());
    for (const KnownSpeaker& speaker : m_speakers) {
        std::vector<std::vector<float>> vectors;
        for (const VoicePrint& print : speaker.prints)
            if (std::optional<std::vector<float>> vector = print.floats())
                vectors.push_back(std::move(*vector));
        decoded.append(std::move(vectors));
    }

    QMap<int, QList<Ranked>> rankings;
    QList<Candidate> candidates;
    for (auto it = centroids.cbegin(); it != centroids.cend(); ++it) {
        QList<Ranked> ranking;
        for (qsizetype s = 0; s < m_speakers.size(); ++s) {
            std::optional<float> best;
            for (const std::vector<float>& vector : decoded[s]) {
                const float d = distance(vector, it.value());
                if (!best || d < *best)
                    best = d;
            }
            if (best)
                ranking.append({ m_speakers[s].name, *best });
        }
        std::stable_sort(ranking.begin(), ranking.end(),
            [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
        // The walk below stops at the first pair past the threshold, so only nearer pairs can
        // ever be named: leaving the rest out of the sort changes nothing but its cost.
        for (const Ranked& r : ranking)
            if (!(r.distance > threshold))
                candidates.append({ it.key(), r.name, r.distance });
        rankings.insert(it.key(), ranking);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });

    QSet<QString> taken;
    for (const Candidate& candidate : std::as_const(candidates)) {
        if (candidate.distance > threshold)
            break;
        if (result.contains(candidate.clusterID))
            continue;
        const QString key = candidate.name.toLower();
        if (taken.contains(key))
            continue;
        const QList<Ranked>& ranking = rankings[candidate.clusterID];
        const auto runnerUp = std::find_if(
            ranking.cbegin(), ranking.cend(), [&](const Ranked& r) { return r.name.toLower() != key; });
        if (runnerUp != ranking.cend() && runnerUp->distance - candidate.distance < margin) {
            qCInfo(lc()).noquote() << QStringLiteral(
                "[VoicePrint] cluster=%1 rejected: %2 d=%3 vs %4 d=%5 (margin < %6)")
                                          .arg(candidate.clusterID)
                                          .arg(candidate.name, f3(candidate.distance), runnerUp->name,
                                              f3(runnerUp->distance),
                                              QString::asprintf("%.2f", double(margin)));
            continue;
        }
        result.insert(candidate.clusterID, candidate.name);
        taken.insert(key);
        qCInfo(lc()).noquote() << QStringLiteral("[VoicePrint] cluster=%1 matched %2 d=%3 threshold=%4")
                                      .arg(candidate.clusterID)
                                      .arg(candidate.name, f3(candidate.distance),
                                          QString::asprintf("%.2f", double(threshold)));
    }
    for (auto it = rankings.cbegin(); it != rankings.cend(); ++it) {
        if (it.value().isEmpty() || result.contains(it.key()))
            continue;
        qCInfo(lc()).noquote() << QStringLiteral(
            "[VoicePrint] cluster=%1 unmatched, nearest %2 d=%3 threshold=%4")
                                      .arg(it.key())
                                      .arg(it.value().first().name, f3(it.value().first().distance),
                                          QString::asprintf("%.2f", double(threshold)));
    }
    return result;
}

} // namespace velquin
