#pragma once

// Reading the reference outputs the fixture generators write beside each tiny model, and
// comparing our logits with them.
//
// Tolerance: both sides compute in F32 from identically dequantised weights and round keys and
// values for the cache the same way (int8 codes with one scale per position and head, the largest
// magnitude over 127, ties to even), so logits differ by summation order: 2e-3 (1 + |ref|). The
// integer kernels also round each input to 16 bits against the largest of its block of 32, an
// error relative to the whole vector rather than to each result. Both small differences can put a
// key or value element on the other side of a rounding boundary on one side only: a step of 1/127
// of that vector's largest element, which moved these tiny models' logits by up to 2.4e-3 max|ref|
// when the reference was perturbed so. Hence another 6e-3 max|ref| (4.1e-3 is the worst seen; a
// cache rounded to half precision instead fails both models, by up to 9e-3 and 3.4e-2 max|ref|,
// so the rounding itself is still checked). Greedy tokens must be identical.

#include "Inference/Decoder.h"
#include "Inference/InferenceError.h"
#include "Inference/Kernels/Kernels.h"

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

// The largest excess over the tolerance (<= 0 when within it), with where it happened.
inline double compare(std::span<const float> ours, const QJsonArray& ref, QString& where)
{
    double largest = 0;
    for (const QJsonValue& v : ref)
        largest = std::max(largest, std::abs(v.toDouble()));
    double worst = -1;
    for (qsizetype i = 0; i < ref.size(); ++i) {
        const double r = ref.at(i).toDouble();
        const double excess = std::abs(double(ours[size_t(i)]) - r) - (2e-3 * (1 + std::abs(r)) + 6e-3 * largest);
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
inline QString runCase(Decoder& decoder, const QJsonObject& testCase)
{
    const QString name = testCase.value(QLatin1String("name")).toString();
    const std::vector<int> prompt = ints(testCase.value(QLatin1String("prompt")));
    const std::vector<int> greedy = ints(testCase.value(QLatin1String("greedy")));
    const QJsonArray logits = testCase.value(QLatin1String("logits")).toArray();
    decoder.setCacheCapacity(testCase.value(QLatin1String("capacity")).toInt());
    std::span<const float> out = decoder.prefill(prompt);
    for (size_t step = 0; step < greedy.size(); ++step) {
        QString where;
        if (compare(out, logits.at(qsizetype(step)).toArray(), where) > 0)
            return QStringLiteral("%1 step %2: %3").arg(name).arg(step).arg(where);
        if (argmax(out) != greedy[step])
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
