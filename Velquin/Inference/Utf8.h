#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velquin::utf8 {

// Length in bytes of the well-formed UTF-8 sequence that starts at `text[pos]`, or 0 when the bytes
// there are not one (a stray continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF, or a sequence cut short by the end of the text).
std::size_t sequenceLength(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
bool isValid(std::string_view text);

// Decodes the code point at `pos` and advances `pos`; a byte that does not start a well-formed
// sequence gives U+FFFD and advances by one.
char32_t decode(std::string_view text, std::size_t& pos);

void append(std::string& out, char32_t codePoint);

// Number of code points in well-formed text.
std::size_t codePointCount(std::string_view text);

// Appends `bytes` to `out`, each ill-formed part becoming one U+FFFD (the maximal-subpart rule that
// Python's and Rust's lossy decoders follow).
void appendLossy(std::string& out, std::string_view bytes);

// Length of the longest prefix of `bytes` that can be shown now: everything except a trailing
// sequence that is still incomplete but could become well-formed with more bytes.
std::size_t completePrefixLength(std::string_view bytes);

} // namespace velquin::utf8
