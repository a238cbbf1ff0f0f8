#pragma once

#include "Transcription/RecordingSpeakerSet.h"
#include "Transcription/TranscriptionTypes.h"

#include <QList>
#include <QMap>

#include <optional>

namespace velquin {

// One stretch of speech of one local speaker cluster, from the on-device diarisation.
struct LocalSpeakerActivity
{
    int clusterID = 0;
    double start = 0;
    double end = 0;
    bool operator==(const LocalSpeakerActivity&) const = default;
};

// Ties the speaker labels of a cloud model (which mean something only within one request) to the
// clusters of the on-device diarisation, by how long they overlap, so that centroids, names and
// voice-print recall work for cloud transcripts as for on-device ones.
namespace ProviderSpeakerLinker {

struct LinkResult
{
    QList<SpeakerTurn> turns;
    int providerSpeakerCount = 0; // distinct (request, label) pairs among labelled spans
    double agreement = 0; // share of all overlap seconds that went to the assigned clusters, 0...1
};

// `spans` in transcript order, `activity` in any order. Work per span is proportional to the
// activity that can overlap it, not to the whole list.
LinkResult link(const QList<ProviderSpeakerSpan>& spans, const QList<LocalSpeakerActivity>& activity);

// Turns numbered from the provider's labels alone (0 for the first label seen, ...); none unless
// every span comes from the same request.
std::optional<QList<SpeakerTurn>> turnsFromLabels(const QList<ProviderSpeakerSpan>& spans);

// The building blocks, exposed for their own tests.
// The cluster with the most positive seconds; the smaller id on a tie; none when nothing is positive.
std::optional<int> bestCluster(const QMap<int, double>& seconds);
// Spans to turns: blank spans are skipped, consecutive spans of one cluster (or of none) merge.
QList<SpeakerTurn> buildTurns(
    const QList<ProviderSpeakerSpan>& spans, const QList<std::optional<int>>& clusters);

} // namespace ProviderSpeakerLinker
} // namespace velquin
