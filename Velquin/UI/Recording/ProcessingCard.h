#pragma once

#include "UI/Recording/SummaryViewModel.h"

#include <QDateTime>
#include <QObject>
#include <QVariantMap>

#include <optional>

namespace velquin {

class Defaults;
class TranscriptionProgressTracker;

// What the processing card shows at one moment: each stage's bar, what happens now and, once the
// stage has run for more than a second, the elapsed time and an estimate of what remains (the
// self-calibrating estimator, refined by the transcription's own fraction while it transcribes).
struct ProcessingCardInputs
{
    ProcessingStage currentStage = ProcessingStage::recorded;
    std::optional<double> audioDuration;
    int transcriptChars = 0;
    bool isCloud = false;
    std::optional<QDateTime> startedAt;
    std::optional<QString> recordingID;
    bool isWaiting = false;
};

class ProcessingCardState
{
public:
    ProcessingCardState(const ProcessingCardInputs& inputs, const TranscriptionProgressTracker* tracker,
        const ProcessingEstimator& estimator, const QDateTime& now);

    double elapsed() const { return m_elapsed; }
    std::optional<double> transcriptionFraction() const { return m_fraction; }
    double expectedSeconds() const { return m_expected; }
    double stageProgress(ProcessingStage stage) const;
    double remainingSeconds() const;
    QString remainingText() const;
    QString headline() const;
    QString detailText() const;
    bool showsTiming() const;

    static QString formatSeconds(double seconds);

private:
    ProcessingCardInputs m_inputs;
    double m_elapsed = 0;
    std::optional<double> m_fraction;
    double m_expected = 3;
    std::optional<QString> m_modelName;
};

// The card's figures for the screen, recomputed on every call of snapshot(). Within one pass (the
// same recording, stage and start) the current stage's bar never moves back: a transcription
// fraction that arrives below the time-based estimate holds it where it is. A new pass starts its
// bar afresh.
class ProcessingCard : public QObject
{
    Q_OBJECT
public:
    ProcessingCard(TranscriptionProgressTracker* tracker, Defaults* defaults, QObject* parent = nullptr);

    // { progress: [recorded, transcribing, summarizing], states: ["completed"|"current"|"pending"],
    //   headline, detail, showTiming, elapsedText, remainingText }
    Q_INVOKABLE QVariantMap snapshot(int stage, double audioDuration, int transcriptChars, bool isCloud,
        const QDateTime& startedAt, const QString& recordingID, bool isWaiting) const;

private:
    struct ShownProgress
    {
        QString recordingID;
        int stage = 0;
        QDateTime startedAt;
        double progress = 0;
    };

    TranscriptionProgressTracker* m_tracker;
    Defaults* m_defaults;
    mutable std::optional<ShownProgress> m_shown;
};

} // namespace velquin
