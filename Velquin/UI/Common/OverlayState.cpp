#include "UI/Common/OverlayState.h"

#include <cmath>
#include <limits>

namespace velquin {

std::optional<QString> OverlayState::cardKey() const
{
    switch (kind) {
    case Kind::hidden:
        return std::nullopt;
    case Kind::meetingDetected:
        return QStringLiteral("meeting:") + appName;
    case Kind::recording:
        return QStringLiteral("recording");
    }
    return std::nullopt;
}

bool OverlayState::operator==(const OverlayState& other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::hidden:
        return true;
    case Kind::meetingDetected:
        return appName == other.appName && meetingTitle == other.meetingTitle;
    case Kind::recording:
        return durationLabel == other.durationLabel && level == other.level && attention == other.attention;
    }
    return false;
}

QString attentionRawValue(OverlayState::Attention attention)
{
    switch (attention) {
    case OverlayState::Attention::normal:
        return QStringLiteral("normal");
    case OverlayState::Attention::meetingEnded:
        return QStringLiteral("meetingEnded");
    case OverlayState::Attention::silent:
        return QStringLiteral("silent");
    }
    return QStringLiteral("normal");
}

std::optional<OverlayState::Attention> attentionFromRawValue(const QString& raw)
{
    for (auto a : { OverlayState::Attention::normal, OverlayState::Attention::meetingEnded,
             OverlayState::Attention::silent }) {
        if (attentionRawValue(a) == raw)
            return a;
    }
    return std::nullopt;
}

QString formatDuration(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    if (seconds > double(std::numeric_limits<qint64>::max() / 2))
        seconds = double(std::numeric_limits<qint64>::max() / 2);
    const qint64 s = qint64(seconds);
    if (s < 3600)
        return QStringLiteral("%1:%2").arg((s % 3600) / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg((s % 3600) / 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace velquin
