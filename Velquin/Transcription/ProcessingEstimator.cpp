#include "Transcription/ProcessingEstimator.h"

#include "Platform/Defaults.h"

#include <algorithm>

namespace velquin {

ProcessingEstimator::ProcessingEstimator(Defaults& defaults)
    : m_defaults(defaults)
{
}

ProcessingEstimator::Coefficients ProcessingEstimator::defaultCoefficients(
    ProcessingPhase phase, bool isCloud, const std::optional<QString>& model)
{
    if (phase == ProcessingPhase::summarizing)
        return isCloud ? Coefficients { 8, 0.0006 } : Coefficients { 12, 0.0016 };
    if (isCloud)
        return { 15, 0.05 };
    const QString name = model.value_or(QString()).toLower();
    if (name.contains(QLatin1String("parakeet")))
        return { 3, 0.01 };
    if (name.contains(QLatin1String("qwen3-asr-0.6b")))
        return { 4, 0.02 };
    if (name.contains(QLatin1String("qwen3")))
        return { 6, 0.035 };
    if (name.contains(QLatin1String("cohere")))
        return { 6, 0.05 };
    if (name.startsWith(QLatin1String("openai:")))
        return name.contains(QLatin1String("diarize")) ? Coefficients { 15, 0.15 } : Coefficients { 8, 0.02 };
    if (name.startsWith(QLatin1String("mistral:")))
        return { 10, 0.04 };
    if (name.contains(QLatin1String("turbo")) || name.contains(QLatin1String("distil")))
        return { 2, 0.06 };
    if (name.contains(QLatin1String("large")))
        return { 4, 0.33 };
    return { 2, 0.12 };
}

QString ProcessingEstimator::keyStem(ProcessingPhase phase, bool isCloud, const std::optional<QString>& model)
{
    QString stem = QStringLiteral("ProcessingEstimator.")
        + (phase == ProcessingPhase::transcribing ? QStringLiteral("transcription")
                                                  : QStringLiteral("summarization"))
        + (isCloud ? QStringLiteral(".cloud") : QStringLiteral(".local"));
    if (model)
        stem += QLatin1Char('.') + *model;
    return stem;
}

ProcessingEstimator::Coefficients ProcessingEstimator::coefficients(
    ProcessingPhase phase, bool isCloud, const std::optional<QString>& model) const
{
    Coefficients result = defaultCoefficients(phase, isCloud, model);
    const QString stem = keyStem(phase, isCloud, model);
    if (auto base = m_defaults.numberValue(stem + QStringLiteral(".base")))
        result.base = *base;
    if (auto slope = m_defaults.numberValue(stem + QStringLiteral(".slope")))
        result.slope = *slope;
    return result;
}

double ProcessingEstimator::estimate(
    ProcessingPhase phase, bool isCloud, const std::optional<QString>& model, double size) const
{
    const Coefficients c = coefficients(phase, isCloud, model);
    return c.base + c.slope * std::max(size, 0.0);
}

void ProcessingEstimator::calibrate(
    ProcessingPhase phase, const std::optional<QString>& model, double size, double seconds)
{
    const double n = size;
    const double t = seconds;
    if (!(n > 0 && t > 0.3 && t < 10800))
        return;
    const Coefficients c = coefficients(phase, false, model);
    const double r = 0.2 * (t - (c.base + c.slope * n));
    double base = c.base + 0.4 * r;
    base = base <= 0.5 ? 0.5 : std::min(base, 300.0);
    double slope = c.slope + 0.6 * r * n / (n * n + 1);
    slope = slope <= 0 ? 0 : std::min(slope, 5.0);
    const QString stem = keyStem(phase, false, model);
    m_defaults.setNumber(stem + QStringLiteral(".base"), base);
    m_defaults.setNumber(stem + QStringLiteral(".slope"), slope);
}

} // namespace velquin
