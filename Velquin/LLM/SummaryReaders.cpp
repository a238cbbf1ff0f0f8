#include "LLM/SummaryReaders.h"

namespace velquin {

namespace {

// Blanks that are not line breaks: tabs and the Unicode space separators (no-break space among
// them). A carriage return is trimmed too, so "\r\n" line ends read like "\n".
bool isBlank(QChar c)
{
    return c == QLatin1Char('\t') || c == QLatin1Char('\r') || c.category() == QChar::Separator_Space;
}

QString trimBlanks(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

} // namespace

std::optional<QString> parseSummaryTitle(const QString& summary)
{
    int looked = 0;
    for (QStringView line : QStringView(summary).split(QLatin1Char('\n'))) {
        const QString trimmed = trimBlanks(line);
        if (trimmed.isEmpty())
            continue;
        if (trimmed.startsWith(QLatin1String("# "))) {
            const QString rest = trimBlanks(QStringView(trimmed).mid(2));
            if (rest.isEmpty() || rest.startsWith(QLatin1Char('(')))
                return std::nullopt;
            return rest;
        }
        if (++looked >= 6)
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QStringList> parseSummaryAttendees(const QString& summary)
{
    static const QString marker = QStringLiteral("attendees:");
    int looked = 0;
    for (QStringView line : QStringView(summary).split(QLatin1Char('\n'))) {
        if (trimBlanks(line).isEmpty())
            continue;
        QString starless = line.toString();
        starless.remove(QLatin1Char('*'));
        starless = trimBlanks(starless);
        if (starless.toLower().startsWith(marker)) {
            const QString rest = trimBlanks(QStringView(starless).mid(marker.size()));
            if (rest.isEmpty() || rest.startsWith(QLatin1Char('(')))
                return std::nullopt;
            QStringList names;
            for (QStringView piece : QStringView(rest).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const QString name = trimBlanks(piece);
                if (!name.isEmpty())
                    names.append(name);
            }
            if (names.isEmpty())
                return std::nullopt;
            return names;
        }
        if (++looked >= 8)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace velquin
