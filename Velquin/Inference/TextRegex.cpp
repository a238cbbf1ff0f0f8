#include "Inference/TextRegex.h"

#include "Inference/Tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace velquin {

struct TextRegex::Compiled
{
    pcre2_code* code = nullptr;
    ~Compiled()
    {
        if (code)
            pcre2_code_free(code);
    }
};

namespace {

// One match-data block per thread and pattern size; matching allocates nothing per call.
struct MatchData
{
    pcre2_match_data* data = nullptr;
    explicit MatchData(const pcre2_code* code)
        : data(pcre2_match_data_create_from_pattern(code, nullptr))
    {
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

} // namespace

TextRegex::TextRegex(std::string_view pattern)
    : m_compiled(std::make_unique<Compiled>())
{
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    m_compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
        PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C, &errorCode, &errorOffset, nullptr);
    if (!m_compiled->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        throw TokenizerError(
            QStringLiteral("its pattern \"%1\" is not a valid regular expression (%2 at offset %3)")
                .arg(QString::fromUtf8(pattern.data(), qsizetype(pattern.size())),
                    QString::fromUtf8(reinterpret_cast<const char*>(message)))
                .arg(errorOffset));
    }
    // The just-in-time compiler is only an acceleration; matching works without it.
    pcre2_jit_compile(m_compiled->code, PCRE2_JIT_COMPLETE);
}

TextRegex::~TextRegex() = default;
TextRegex::TextRegex(TextRegex&&) noexcept = default;
TextRegex& TextRegex::operator=(TextRegex&&) noexcept = default;

std::vector<std::pair<std::size_t, std::size_t>> TextRegex::findAll(std::string_view text) const
{
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    MatchData match(m_compiled->code);
    if (!match.data)
        throw std::bad_alloc();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t offset = 0;
    while (offset <= text.size()) {
        const int rc = pcre2_match(
            m_compiled->code, subject, text.size(), offset, PCRE2_NO_UTF_CHECK, match.data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH)
            break;
        if (rc < 0) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(rc, message, sizeof message);
            throw TokenizerError(
                QStringLiteral("The tokenizer could not match its pattern against the text (%1).")
                    .arg(QString::fromUtf8(reinterpret_cast<const char*>(message))));
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
        const std::size_t begin = ovector[0];
        const std::size_t end = ovector[1];
        if (end > begin) {
            matches.emplace_back(begin, end);
            offset = end;
        } else {
            // Step over one whole character.
            if (begin >= text.size())
                break;
            offset = begin + 1;
            while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
                ++offset;
        }
    }
    return matches;
}

} // namespace velquin
