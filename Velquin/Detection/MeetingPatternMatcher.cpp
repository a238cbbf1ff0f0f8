#include "Detection/MeetingPatternMatcher.h"

#include <algorithm>

namespace velquin {

QString confidenceName(MeetingConfidence c)
{
    switch (c) {
    case MeetingConfidence::high:
        return QStringLiteral("high");
    case MeetingConfidence::medium:
        return QStringLiteral("medium");
    case MeetingConfidence::low:
        return QStringLiteral("low");
    }
    return QStringLiteral("low");
}

namespace {

MeetingPattern pattern(QString keyword, MeetingConfidence confidence, bool caseSensitive = false,
    QStringList excludePatterns = {})
{
    return { std::move(keyword), confidence, caseSensitive, std::move(excludePatterns) };
}

bool isAscii(const QString& s)
{
    for (QChar c : s) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

} // namespace

QString composedTitle(const QString& title)
{
    // Most titles are plain ASCII, which is already composed: skip the normaliser for them.
    return isAscii(title) ? title : title.normalized(QString::NormalizationForm_C);
}

QString lowerComposedTitle(const QString& title)
{
    // Lower-casing can decompose (İ gives i + combining dot), so compose after it.
    return composedTitle(title.toLower());
}

bool titleContains(const QString& composedHaystack, const QString& composedNeedle)
{
    if (composedHaystack.isEmpty() || composedNeedle.isEmpty())
        return false;
    return composedHaystack.contains(composedNeedle, Qt::CaseSensitive);
}

MeetingPatternMatcher::MeetingPatternMatcher(std::vector<MeetingPattern> patterns)
    : m_patterns(std::move(patterns))
{
    std::stable_sort(m_patterns.begin(), m_patterns.end(),
        [](const MeetingPattern& a, const MeetingPattern& b) { return a.confidence > b.confidence; });
    m_prepared.reserve(m_patterns.size());
    for (const MeetingPattern& p : m_patterns) {
        Prepared prepared;
        prepared.keyword = p.caseSensitive ? composedTitle(p.keyword) : lowerComposedTitle(p.keyword);
        for (const QString& exclude : p.excludePatterns)
            prepared.excludes.append(lowerComposedTitle(exclude));
        m_prepared.push_back(std::move(prepared));
    }
}

std::optional<MeetingConfidence> MeetingPatternMatcher::match(const QString& title) const
{
    if (title.isEmpty())
        return std::nullopt;
    const QString lowered = lowerComposedTitle(title);
    QString asWritten; // composed only when a case-sensitive pattern needs it
    bool haveAsWritten = false;
    for (size_t i = 0; i < m_patterns.size(); ++i) {
        const MeetingPattern& pattern = m_patterns[i];
        const Prepared& prepared = m_prepared[i];
        bool contained = false;
        if (pattern.caseSensitive) {
            if (!haveAsWritten) {
                asWritten = composedTitle(title);
                haveAsWritten = true;
            }
            contained = titleContains(asWritten, prepared.keyword);
        } else {
            contained = titleContains(lowered, prepared.keyword);
        }
        if (!contained)
            continue;
        const bool vetoed = std::any_of(prepared.excludes.begin(), prepared.excludes.end(),
            [&](const QString& exclude) { return titleContains(lowered, exclude); });
        if (!vetoed)
            return pattern.confidence;
    }
    return std::nullopt;
}

std::vector<MeetingPattern> MeetingPatternMatcher::genericPatterns()
{
    using C = MeetingConfidence;
    return {
        pattern(QStringLiteral("refinement"), C::high),
        pattern(QStringLiteral("daily"), C::high),
        pattern(QStringLiteral("standup"), C::high),
        pattern(QStringLiteral("stand-up"), C::high),
        pattern(QStringLiteral("sync"), C::high),
        pattern(QStringLiteral("retro"), C::high),
        pattern(QStringLiteral("retrospective"), C::high),
        pattern(QStringLiteral("sprint planning"), C::high),
        pattern(QStringLiteral("1:1"), C::high),
        pattern(QStringLiteral("one on one"), C::high),
        pattern(QStringLiteral("meeting"), C::medium),
        pattern(QStringLiteral("call"), C::medium),
        pattern(QStringLiteral("huddle"), C::medium),
    };
}

std::vector<MeetingPattern> MeetingPatternMatcher::teamsPatterns()
{
    using C = MeetingConfidence;
    std::vector<MeetingPattern> patterns {
        pattern(QStringLiteral("microsoft teams meeting"), C::high),
        pattern(QStringLiteral("teams meeting"), C::high),
        pattern(QStringLiteral("meeting in \""), C::high),
        pattern(QStringLiteral("call with"), C::high),
        pattern(QStringLiteral("| Microsoft Teams"), C::high, true,
            { QStringLiteral("chat |"), QStringLiteral("activity |"), QStringLiteral("calendar |"),
                QStringLiteral("files |"), QStringLiteral("teams and channels") }),
        pattern(QStringLiteral("screen sharing"), C::medium),
    };
    for (MeetingPattern& p : genericPatterns())
        patterns.push_back(std::move(p));
    return patterns;
}

std::vector<MeetingPattern> MeetingPatternMatcher::zoomPatterns()
{
    using C = MeetingConfidence;
    return {
        pattern(QStringLiteral("zoom meeting"), C::high),
        pattern(QStringLiteral("zoom webinar"), C::high),
        pattern(QStringLiteral("reunión de zoom"), C::high),
        pattern(QStringLiteral("réunion zoom"), C::high),
        pattern(QStringLiteral("zoom-meeting"), C::high),
        pattern(QStringLiteral("reunião do zoom"), C::high),
    };
}

} // namespace velquin
