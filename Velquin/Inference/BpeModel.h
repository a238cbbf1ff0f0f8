#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velquin {

// The byte-pair-encoding model of a tokenizer: vocabulary, ranked merges and the merge loop over
// one pre-tokenised word. Used by Tokenizer only.
// Looks strings up by std::string_view without building a std::string for each lookup.
struct TokenHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view> {}(s); }
};
using TokenMap = std::unordered_map<std::string, int32_t, TokenHash, std::equal_to<>>;

// Token strings to ids in one flat open-addressing table: loading a vocabulary of a quarter of a
// million tokens and its merges does several lookups per merge, and a node-based map spends most of
// that time on cache misses.
class TokenIndex
{
public:
    using Entry = std::pair<std::string, int32_t>;
    // Throws TokenizerError when a token is listed twice.
    explicit TokenIndex(std::vector<Entry> entries);
    std::optional<int32_t> find(std::string_view token) const;
    const std::vector<Entry>& entries() const { return m_entries; }

private:
    std::vector<Entry> m_entries;
    // High half: the upper bits of the hash; low half: entry index + 1 (0 marks a free slot).
    std::vector<std::uint64_t> m_slots;
    std::uint64_t m_mask = 0;
};

class BpeModel
{
public:
    struct Options
    {
        // Words arrive as raw bytes and start as one symbol per byte (GPT-2's byte-to-character map).
        bool byteLevel = false;
        // A character outside the vocabulary becomes its UTF-8 bytes as "<0xNN>" tokens.
        bool byteFallback = false;
        std::optional<int32_t> unknownId;
        bool fuseUnknown = false;
        // A word that is in the vocabulary as a whole is taken without merging.
        bool ignoreMerges = false;
    };

    // `merges` in rank order. Throws TokenizerError when a merge or the byte alphabet refers to a
    // token the vocabulary lacks.
    BpeModel(TokenIndex vocabulary, const std::vector<std::pair<std::string_view, std::string_view>>& merges,
        Options options);

    void encodeWord(std::string_view word, std::vector<int32_t>& out) const;

    std::optional<int32_t> find(std::string_view token) const;
    const TokenIndex& vocabulary() const { return m_vocabulary; }

    // GPT-2's printable stand-in for each byte, as UTF-8.
    static const std::string& byteSymbol(unsigned char byte);

private:
    struct Merge
    {
        int32_t rank;
        int32_t result;
    };
    static std::uint64_t pairKey(int32_t left, int32_t right)
    {
        return (std::uint64_t(std::uint32_t(left)) << 32) | std::uint32_t(right);
    }
    // The merge of a pair, or null. Merges live in a flat open-addressing table: the merge loop
    // looks pairs up constantly.
    const Merge* findMerge(int32_t left, int32_t right) const;
    void initialSymbols(std::string_view word, std::vector<int32_t>& symbols) const;
    void merge(std::vector<int32_t>& symbols) const;

    TokenIndex m_vocabulary;
    struct MergeSlot
    {
        std::uint64_t key = ~std::uint64_t(0); // all ones marks a free slot: ids never reach 2^32 - 1
        Merge merge {};
    };
    std::vector<MergeSlot> m_merges;
    std::uint64_t m_mergeMask = 0;
    Options m_options;
    int32_t m_byteIds[256] {};
    int32_t m_fallbackIds[256] {}; // -1 where "<0xNN>" is missing

    // Words repeat a lot in real text; their tokens are kept once worked out.
    mutable std::mutex m_cacheMutex;
    mutable std::unordered_map<std::string, std::vector<int32_t>, TokenHash, std::equal_to<>> m_cache;
};

} // namespace velquin
