#pragma once

#include "Inference/TextRegex.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The text steps around a tokenizer's model: normalising, splitting into words, and turning token
// strings back into text. Used by Tokenizer only.
namespace velquin::tokenization {

struct Normalizer
{
    enum class Kind { Nfc, Nfd, Nfkc, Nfkd, Replace, Prepend };
    Kind kind = Kind::Nfc;
    std::string pattern; // Replace: literal text to find (when `regex` is null)
    std::shared_ptr<const TextRegex> regex; // Replace
    std::string content; // Replace, Prepend
};

std::string normalize(const std::vector<Normalizer>& steps, std::string_view text);

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
enum class PrependScheme { Always, First, Never };

struct PreTokenizer
{
    enum class Kind { Split, ByteLevel, Metaspace };
    Kind kind = Kind::Split;
    // Split
    std::string literal;
    std::shared_ptr<const TextRegex> regex;
    SplitBehavior behavior = SplitBehavior::Isolated;
    bool invert = false;
    // ByteLevel
    bool addPrefixSpace = false;
    bool useRegex = false;
    // Metaspace
    std::string replacement;
    PrependScheme prependScheme = PrependScheme::Always;
    bool splitWords = true;
};

// Splits one stretch of normalised text into words. `atStart` is true when the stretch begins the
// whole input (it matters for the "first" prepend scheme).
void preTokenize(const std::vector<PreTokenizer>& steps, std::string_view text, bool atStart,
    std::vector<std::string>& words);

// The regular expression GPT-2's byte-level step splits words with.
const TextRegex& gpt2WordPattern();

struct Decoder
{
    enum class Kind { ByteLevel, Replace, ByteFallback, Fuse, Strip, Metaspace };
    Kind kind = Kind::ByteLevel;
    std::string pattern; // Replace
    std::string content; // Replace; Strip: the character to strip
    int stripStart = 0; // Strip
    int stripStop = 0; // Strip
    std::string replacement; // Metaspace
    PrependScheme prependScheme = PrependScheme::Always;
};

// What decoding does with each token and with the start of the text.
struct DecodePlan
{
    std::vector<Decoder> steps;
    // Applied to each token's string on its own: the bytes it stands for.
    std::string tokenBytes(std::string_view token) const;
    // Characters removed once from the very start of the decoded text: up to `count` of `character`.
    struct LeadingStrip
    {
        std::string character;
        int count;
    };
    std::vector<LeadingStrip> leadingStrips() const;
};

} // namespace velquin::tokenization
