#include "Processing/TranscriptionProgressTracker.h"

#include <algorithm>
#include <cmath>

namespace velquin {

TranscriptionProgressTracker::TranscriptionProgressTracker(QObject* parent)
    : QObject(parent)
{
}

void TranscriptionProgressTracker::setModel(
    const std::optional<QString>& name, const std::optional<QString>& id, const QString& recordingID)
{
    m_modelRecordingID = recordingID;
    m_modelName = name;
    m_modelID = id;
    emit changed();
}

void TranscriptionProgressTracker::track(const QString& recordingID)
{
    m_recordingID = recordingID;
    m_fraction = 0;
    emit changed();
}

void TranscriptionProgressTracker::update(double fraction, const QString& recordingID)
{
    if (m_recordingID != recordingID || std::isnan(fraction))
        return;
    const double next = std::min(std::max(fraction, m_fraction), 1.0);
    if (next == m_fraction)
        return;
    m_fraction = next;
    emit changed();
}

void TranscriptionProgressTracker::complete(const QString& recordingID)
{
    if (m_recordingID != recordingID)
        return;
    m_fraction = 1;
    emit changed();
}

void TranscriptionProgressTracker::finish(const QString& recordingID)
{
    if (m_recordingID != recordingID)
        return;
    m_recordingID.reset();
    m_fraction = 0;
    emit changed();
}

void TranscriptionProgressTracker::clearModel(const QString& recordingID)
{
    if (m_modelRecordingID != recordingID)
        return;
    m_modelRecordingID.reset();
    m_modelName.reset();
    m_modelID.reset();
    emit changed();
}

std::optional<double> TranscriptionProgressTracker::fraction(const QString& recordingID) const
{
    if (m_recordingID != recordingID)
        return std::nullopt;
    return m_fraction;
}

std::optional<QString> TranscriptionProgressTracker::modelName(const QString& recordingID) const
{
    if (m_modelRecordingID != recordingID)
        return std::nullopt;
    return m_modelName;
}

std::optional<QString> TranscriptionProgressTracker::modelID(const QString& recordingID) const
{
    if (m_modelRecordingID != recordingID)
        return std::nullopt;
    return m_modelID;
}

} // namespace velquin
