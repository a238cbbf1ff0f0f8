#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquin {

// A compiled Unicode-aware regular expression (Perl syntax with \p{..} properties and lookaround),
// matched over UTF-8 text that the caller has already checked. Safe to share between threads.
class TextRegex
{
public:
    // Throws TokenizerError naming the pattern and the position of the fault.
    explicit TextRegex(std::string_view pattern);
    ~TextRegex();
    TextRegex(TextRegex&&) noexcept;
    TextRegex& operator=(TextRegex&&) noexcept;

    // Every non-overlapping match, left to right, as byte ranges [begin, end). An empty match
    // moves the search on by one character so the scan always ends.
    std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view text) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> m_compiled;
};

} // namespace velquin
