#include "Inference/Utf8.h"

namespace velquin::utf8 {

namespace {

// Bounds of the second byte of a sequence, by its lead byte (Unicode's table 3-7).
struct LeadInfo
{
    std::size_t length;
    unsigned char secondMin;
    unsigned char secondMax;
};

LeadInfo leadInfo(unsigned char lead)
{
    if (lead < 0x80)
        return { 1, 0, 0 };
    if (lead >= 0xC2 && lead <= 0xDF)
        return { 2, 0x80, 0xBF };
    if (lead == 0xE0)
        return { 3, 0xA0, 0xBF };
    if (lead == 0xED)
        return { 3, 0x80, 0x9F };
    if (lead >= 0xE1 && lead <= 0xEF)
        return { 3, 0x80, 0xBF };
    if (lead == 0xF0)
        return { 4, 0x90, 0xBF };
    if (lead >= 0xF1 && lead <= 0xF3)
        return { 4, 0x80, 0xBF };
    if (lead == 0xF4)
        return { 4, 0x80, 0x8F };
    return { 0, 0, 0 };
}

// How many bytes from `pos` form a valid start of a sequence (at most its full length), and the
// length the sequence needs.
std::size_t validPrefix(std::string_view text, std::size_t pos, std::size_t& needed)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    const LeadInfo info = leadInfo(lead);
    needed = info.length;
    if (info.length == 0)
        return 0;
    std::size_t n = 1;
    for (; n < info.length && pos + n < text.size(); ++n) {
        const auto c = static_cast<unsigned char>(text[pos + n]);
        const unsigned char lo = n == 1 ? info.secondMin : 0x80;
        const unsigned char hi = n == 1 ? info.secondMax : 0xBF;
        if (c < lo || c > hi)
            break;
    }
    return n;
}

} // namespace

std::size_t sequenceLength(std::string_view text, std::size_t pos)
{
    if (pos >= text.size())
        return 0;
    std::size_t needed = 0;
    const std::size_t n = validPrefix(text, pos, needed);
    return n == needed ? n : 0;
}

bool isValid(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t n = sequenceLength(text, pos);
        if (n == 0)
            return false;
        pos += n;
    }
    return true;
}

char32_t decode(std::string_view text, std::size_t& pos)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    const std::size_t n = sequenceLength(text, pos);
    if (n == 0) {
        // Never read past a broken or cut-off sequence.
        ++pos;
        return 0xFFFD;
    }
    char32_t cp = lead & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += n;
    return cp;
}

void append(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t codePointCount(std::string_view text)
{
    std::size_t count = 0;
    for (const char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

void appendLossy(std::string& out, std::string_view bytes)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            out.push_back(bytes[pos++]);
            continue;
        }
        std::size_t needed = 0;
        const std::size_t n = validPrefix(bytes, pos, needed);
        if (n != 0 && n == needed) {
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            out.append(replacement);
            pos += n == 0 ? 1 : n;
        }
    }
}

std::size_t completePrefixLength(std::string_view bytes)
{
    // Only the last three bytes can belong to an unfinished sequence.
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t pos = from; pos < bytes.size(); ++pos) {
        const auto c = static_cast<unsigned char>(bytes[pos]);
        if ((c & 0xC0) == 0x80)
            continue;
        std::size_t needed = 0;
        const std::size_t n = validPrefix(bytes, pos, needed);
        if (n != 0 && n < needed && pos + n == bytes.size())
            return pos;
    }
    return bytes.size();
}

} // namespace velquin::utf8
