#include "UI/Recording/ProcessingCard.h"

#include "Platform/Defaults.h"
#include "Processing/TranscriptionProgressTracker.h"

#include <algorithm>
#include <cmath>

namespace velquin {

ProcessingCardState::ProcessingCardState(const ProcessingCardInputs& inputs,
    const TranscriptionProgressTracker* tracker, const ProcessingEstimator& estimator, const QDateTime& now)
    : m_inputs(inputs)
{
    if (inputs.startedAt && inputs.startedAt->isValid())
        m_elapsed = std::max(double(inputs.startedAt->msecsTo(now)) / 1000.0, 0.0);
    if (tracker && inputs.recordingID) {
        if (inputs.currentStage == ProcessingStage::transcribing) {
            const std::optional<double> f = tracker->fraction(*inputs.recordingID);
            if (f && *f > 0)
                m_fraction = f;
        }
        m_modelName = tracker->modelName(*inputs.recordingID);
    }
    const std::optional<QString> model
        = tracker && inputs.recordingID ? tracker->modelID(*inputs.recordingID) : std::nullopt;
    const bool summarizing = inputs.currentStage == ProcessingStage::summarizing;
    const ProcessingPhase phase = summarizing ? ProcessingPhase::summarizing : ProcessingPhase::transcribing;
    const double units = summarizing ? std::max(inputs.transcriptChars, 0)
                                     : std::max(inputs.audioDuration.value_or(0.0), 0.0);
    const ProcessingEstimator::Coefficients c = estimator.coefficients(phase, inputs.isCloud, model);
    m_expected = std::max(c.base + c.slope * units, 3.0);
}

double ProcessingCardState::stageProgress(ProcessingStage stage) const
{
    if (int(stage) < int(m_inputs.currentStage))
        return 1;
    if (int(stage) > int(m_inputs.currentStage))
        return 0;
    if (m_inputs.isWaiting)
        return 0;
    if (m_fraction)
        return std::min(std::max(*m_fraction, 0.02), 0.98);
    return std::min(m_elapsed / m_expected, 0.95);
}

double ProcessingCardState::remainingSeconds() const
{
    const double t = m_elapsed;
    if (m_fraction && *m_fraction > 0.05) {
        const double f = *m_fraction;
        const double w = std::min(f + 0.5, 0.9);
        return w * t * (1 - f) / f + (1 - w) * std::max(m_expected - t, 0.0);
    }
    return m_expected - t;
}

QString ProcessingCardState::formatSeconds(double seconds)
{
    double rounded = std::round(seconds);
    if (!(rounded > 0))
        rounded = 0;
    const auto s = static_cast<qint64>(rounded);
    if (s < 60)
        return QString::number(s) + QLatin1Char('s');
    return QString::number(s / 60) + QStringLiteral("m ") + QString::number(s % 60) + QLatin1Char('s');
}

QString ProcessingCardState::remainingText() const
{
    const double r = remainingSeconds();
    if (r >= 4)
        return QLatin1Char('~') + formatSeconds(r) + QStringLiteral(" remaining");
    if (r < -30 && !m_fraction)
        return QStringLiteral("taking longer than expected\u2026");
    return QStringLiteral("finishing up\u2026");
}

QString ProcessingCardState::headline() const
{
    if (m_inputs.isWaiting)
        return QStringLiteral("Waiting to start");
    switch (m_inputs.currentStage) {
    case ProcessingStage::recorded:
        return QStringLiteral("Recording captured");
    case ProcessingStage::transcribing:
        return QStringLiteral("Converting speech to text");
    case ProcessingStage::summarizing:
        return QStringLiteral("Creating your summary");
    }
    return {};
}

QString ProcessingCardState::detailText() const
{
    if (m_inputs.isWaiting)
        return QStringLiteral("Queued. It starts as soon as the job ahead of it is done.");
    switch (m_inputs.currentStage) {
    case ProcessingStage::recorded:
        return QStringLiteral("Your audio has been recorded and saved.");
    case ProcessingStage::transcribing:
        return m_modelName ? QStringLiteral("Transcribing with ") + *m_modelName + QLatin1Char('.')
                           : QStringLiteral("Transcribing your recording.");
    case ProcessingStage::summarizing:
        return m_modelName ? QStringLiteral("Summarizing with ") + *m_modelName + QLatin1Char('.')
                           : QStringLiteral("Summarizing the transcript.");
    }
    return {};
}

bool ProcessingCardState::showsTiming() const
{
    return !m_inputs.isWaiting && m_inputs.currentStage != ProcessingStage::recorded && m_elapsed > 1;
}

ProcessingCard::ProcessingCard(TranscriptionProgressTracker* tracker, Defaults* defaults, QObject* parent)
    : QObject(parent)
    , m_tracker(tracker)
    , m_defaults(defaults ? defaults : &Defaults::standard())
{
}

QVariantMap ProcessingCard::snapshot(int stage, double audioDuration, int transcriptChars, bool isCloud,
    const QDateTime& startedAt, const QString& recordingID, bool isWaiting) const
{
    ProcessingCardInputs inputs;
    inputs.currentStage = static_cast<ProcessingStage>(std::clamp(stage, 0, 2));
    if (audioDuration >= 0)
        inputs.audioDuration = audioDuration;
    inputs.transcriptChars = transcriptChars;
    inputs.isCloud = isCloud;
    if (startedAt.isValid())
        inputs.startedAt = startedAt;
    if (!recordingID.isEmpty())
        inputs.recordingID = recordingID;
    inputs.isWaiting = isWaiting;
    const ProcessingEstimator estimator(*m_defaults);
    const ProcessingCardState state(inputs, m_tracker, estimator, QDateTime::currentDateTimeUtc());
    double current = std::clamp(state.stageProgress(inputs.currentStage), 0.0, 1.0);
    if (isWaiting) {
        m_shown.reset();
    } else {
        const int stageValue = int(inputs.currentStage);
        if (!m_shown || m_shown->recordingID != recordingID || m_shown->stage != stageValue
            || m_shown->startedAt != startedAt)
            m_shown = ShownProgress { recordingID, stageValue, startedAt, current };
        current = std::max(current, m_shown->progress);
        m_shown->progress = current;
    }
    QVariantList progress;
    QVariantList states;
    for (const ProcessingStage s :
        { ProcessingStage::recorded, ProcessingStage::transcribing, ProcessingStage::summarizing }) {
        progress.append(s == inputs.currentStage ? current : std::clamp(state.stageProgress(s), 0.0, 1.0));
        states.append(int(s) < int(inputs.currentStage) ? QStringLiteral("completed")
                : s == inputs.currentStage              ? QStringLiteral("current")
                                                        : QStringLiteral("pending"));
    }
    return { { QStringLiteral("progress"), progress }, { QStringLiteral("states"), states },
        { QStringLiteral("headline"), state.headline() }, { QStringLiteral("detail"), state.detailText() },
        { QStringLiteral("showTiming"), state.showsTiming() },
        { QStringLiteral("elapsedText"),
            ProcessingCardState::formatSeconds(state.elapsed()) + QStringLiteral(" elapsed") },
        { QStringLiteral("remainingText"), state.remainingText() } };
}

} // namespace velquin
