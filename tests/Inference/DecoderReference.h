#pragma once

// Reading the reference outputs the fixture generators write beside each tiny model, and
// comparing our logits with them.
//
// Tolerance: both sides compute in F32 from identically dequantised weights and round keys and
// values to half precision for the cache, so logits differ by summation order (and, rarely, a key
// rounding the other way at a half-precision boundary): 2e-3 (1 + |ref|). The integer kernels
// also round each input to 16 bits against the largest of its block of 32, an error relative to
// the whole vector rather than to each result: another 1e-3 max|ref| (about 7e-3 is seen on
// logits up to 19). Greedy tokens must be identical.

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
        const double excess = std::abs(double(ours[size_t(i)]) - r) - (2e-3 * (1 + std::abs(r)) + 1e-3 * largest);
        if (excess > worst) {
            worst = excess;
            where = QStringLiteral("logit %1: ours %2, reference %3").arg(i).arg(ours[size_t(i)]).arg(r);
        }
    }
    return worst;
}

inline const KernelSet* kernelsNamed(const QByteArray& name)
{
    return name == "portable" ? &portableKernels() : &bestKernels();
}

} // namespace velquin::inference::testing
