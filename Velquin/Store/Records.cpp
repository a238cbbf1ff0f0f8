/*
 * Turns stored rows into self-contained value records and finds search excerpts in a recording's
 * text. The fromRow functions fill the gaps a row may have: a missing id becomes a fresh UUID, a
 * missing required date becomes the current time, and an unrecognised recording state reads as
 * "recording". A search lower-cases both sides, splits them into user-perceived characters and
 * compares these in composed form. A hit is then mapped back to offsets in the stored text, so the
 * excerpt keeps its original spelling and case.
 */
#include "Store/Records.h"

#include <QHashFunctions>
#include <QTextBoundaryFinder>
#include <QUuid>

#include <vector>

namespace velquin {

namespace {

QDateTime orNow(const std::optional<QDateTime>& date)
{
    return date ? *date : QDateTime::currentDateTimeUtc();
}

// Start offsets of the user-perceived characters of `text`, followed by text.size().
std::vector<qsizetype> graphemeBoundaries(const QString& text)
{
    // Offsets rise strictly, starting at 0 and ending at text.size(), so "ab" gives {0, 1, 2}.
    // Empty text gives just {0}, which callers read as zero characters.
    std::vector<qsizetype> bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype pos = 0;
    bounds.push_back(0);
    while ((pos = finder.toNextBoundary()) != -1 && pos <= text.size()) {
        if (pos > bounds.back())
            bounds.push_back(pos);
        if (pos == text.size())
            break;
    }
    if (bounds.back() != text.size())
        bounds.push_back(text.size());
    return bounds;
}

// The characters of `text`, each in canonical composed form, so that a precomposed letter and its
// decomposed spelling compare equal.
QStringList normalizedCharacters(const QString& text, const std::vector<qsizetype>& bounds)
{
    // `bounds` must hold at least one offset, because the character count is its size minus one.
    QStringList characters;
    characters.reserve(qsizetype(bounds.size()) - 1);
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
        characters << text.mid(bounds[i], bounds[i + 1] - bounds[i]).normalized(QString::NormalizationForm_C);
    return characters;
}

std::optional<QString> excerpt(const QString& text, const QStringList& query, int radius)
{
    // Lower-case character by character, remembering which stored character each lower-cased code
    // unit came from: lower-casing can change lengths (a dotted capital I becomes two code units),
    // and the excerpt must be cut from the stored text.
    const std::vector<qsizetype> stored = graphemeBoundaries(text);
    const qsizetype storedCount = qsizetype(stored.size()) - 1;
    QString lowered;
    std::vector<qsizetype> owner; // lowered code unit -> stored character index
    for (qsizetype i = 0; i < storedCount; ++i) {
        const QString lower = text.mid(stored[i], stored[i + 1] - stored[i]).toLower();
        lowered += lower;
        owner.insert(owner.end(), lower.size(), i);
    }
    // The lowered text is split anew because its offsets differ from those in `stored`; `owner` is
    // the bridge between the two.
    const std::vector<qsizetype> loweredBounds = graphemeBoundaries(lowered);
    const QStringList characters = normalizedCharacters(lowered, loweredBounds);

    // `query` must not be empty: with m at 0 the first round would count as a match and `last`
    // would look up index -1. searchSnippet turns empty queries away beforehand.
    const qsizetype n = characters.size(), m = query.size();
    for (qsizetype start = 0; start + m <= n; ++start) {
        qsizetype k = 0;
        // Whole characters are compared, so a plain "e" does not match an "e" that carries an
        // accent.
        while (k < m && characters[start + k] == query[k])
            ++k;
        if (k != m)
            continue;
        const qsizetype first = owner[loweredBounds[start]];
        // The code unit just before the end boundary belongs to the last matched character, so
        // `last` is inclusive while `to` below is exclusive.
        const qsizetype last = owner[loweredBounds[start + m] - 1];
        // Finding "wor" in "hello world" with radius 1 gives first 6, last 8, from 5 and to 10.
        // The cut " worl" loses its leading space and gains an ellipsis at both ends.
        const qsizetype from = std::max<qsizetype>(0, first - radius);
        const qsizetype to = std::min<qsizetype>(storedCount, last + 1 + radius);
        QString snippet = text.mid(stored[from], stored[to] - stored[from]);
        snippet.replace(QLatin1Char('\n'), QLatin1Char(' '));
        // Horizontal white space only: a carriage return or line separator stays.
        const auto horizontal
            = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
        qsizetype head = 0, tail = snippet.size();
        while (head < tail && horizontal(snippet[head]))
            ++head;
        while (tail > head && horizontal(snippet[tail - 1]))
            --tail;
        snippet = snippet.mid(head, tail - head);
        // The ellipses go on after trimming and depend on the cut positions, so they mark omitted
        // stored characters, even if those are just white space.
        if (from > 0)
            snippet.prepend(QChar(0x2026));
        if (to < storedCount)
            snippet.append(QChar(0x2026));
        return snippet;
    }
    return std::nullopt;
}

} // namespace

QString newRowId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString rawValue(LLMProvider provider)
{
    switch (provider) {
    case LLMProvider::mlx:
        return QStringLiteral("mlx");
    case LLMProvider::openRouter:
        return QStringLiteral("openrouter");
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; the
    // result is then a null string.
    return {};
}

std::optional<LLMProvider> llmProviderFromRaw(const QString& raw)
{
    if (raw == QLatin1String("mlx"))
        return LLMProvider::mlx;
    if (raw == QLatin1String("openrouter"))
        return LLMProvider::openRouter;
    return std::nullopt;
}

RecordingInfo RecordingInfo::fromRow(const UserRecording& row)
{
    RecordingInfo info;
    // Each call makes a different id for a row without one, so two records read from such a row do
    // not compare equal.
    info.id = row.id ? *row.id : newRowId();
    info.startDate = orNow(row.startDate);
    info.endDate = row.endDate;
    info.state = recordingProcessingStateFromRaw(row.state).value_or(RecordingProcessingState::recording);
    info.errorMessage = row.errorMessage;
    // An absent path gives an empty URL here, whereas an absent microphone path leaves its
    // optional unset.
    info.recordingURL = QUrl::fromLocalFile(row.recordingURL.value_or(QString()));
    if (row.microphoneURL)
        info.microphoneURL = QUrl::fromLocalFile(*row.microphoneURL);
    info.hasMicrophoneAudio = row.hasMicrophoneAudio;
    info.applicationName = row.applicationName;
    info.transcriptionText = row.transcriptionText;
    info.summaryText = row.summaryText;
    info.createdAt = orNow(row.createdAt);
    info.modifiedAt = orNow(row.modifiedAt);
    return info;
}

std::optional<QString> RecordingInfo::searchSnippet(const QString& query, int radius) const
{
    if (query.isEmpty())
        return std::nullopt;
    // A negative radius counts as 0, which cuts the excerpt down to the matched characters.
    radius = std::max(0, radius);
    const QString loweredQuery = query.toLower();
    const QStringList queryCharacters = normalizedCharacters(loweredQuery, graphemeBoundaries(loweredQuery));
    // The summary is searched only when the transcript is absent or has no match.
    for (const std::optional<QString>* text : { &transcriptionText, &summaryText }) {
        if (!*text)
            continue;
        if (std::optional<QString> snippet = excerpt(**text, queryCharacters, radius))
            return snippet;
    }
    return std::nullopt;
}

UserPreferencesInfo UserPreferencesInfo::fromRow(const UserPreferences& row)
{
    UserPreferencesInfo info;
    info.id = row.id ? *row.id : newRowId();
    info.selectedLLMModelID = row.selectedLLMModelID;
    // Absent or unrecognised text selects mlx; the comparison is case-sensitive, as in
    // llmProviderFromRaw.
    info.selectedProvider
        = row.selectedProvider == QStringLiteral("openrouter") ? LLMProvider::openRouter : LLMProvider::mlx;
    info.autoSummarizeEnabled = row.autoSummarizeEnabled;
    info.autoDetectMeetings = row.autoDetectMeetings;
    info.autoStopRecording = row.autoStopRecording;
    info.onboarded = row.onboarded;
    info.summaryPromptTemplate = row.summaryPromptTemplate;
    info.createdAt = orNow(row.createdAt);
    info.modifiedAt = orNow(row.modifiedAt);
    return info;
}

LLMModelInfo LLMModelInfo::fromRow(const LLMModel& row)
{
    LLMModelInfo info;
    info.id = row.id ? *row.id : newRowId();
    info.name = row.name.value_or(QString());
    // The provider stays text here, so an unrecognised name is kept as stored and only an absent
    // one becomes "mlx".
    info.provider = row.provider.value_or(QStringLiteral("mlx"));
    info.keepAliveMinutes = row.keepAliveMinutes;
    info.temperature = row.temperature;
    info.maxTokens = row.maxTokens;
    return info;
}

// Equal records must hash alike, so a field may be mixed in here only if operator== compares it as
// well.
size_t qHash(const LLMModelInfo& info, size_t seed)
{
    // An absent optional hashes as a marker that no present value shares (the flag is hashed too).
    QtPrivate::QHashCombine combine;
    seed = combine(seed, info.id);
    seed = combine(seed, info.name);
    seed = combine(seed, info.provider);
    seed = combine(seed, info.keepAliveMinutes.has_value());
    seed = combine(seed, info.keepAliveMinutes.value_or(0));
    seed = combine(seed, info.temperature.has_value());
    seed = combine(seed, info.temperature.value_or(0.0));
    seed = combine(seed, info.maxTokens);
    return seed;
}

} // namespace velquin
