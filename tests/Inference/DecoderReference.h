#pragma once

// Reading the reference outputs the fixture generators write beside each tiny model, and
// comparing our logits with them.
//
// Tolerance: the reference is exact (float32, keys and values as computed); we compute in F32 from
// identically dequantised weights, so logits differ by summation order, 2e-3 (1 + |ref|), and by
// what our shortcuts round away: the integer kernels round each input to 16 bits against the
// largest of its block of 32, and the key-value cache rounds every key and value element by up to
// u of its vector's largest (int8: half a step of 1/127, u = 1/254; half precision: u = 2^-11).
// A rounded value moves an attention output by at most u of the largest value, a rounded key a
// score by at most u of the largest |score| the key could give; the residual stream carries each
// layer's error on to the logits, which also scale with the largest logit. So the cache's share
// is layers x u x max|ref|, times a margin of 4 for the scores' amplification through the
// softmax and the output norm (the worst measured: see cacheShare's callers). Greedy tokens must
// be identical, which the margin cannot hide. A token decoded over a long 8-bit cache rounds its
// query heads and its softmax weights to 16 bits (1/65534 of each one's largest): below the
// summation tolerance.
//
// 4-bit matrices in groups of 64 multiply inputs rounded to bytes (u = 1/254 of each block of 32's
// largest): four rounded inputs per layer (attention's projections and output, the MLP's two) and
// the output projection's, each moving its products by at most u of the inputs' largest, carried
// to the logits like the cache's: (4 layers + 1) x u x max|ref|, with the same margin of 4. The
// logits of a tiny random model lie close together, so there a different greedy token is allowed
// where the reference's own logits for both tokens lie within that tolerance of each other (the
// rounding is judged at the real width by TestWideProducts); the reference's token is fed on.

#include "Inference/Decoder.h"
#include "Inference/InferenceError.h"
#include "Inference/Kernels/Kernels.h"
#include "Inference/Ops.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

namespace velquin::inference::testing {

inline const QString kFixtures = QStringLiteral(VELQUIN_INFERENCE_FIXTURES);

inline QJsonObject reference(const QString& model)
{
    QFile f(QDir(kFixtures).filePath(model + QStringLiteral("/reference.json")));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s: run the GenerateInferenceFixtures test first", qPrintable(f.fileName()));
    return QJsonDocument::fromJson(f.readAll()).object();
}

inline std::vector<int> ints(const QJsonValue& v)
{
    std::vector<int> out;
    for (const QJsonValue& x : v.toArray())
        out.push_back(x.toInt());
    return out;
}

inline int argmax(std::span<const float> logits)
{
    return int(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// The cache's rounding as a share of the largest logit (see the tolerance above).
inline double cacheShare(KVPrecision precision, int layers)
{
    const double unit = precision == KVPrecision::int8 ? 1.0 / 254.0 : 1.0 / 2048.0;
    return 4.0 * layers * unit;
}

// The byte rounding of 4-bit products' inputs as a share of the largest logit (see above).
inline double inputShare(int layers)
{
    return 4.0 * (4 * layers + 1) / 254.0;
}

// The largest excess over the tolerance (<= 0 when within it), with where it happened; `seen`
// gets the largest difference beyond summation order as a share of the largest logit.
inline double compare(
    std::span<const float> ours, const QJsonArray& ref, double share, QString& where, double* seen = nullptr)
{
    double largest = 0;
    for (const QJsonValue& v : ref)
        largest = std::max(largest, std::abs(v.toDouble()));
    double worst = -1;
    for (qsizetype i = 0; i < ref.size(); ++i) {
        const double r = ref.at(i).toDouble();
        const double beyond = std::abs(double(ours[size_t(i)]) - r) - 2e-3 * (1 + std::abs(r));
        if (seen)
            *seen = std::max(*seen, beyond / std::max(largest, 1e-30));
        const double excess = beyond - share * largest;
        if (excess > worst) {
            worst = excess;
            where = QStringLiteral("logit %1: ours %2, reference %3").arg(i).arg(ours[size_t(i)]).arg(r);
        }
    }
    return worst;
}

// Runs one reference case (a prompt at a cache capacity, then its greedy continuation) through the
// decoder: an empty text when every step's logits are within the tolerance and pick the same
// token, else what differed first.
// With `nearTies`, a different top token passes where the reference's logits for it and for its
// own choice lie within the tolerance of each other.
inline QString runCase(
    Decoder& decoder, const QJsonObject& testCase, double share, double* seen = nullptr, bool nearTies = false)
{
    double largestSeen = 0;
    const QString name = testCase.value(QLatin1String("name")).toString();
    const std::vector<int> prompt = ints(testCase.value(QLatin1String("prompt")));
    const std::vector<int> greedy = ints(testCase.value(QLatin1String("greedy")));
    const QJsonArray logits = testCase.value(QLatin1String("logits")).toArray();
    decoder.setCacheCapacity(testCase.value(QLatin1String("capacity")).toInt());
    std::span<const float> out = decoder.prefill(prompt);
    for (size_t step = 0; step < greedy.size(); ++step) {
        QString where;
        const bool outside = compare(out, logits.at(qsizetype(step)).toArray(), share, where, &largestSeen) > 0;
        if (seen)
            *seen = std::max(*seen, largestSeen);
        if (outside)
            return QStringLiteral("%1 step %2: %3").arg(name).arg(step).arg(where);
        const QJsonArray ref = logits.at(qsizetype(step)).toArray();
        double largest = 0;
        for (const QJsonValue& v : ref)
            largest = std::max(largest, std::abs(v.toDouble()));
        const double chosen = ref.at(greedy[step]).toDouble(), ours = ref.at(argmax(out)).toDouble();
        const bool tie = nearTies && chosen - ours <= share * largest + 2e-3 * (1 + std::abs(chosen));
        if (argmax(out) != greedy[step] && !tie)
            return QStringLiteral("%1 step %2: token %3, reference %4").arg(name).arg(step).arg(argmax(out)).arg(greedy[step]);
        if (step + 1 < greedy.size())
            out = decoder.decode(greedy[step]);
    }
    if (decoder.position() != int(prompt.size() + greedy.size() - 1))
        return QStringLiteral("%1: position %2 at the end").arg(name).arg(decoder.position());
    return {};
}

// The text loading the folder fails with ("<no error>" when it loads).
inline QString loadError(const QString& folder)
{
    try {
        loadDecoder(folder, { .threads = 1 });
    } catch (const InferenceError& e) {
        return e.errorDescription();
    }
    return QStringLiteral("<no error>");
}

inline const KernelSet* kernelsNamed(const QByteArray& name)
{
    return name == "portable" ? &portableKernels() : &bestKernels();
}

} // namespace velquin::inference::testing
