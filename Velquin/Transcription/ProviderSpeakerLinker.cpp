#include "Transcription/ProviderSpeakerLinker.h"

#include <QHash>

#include <algorithm>

namespace velquin::ProviderSpeakerLinker {

namespace {

struct GroupKey
{
    int request;
    QString label;
    bool operator==(const GroupKey&) const = default;
};

size_t qHash(const GroupKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.request, key.label);
}

struct SortedActivity
{
    QList<LocalSpeakerActivity> items; // by start, equal starts in input order
    QList<double> maxEnd; // largest end among items 0...i
};

SortedActivity sortActivity(const QList<LocalSpeakerActivity>& activity)
{
    SortedActivity sorted { activity, {} };
    std::stable_sort(sorted.items.begin(), sorted.items.end(),
        [](const LocalSpeakerActivity& a, const LocalSpeakerActivity& b) { return a.start < b.start; });
    sorted.maxEnd.reserve(sorted.items.size());
    for (const LocalSpeakerActivity& a : sorted.items)
        sorted.maxEnd.append(sorted.maxEnd.isEmpty() ? a.end : std::max(sorted.maxEnd.last(), a.end));
    return sorted;
}

QMap<int, double> overlapSeconds(const ProviderSpeakerSpan& span, const SortedActivity& sorted)
{
    // Everything before `low` ended by the time the span starts. Searching the running maximum
    // rather than each item's own end still finds a long stretch that started early.
    qsizetype low = 0;
    qsizetype high = sorted.items.size();
    while (low < high) {
        const qsizetype mid = (low + high) / 2;
        if (sorted.maxEnd[mid] > span.start)
            high = mid;
        else
            low = mid + 1;
    }
    QMap<int, double> overlap;
    for (qsizetype i = low; i < sorted.items.size(); ++i) {
        const LocalSpeakerActivity& a = sorted.items[i];
        if (!(a.start < span.end))
            break;
        const double seconds = std::min(a.end, span.end) - std::max(a.start, span.start);
        if (seconds > 0)
            overlap[a.clusterID] += seconds;
    }
    return overlap;
}

std::optional<int> nearestCluster(const ProviderSpeakerSpan& span, const SortedActivity& sorted)
{
    if (sorted.items.isEmpty())
        return std::nullopt;
    const auto gap
        = [&](const LocalSpeakerActivity& a) { return std::max(a.start - span.end, span.start - a.end); };
    const LocalSpeakerActivity* best = &sorted.items.first();
    for (qsizetype i = 1; i < sorted.items.size(); ++i) {
        const double bestGap = gap(*best);
        if (bestGap >= 0 && std::max(gap(sorted.items[i]), 0.0) < bestGap)
            best = &sorted.items[i];
    }
    return best->clusterID;
}

} // namespace

std::optional<int> bestCluster(const QMap<int, double>& seconds)
{
    std::optional<int> best;
    double most = 0;
    // Ascending ids: a later id wins only with strictly more seconds.
    for (auto it = seconds.cbegin(); it != seconds.cend(); ++it) {
        if (it.value() > 0 && (!best || it.value() > most)) {
            best = it.key();
            most = it.value();
        }
    }
    return best;
}

LinkResult link(const QList<ProviderSpeakerSpan>& spans, const QList<LocalSpeakerActivity>& activity)
{
    const SortedActivity sorted = sortActivity(activity);

    QList<QMap<int, double>> overlaps;
    overlaps.reserve(spans.size());
    for (const ProviderSpeakerSpan& span : spans)
        overlaps.append(overlapSeconds(span, sorted));

    QHash<GroupKey, QMap<int, double>> groups;
    for (qsizetype i = 0; i < spans.size(); ++i) {
        if (!spans[i].label)
            continue;
        QMap<int, double>& group = groups[GroupKey { spans[i].request, *spans[i].label }];
        for (auto it = overlaps[i].cbegin(); it != overlaps[i].cend(); ++it)
            group[it.key()] += it.value();
    }
    QHash<GroupKey, std::optional<int>> groupBest;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        groupBest.insert(it.key(), bestCluster(it.value()));

    QList<std::optional<int>> assigned;
    assigned.reserve(spans.size());
    double total = 0;
    double agreeing = 0;
    for (qsizetype i = 0; i < spans.size(); ++i) {
        std::optional<int> cluster;
        if (spans[i].label)
            cluster = groupBest.value(GroupKey { spans[i].request, *spans[i].label });
        if (!cluster)
            cluster = bestCluster(overlaps[i]);
        if (!cluster)
            cluster = nearestCluster(spans[i], sorted);
        assigned.append(cluster);
        for (double seconds : overlaps[i])
            total += seconds;
        if (cluster)
            agreeing += overlaps[i].value(*cluster, 0);
    }

    LinkResult result;
    result.turns = buildTurns(spans, assigned);
    result.providerSpeakerCount = int(groups.size());
    result.agreement = total > 0 ? agreeing / total : 0;
    return result;
}

QList<SpeakerTurn> buildTurns(
    const QList<ProviderSpeakerSpan>& spans, const QList<std::optional<int>>& clusters)
{
    QList<SpeakerTurn> turns;
    for (qsizetype i = 0; i < spans.size(); ++i)
        appendToTurns(turns, clusters.value(i), spans[i].text, spans[i].start, spans[i].end);
    return turns;
}

std::optional<QList<SpeakerTurn>> turnsFromLabels(const QList<ProviderSpeakerSpan>& spans)
{
    if (spans.isEmpty())
        return std::nullopt;
    for (const ProviderSpeakerSpan& span : spans)
        if (span.request != spans.first().request)
            return std::nullopt;
    QHash<QString, int> numbers;
    QList<std::optional<int>> clusters;
    std::optional<int> current;
    for (const ProviderSpeakerSpan& span : spans) {
        if (span.label) {
            const auto it = numbers.constFind(*span.label);
            current = it != numbers.cend() ? *it : int(numbers.size());
            numbers.insert(*span.label, *current);
        }
        clusters.append(current);
    }
    return buildTurns(spans, clusters);
}

} // namespace velquin::ProviderSpeakerLinker
