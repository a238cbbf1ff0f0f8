#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace velquin {

// How sure a detector is that a window or application is in a meeting. Ordered low < medium < high.
enum class MeetingConfidence { high, medium, low };

constexpr int confidenceRank(MeetingConfidence c)
{
    switch (c) {
    case MeetingConfidence::high:
        return 3;
    case MeetingConfidence::medium:
        return 2;
    case MeetingConfidence::low:
        return 1;
    }
    return 0;
}
constexpr bool operator<(MeetingConfidence a, MeetingConfidence b)
{
    return confidenceRank(a) < confidenceRank(b);
}
constexpr bool operator>(MeetingConfidence a, MeetingConfidence b)
{
    return b < a;
}
constexpr bool operator<=(MeetingConfidence a, MeetingConfidence b)
{
    return !(b < a);
}
constexpr bool operator>=(MeetingConfidence a, MeetingConfidence b)
{
    return !(a < b);
}

// "high", "medium" or "low", as log lines print it.
QString confidenceName(MeetingConfidence c);

struct MeetingPattern
{
    QString keyword;
    MeetingConfidence confidence = MeetingConfidence::medium;
    bool caseSensitive = false;
    // Any of these in the lower-cased title vetoes the pattern.
    QStringList excludePatterns;
};

// Answers, for one window title, the confidence of the first pattern the title contains.
class MeetingPatternMatcher
{
public:
    // Keeps the patterns sorted by confidence, highest first; equal ones keep their order.
    explicit MeetingPatternMatcher(std::vector<MeetingPattern> patterns);

    std::optional<MeetingConfidence> match(const QString& title) const;

    const std::vector<MeetingPattern>& patterns() const { return m_patterns; }

    static std::vector<MeetingPattern> genericPatterns();
    static std::vector<MeetingPattern> teamsPatterns();
    static std::vector<MeetingPattern> zoomPatterns();

private:
    // The keywords are stored in their searched form (composed, and lower-cased unless the pattern
    // is case-sensitive), so a match costs one normalisation of the title.
    struct Prepared
    {
        QString keyword;
        QStringList excludes;
    };
    std::vector<MeetingPattern> m_patterns;
    std::vector<Prepared> m_prepared;
};

// Substring test of the matchers and detectors: canonically equivalent forms match (an accented letter
// written precomposed or with a combining accent), and an empty haystack contains nothing. Both
// arguments must already be in composed form (QString::NormalizationForm_C).
bool titleContains(const QString& composedHaystack, const QString& composedNeedle);

// The composed form of a title, and its lower-cased composed form.
QString composedTitle(const QString& title);
QString lowerComposedTitle(const QString& title);

} // namespace velquin
