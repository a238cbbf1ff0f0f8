#pragma once

#include <QString>

#include <optional>

namespace velquin {

// What the floating overlay card shows: an offer to record a detected meeting, the running
// recording, or nothing.
struct OverlayState
{
    enum class Kind { hidden, meetingDetected, recording };
    enum class Attention { normal, meetingEnded, silent };

    Kind kind = Kind::hidden;
    // meetingDetected
    QString appName;
    std::optional<QString> meetingTitle;
    // recording
    QString durationLabel;
    float level = 0;
    Attention attention = Attention::normal;

    static OverlayState hidden() { return {}; }
    static OverlayState meetingDetected(QString appName, std::optional<QString> title)
    {
        OverlayState s;
        s.kind = Kind::meetingDetected;
        s.appName = std::move(appName);
        s.meetingTitle = std::move(title);
        return s;
    }
    static OverlayState recording(QString durationLabel, float level, Attention attention)
    {
        OverlayState s;
        s.kind = Kind::recording;
        s.durationLabel = std::move(durationLabel);
        s.level = level;
        s.attention = attention;
        return s;
    }

    // "recording", "meeting:" + the application's name, or none for hidden.
    std::optional<QString> cardKey() const;

    bool operator==(const OverlayState& other) const;
};

QString attentionRawValue(OverlayState::Attention attention);
std::optional<OverlayState::Attention> attentionFromRawValue(const QString& raw);

// "m:ss" under an hour, "h:mm:ss" from an hour on (hours unbounded). Negative and non-finite input
// reads as 0.
QString formatDuration(double seconds);

} // namespace velquin
