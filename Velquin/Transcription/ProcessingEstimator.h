#pragma once

#include <QString>

#include <optional>

namespace velquin {

class Defaults;

// The two timed phases of processing a recording.
enum class ProcessingPhase {
    transcribing,
    summarizing,
};

// Predicts how long a processing phase takes: base seconds plus slope times the size of the work
// (audio seconds for transcription, transcript characters for summaries). Learned values in the
// defaults replace the built-in ones; every local pass pulls them a small step toward what it
// observed. It lives here, below the processing pipeline, because the transcription service
// calibrates it after every transcription.
class ProcessingEstimator
{
public:
    struct Coefficients
    {
        double base = 0;
        double slope = 0;
        friend bool operator==(const Coefficients&, const Coefficients&) = default;
    };

    explicit ProcessingEstimator(Defaults& defaults);

    static Coefficients defaultCoefficients(
        ProcessingPhase phase, bool isCloud, const std::optional<QString>& model);
    Coefficients coefficients(ProcessingPhase phase, bool isCloud, const std::optional<QString>& model) const;
    double estimate(
        ProcessingPhase phase, bool isCloud, const std::optional<QString>& model, double size) const;
    // After a local pass of `size` that took `seconds`.
    void calibrate(ProcessingPhase phase, const std::optional<QString>& model, double size, double seconds);

    // "ProcessingEstimator.<phase>.<cloud|local>[.<model>]"
    static QString keyStem(ProcessingPhase phase, bool isCloud, const std::optional<QString>& model);

private:
    Defaults& m_defaults;
};

} // namespace velquin
