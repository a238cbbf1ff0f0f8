// Naming the speaker clusters of one recording: 50 cluster centroids matched against 1,000 known
// voice prints of dimension 256 (125 speakers with the most prints each keeps, and 1,000 speakers
// with one print each). Prints are decoded anew for every cluster, as matching does.
//
//   taskset -c 0 ./bench_VoicePrintMatch

#include "Platform/Defaults.h"
#include "Transcription/VoicePrintStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

using namespace velquin;

namespace {

constexpr int kDimension = 256;
constexpr int kClusters = 50;

std::vector<float> randomVector(std::mt19937& random)
{
    std::normal_distribution<float> normal(0, 1);
    std::vector<float> v(kDimension);
    for (float& x : v)
        x = normal(random);
    return v;
}

QString base64(const std::vector<float>& v)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size() * 4)).toBase64());
}

// A store file written directly (enrolling one print at a time would rewrite it a thousand times).
void writeStore(const QString& path, int speakers, int printsEach, std::mt19937& random)
{
    QJsonArray array;
    for (int s = 0; s < speakers; ++s) {
        QJsonArray prints;
        for (int p = 0; p < printsEach; ++p)
            prints.append(QJsonObject { { "vector", base64(randomVector(random)) },
                { "dimension", kDimension }, { "createdAt", "2026-01-01T00:00:00Z" },
                { "recordingID", QString::number(p) }, { "clusterID", s } });
        array.append(QJsonObject { { "name", QStringLiteral("Speaker %1").arg(s) }, { "prints", prints } });
    }
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

void BM_MatchClusters(benchmark::State& state)
{
    const int speakers = int(state.range(0));
    const int printsEach = int(state.range(1));
    QTemporaryDir dir;
    std::mt19937 random(42);
    writeStore(dir.filePath("voiceprints.json"), speakers, printsEach, random);
    VoicePrintStore store(dir.filePath("voiceprints.json"));
    Defaults defaults(dir.filePath("defaults.json"));
    QMap<int, std::vector<float>> centroids;
    for (int c = 0; c < kClusters; ++c)
        centroids.insert(c, randomVector(random));

    for (auto _ : state) {
        QMap<int, QString> names = store.match(centroids, defaults);
        benchmark::DoNotOptimize(names);
    }
    state.counters["prints"] = double(speakers * printsEach);
    state.counters["comparisons/s"] = benchmark::Counter(
        double(kClusters) * speakers * printsEach, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MatchClusters)->Args({ 125, 8 })->Args({ 1000, 1 })->Unit(benchmark::kMillisecond);

// One comparison alone, to tell the arithmetic from the bookkeeping around it.
void BM_Distance(benchmark::State& state)
{
    std::mt19937 random(7);
    const std::vector<float> a = randomVector(random);
    const std::vector<float> b = randomVector(random);
    for (auto _ : state)
        benchmark::DoNotOptimize(VoicePrintStore::distance(a, b));
}
BENCHMARK(BM_Distance);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // One line per cluster would time the logger, not the matching.
    QLoggingCategory::setFilterRules(QStringLiteral("com.velquin.audio.VoicePrints.info=false"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
