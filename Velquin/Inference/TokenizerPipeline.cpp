#include "Inference/TokenizerPipeline.h"

#include "Inference/BpeModel.h"
#include "Inference/Tokenizer.h"
#include "Inference/Utf8.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <unordered_map>

namespace velquin::tokenization {

namespace {

const icu::Normalizer2* unicodeForm(Normalizer::Kind kind)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* form = nullptr;
    switch (kind) {
    case Normalizer::Kind::Nfc:
        form = icu::Normalizer2::getNFCInstance(status);
        break;
    case Normalizer::Kind::Nfd:
        form = icu::Normalizer2::getNFDInstance(status);
        break;
    case Normalizer::Kind::Nfkc:
        form = icu::Normalizer2::getNFKCInstance(status);
        break;
    case Normalizer::Kind::Nfkd:
        form = icu::Normalizer2::getNFKDInstance(status);
        break;
    default:
        break;
    }
    if (U_FAILURE(status) || !form)
        throw TokenizerError(QStringLiteral("Unicode normalisation is not available (%1).")
                                 .arg(QString::fromUtf8(u_errorName(status))));
    return form;
}

std::string replaceLiteral(std::string_view text, std::string_view pattern, std::string_view content)
{
    if (pattern.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = text.find(pattern, pos);
        if (found == std::string_view::npos)
            break;
        out.append(text.substr(pos, found - pos));
        out.append(content);
        pos = found + pattern.size();
    }
    out.append(text.substr(pos));
    return out;
}

struct Segment
{
    std::size_t begin;
    std::size_t end;
    bool match;
};

// The text cut at the given matches into alternating pieces, empty ones left out.
std::vector<Segment> segments(
    std::size_t size, const std::vector<std::pair<std::size_t, std::size_t>>& matches, bool invert)
{
    std::vector<Segment> out;
    std::size_t pos = 0;
    for (const auto& [begin, end] : matches) {
        if (begin > pos)
            out.push_back({ pos, begin, invert });
        if (end > begin)
            out.push_back({ begin, end, !invert });
        pos = end;
    }
    if (pos < size)
        out.push_back({ pos, size, invert });
    return out;
}

void splitBy(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
    SplitBehavior behavior, bool invert, std::vector<std::string>& out)
{
    const std::vector<Segment> parts = segments(text.size(), matches, invert);
    std::vector<Segment> pieces;
    switch (behavior) {
    case SplitBehavior::Removed:
        for (const auto& s : parts) {
            if (!s.match)
                pieces.push_back(s);
        }
        break;
    case SplitBehavior::Isolated:
        pieces = parts;
        break;
    case SplitBehavior::MergedWithPrevious: {
        bool previousMatch = false;
        for (const auto& s : parts) {
            if (s.match && !previousMatch && !pieces.empty())
                pieces.back().end = s.end;
            else
                pieces.push_back(s);
            previousMatch = s.match;
        }
        break;
    }
    case SplitBehavior::MergedWithNext: {
        bool previousMatch = false;
        for (auto s = parts.rbegin(); s != parts.rend(); ++s) {
            if (s->match && !previousMatch && !pieces.empty())
                pieces.back().begin = s->begin;
            else
                pieces.push_back(*s);
            previousMatch = s->match;
        }
        std::reverse(pieces.begin(), pieces.end());
        break;
    }
    case SplitBehavior::Contiguous: {
        bool previousMatch = false;
        for (const auto& s : parts) {
            if (s.match && previousMatch)
                pieces.back().end = s.end;
            else
                pieces.push_back(s);
            previousMatch = s.match;
        }
        break;
    }
    }
    for (const auto& p : pieces)
        out.emplace_back(text.substr(p.begin, p.end - p.begin));
}

std::vector<std::pair<std::size_t, std::size_t>> findLiteral(std::string_view text, std::string_view literal)
{
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    if (literal.empty())
        return matches;
    std::size_t pos = 0;
    while ((pos = text.find(literal, pos)) != std::string_view::npos) {
        matches.emplace_back(pos, pos + literal.size());
        pos += literal.size();
    }
    return matches;
}

void applyStep(const PreTokenizer& step, std::string_view text, bool atStart, std::vector<std::string>& out)
{
    switch (step.kind) {
    case PreTokenizer::Kind::Split:
        splitBy(text, step.regex ? step.regex->findAll(text) : findLiteral(text, step.literal), step.behavior,
            step.invert, out);
        return;
    case PreTokenizer::Kind::ByteLevel: {
        std::string prefixed;
        if (step.addPrefixSpace && !text.starts_with(' ')) {
            prefixed = " ";
            prefixed += text;
            text = prefixed;
        }
        if (step.useRegex)
            splitBy(text, gpt2WordPattern().findAll(text), SplitBehavior::Isolated, false, out);
        else
            out.emplace_back(text);
        return;
    }
    case PreTokenizer::Kind::Metaspace: {
        std::string replaced = replaceLiteral(text, " ", step.replacement);
        const bool prepend = step.prependScheme == PrependScheme::Always
            || (step.prependScheme == PrependScheme::First && atStart);
        if (prepend && !std::string_view(replaced).starts_with(step.replacement))
            replaced.insert(0, step.replacement);
        if (step.splitWords)
            splitBy(
                replaced, findLiteral(replaced, step.replacement), SplitBehavior::MergedWithNext, false, out);
        else
            out.push_back(std::move(replaced));
        return;
    }
    }
}

const std::unordered_map<std::string, unsigned char>& byteOfSymbol()
{
    static const auto table = [] {
        std::unordered_map<std::string, unsigned char> t;
        for (int b = 0; b < 256; ++b)
            t.emplace(BpeModel::byteSymbol(static_cast<unsigned char>(b)), static_cast<unsigned char>(b));
        return t;
    }();
    return table;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string normalize(const std::vector<Normalizer>& steps, std::string_view text)
{
    std::string current(text);
    for (const auto& step : steps) {
        switch (step.kind) {
        case Normalizer::Kind::Nfc:
        case Normalizer::Kind::Nfd:
        case Normalizer::Kind::Nfkc:
        case Normalizer::Kind::Nfkd: {
            const icu::Normalizer2* form = unicodeForm(step.kind);
            UErrorCode status = U_ZERO_ERROR;
            const icu::StringPiece piece(current.data(), int32_t(current.size()));
            if (form->isNormalizedUTF8(piece, status) && U_SUCCESS(status))
                break;
            status = U_ZERO_ERROR;
            std::string normalized;
            icu::StringByteSink<std::string> sink(&normalized, int32_t(current.size()));
            form->normalizeUTF8(0, piece, sink, nullptr, status);
            if (U_FAILURE(status))
                throw TokenizerError(QStringLiteral("The text could not be normalised (%1).")
                                         .arg(QString::fromUtf8(u_errorName(status))));
            current = std::move(normalized);
            break;
        }
        case Normalizer::Kind::Replace:
            if (step.regex) {
                std::string out;
                std::size_t pos = 0;
                for (const auto& [begin, end] : step.regex->findAll(current)) {
                    out.append(current, pos, begin - pos);
                    out.append(step.content);
                    pos = end;
                }
                out.append(current, pos);
                current = std::move(out);
            } else {
                current = replaceLiteral(current, step.pattern, step.content);
            }
            break;
        case Normalizer::Kind::Prepend:
            if (!current.empty())
                current.insert(0, step.content);
            break;
        }
    }
    return current;
}

void preTokenize(const std::vector<PreTokenizer>& steps, std::string_view text, bool atStart,
    std::vector<std::string>& words)
{
    std::vector<std::string> pieces { std::string(text) };
    for (const auto& step : steps) {
        std::vector<std::string> next;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            applyStep(step, pieces[i], atStart && i == 0, next);
        pieces = std::move(next);
    }
    for (auto& p : pieces) {
        if (!p.empty())
            words.push_back(std::move(p));
    }
}

const TextRegex& gpt2WordPattern()
{
    static const TextRegex pattern(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
    return pattern;
}

std::string DecodePlan::tokenBytes(std::string_view token) const
{
    std::string current(token);
    for (const auto& step : steps) {
        switch (step.kind) {
        case Decoder::Kind::ByteLevel: {
            // A token made only of byte symbols stands for those bytes; any other (an added token
            // such as "<|im_end|>" with characters outside the map) stands for its own text.
            const auto& table = byteOfSymbol();
            std::string bytes;
            std::size_t pos = 0;
            bool all = true;
            while (pos < current.size() && all) {
                const std::size_t begin = pos;
                utf8::decode(current, pos);
                const auto it = table.find(current.substr(begin, pos - begin));
                if (it == table.end())
                    all = false;
                else
                    bytes.push_back(static_cast<char>(it->second));
            }
            if (all)
                current = std::move(bytes);
            break;
        }
        case Decoder::Kind::Replace:
            current = replaceLiteral(current, step.pattern, step.content);
            break;
        case Decoder::Kind::ByteFallback:
            if (current.size() == 6 && current.starts_with("<0x") && current[5] == '>'
                && hexDigit(current[3]) >= 0 && hexDigit(current[4]) >= 0)
                current = std::string(1, static_cast<char>(hexDigit(current[3]) * 16 + hexDigit(current[4])));
            break;
        case Decoder::Kind::Metaspace:
            current = replaceLiteral(current, step.replacement, " ");
            break;
        case Decoder::Kind::Fuse:
            return current; // what follows applies to the joined text
        case Decoder::Kind::Strip: {
            std::size_t begin = 0, end = current.size();
            for (int i = 0;
                 i < step.stripStart && std::string_view(current).substr(begin).starts_with(step.content);
                 ++i)
                begin += step.content.size();
            for (int i = 0; i < step.stripStop && end - begin >= step.content.size()
                 && std::string_view(current).substr(0, end).ends_with(step.content);
                 ++i)
                end -= step.content.size();
            current = current.substr(begin, end - begin);
            break;
        }
        }
    }
    return current;
}

std::vector<DecodePlan::LeadingStrip> DecodePlan::leadingStrips() const
{
    std::vector<LeadingStrip> strips;
    bool fused = false;
    for (const auto& step : steps) {
        if (step.kind == Decoder::Kind::Fuse)
            fused = true;
        else if (step.kind == Decoder::Kind::Strip && fused)
            strips.push_back({ step.content, step.stripStart });
        else if (step.kind == Decoder::Kind::Metaspace && step.prependScheme != PrependScheme::Never)
            strips.push_back({ " ", 1 });
    }
    return strips;
}

} // namespace velquin::tokenization
