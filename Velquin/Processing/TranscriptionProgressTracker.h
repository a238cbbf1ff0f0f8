#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace velquin {

// How far the running transcription has come and which model works on which recording, for the
// recording screen. Every change names its recording and a change for another recording than the
// tracked one is ignored, so a late report of an earlier job never moves the current display.
// Main thread only.
class TranscriptionProgressTracker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString recordingID READ recordingIDText NOTIFY changed)
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)
    Q_PROPERTY(QString modelRecordingID READ modelRecordingIDText NOTIFY changed)
    Q_PROPERTY(QString modelName READ modelNameText NOTIFY changed)
    Q_PROPERTY(QString modelID READ modelIDText NOTIFY changed)

public:
    explicit TranscriptionProgressTracker(QObject* parent = nullptr);

    std::optional<QString> recordingID() const { return m_recordingID; }
    double fraction() const { return m_fraction; }
    std::optional<QString> modelRecordingID() const { return m_modelRecordingID; }
    std::optional<QString> modelName() const { return m_modelName; }
    std::optional<QString> modelID() const { return m_modelID; }

    void setModel(const std::optional<QString>& name, const std::optional<QString>& id, const QString& recordingID);
    // Starts tracking the transcription of `recordingID` from 0.
    void track(const QString& recordingID);
    void update(double fraction, const QString& recordingID);
    void complete(const QString& recordingID);
    void finish(const QString& recordingID);
    void clearModel(const QString& recordingID);

    std::optional<double> fraction(const QString& recordingID) const;
    std::optional<QString> modelName(const QString& recordingID) const;
    std::optional<QString> modelID(const QString& recordingID) const;

signals:
    void changed();

private:
    QString recordingIDText() const { return m_recordingID.value_or(QString()); }
    QString modelRecordingIDText() const { return m_modelRecordingID.value_or(QString()); }
    QString modelNameText() const { return m_modelName.value_or(QString()); }
    QString modelIDText() const { return m_modelID.value_or(QString()); }

    std::optional<QString> m_recordingID;
    double m_fraction = 0;
    std::optional<QString> m_modelRecordingID;
    std::optional<QString> m_modelName;
    std::optional<QString> m_modelID;
};

} // namespace velquin
