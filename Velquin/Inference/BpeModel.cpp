#include "Inference/BpeModel.h"

#include "Inference/Tokenizer.h"
#include "Inference/Utf8.h"

#include <array>
#include <queue>

namespace velquin {

namespace {

constexpr std::size_t maxCachedWordBytes = 128;
constexpr std::size_t maxCachedWords = 200'000;

std::array<std::string, 256> makeByteSymbols()
{
    // Printable Latin-1 bytes stand for themselves; the others are moved to U+0100 upwards.
    std::array<std::string, 256> symbols;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        utf8::append(symbols[std::size_t(b)], printable ? char32_t(b) : next++);
    }
    return symbols;
}

// Spreads the pair keys over the table (splitmix64's finaliser).
std::uint64_t mixKey(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

QString quotedToken(std::string_view token)
{
    return QStringLiteral("\"%1\"").arg(QString::fromUtf8(token.data(), qsizetype(token.size())));
}

} // namespace

TokenIndex::TokenIndex(std::vector<Entry> entries)
    : m_entries(std::move(entries))
{
    std::size_t capacity = 16;
    while (capacity < m_entries.size() * 2)
        capacity *= 2;
    m_slots.assign(capacity, 0);
    m_mask = capacity - 1;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        const std::uint64_t hash = std::hash<std::string_view> {}(m_entries[i].first);
        const std::uint64_t tag = hash >> 32;
        for (std::uint64_t slot = hash & m_mask;; slot = (slot + 1) & m_mask) {
            const std::uint64_t value = m_slots[slot];
            if (value == 0) {
                m_slots[slot] = (tag << 32) | (i + 1);
                break;
            }
            if ((value >> 32) == tag && m_entries[(value & 0xFFFFFFFFu) - 1].first == m_entries[i].first)
                throw TokenizerError(
                    QStringLiteral("the vocabulary lists %1 twice").arg(quotedToken(m_entries[i].first)));
        }
    }
}

std::optional<int32_t> TokenIndex::find(std::string_view token) const
{
    const std::uint64_t hash = std::hash<std::string_view> {}(token);
    const std::uint64_t tag = hash >> 32;
    for (std::uint64_t slot = hash & m_mask;; slot = (slot + 1) & m_mask) {
        const std::uint64_t value = m_slots[slot];
        if (value == 0)
            return std::nullopt;
        if ((value >> 32) == tag) {
            const Entry& entry = m_entries[(value & 0xFFFFFFFFu) - 1];
            if (entry.first == token)
                return entry.second;
        }
    }
}

const std::string& BpeModel::byteSymbol(unsigned char byte)
{
    static const std::array<std::string, 256> symbols = makeByteSymbols();
    return symbols[byte];
}

BpeModel::BpeModel(TokenIndex vocabulary,
    const std::vector<std::pair<std::string_view, std::string_view>>& merges, Options options)
    : m_vocabulary(std::move(vocabulary))
    , m_options(options)
{
    std::size_t capacity = 16;
    while (capacity < merges.size() * 2)
        capacity *= 2;
    m_merges.resize(capacity);
    m_mergeMask = capacity - 1;
    std::string joined;
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const auto& [left, right] = merges[rank];
        const auto l = find(left);
        const auto r = find(right);
        joined = left;
        joined += right;
        const auto result = find(joined);
        if (!l || !r || !result)
            throw TokenizerError(QStringLiteral("merge %1 (%2 %3) uses a token that is not in the vocabulary")
                                     .arg(rank)
                                     .arg(quotedToken(left), quotedToken(right)));
        // The first occurrence of a pair holds its rank, as in the files' own tools.
        const std::uint64_t key = pairKey(*l, *r);
        for (std::uint64_t slot = mixKey(key) & m_mergeMask;; slot = (slot + 1) & m_mergeMask) {
            if (m_merges[slot].key == key)
                break;
            if (m_merges[slot].key == ~std::uint64_t(0)) {
                m_merges[slot] = { key, Merge { int32_t(rank), *result } };
                break;
            }
        }
    }
    for (int b = 0; b < 256; ++b) {
        if (m_options.byteLevel) {
            const auto id = find(byteSymbol(static_cast<unsigned char>(b)));
            if (!id)
                throw TokenizerError(QStringLiteral("the byte-level vocabulary has no symbol for byte 0x%1")
                                         .arg(b, 2, 16, QLatin1Char('0')));
            m_byteIds[b] = *id;
        }
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        m_fallbackIds[b] = find(name).value_or(-1);
    }
}

std::optional<int32_t> BpeModel::find(std::string_view token) const
{
    return m_vocabulary.find(token);
}

const BpeModel::Merge* BpeModel::findMerge(int32_t left, int32_t right) const
{
    const std::uint64_t key = pairKey(left, right);
    for (std::uint64_t slot = mixKey(key) & m_mergeMask;; slot = (slot + 1) & m_mergeMask) {
        const MergeSlot& s = m_merges[slot];
        if (s.key == key)
            return &s.merge;
        if (s.key == ~std::uint64_t(0))
            return nullptr;
    }
}

void BpeModel::initialSymbols(std::string_view word, std::vector<int32_t>& symbols) const
{
    if (m_options.byteLevel) {
        for (const char c : word)
            symbols.push_back(m_byteIds[static_cast<unsigned char>(c)]);
        return;
    }
    bool previousUnknown = false;
    std::size_t pos = 0;
    while (pos < word.size()) {
        const std::size_t begin = pos;
        utf8::decode(word, pos);
        const std::string_view character = word.substr(begin, pos - begin);
        if (const auto id = find(character)) {
            symbols.push_back(*id);
            previousUnknown = false;
            continue;
        }
        if (m_options.byteFallback) {
            bool complete = true;
            for (const char c : character)
                complete = complete && m_fallbackIds[static_cast<unsigned char>(c)] >= 0;
            if (complete) {
                for (const char c : character)
                    symbols.push_back(m_fallbackIds[static_cast<unsigned char>(c)]);
                previousUnknown = false;
                continue;
            }
        }
        // Without an unknown token the character has no representation and is left out, as the
        // model was trained.
        if (m_options.unknownId && !(m_options.fuseUnknown && previousUnknown))
            symbols.push_back(*m_options.unknownId);
        previousUnknown = m_options.unknownId.has_value();
    }
}

void BpeModel::merge(std::vector<int32_t>& symbols) const
{
    const int n = int(symbols.size());
    if (n < 2)
        return;
    std::vector<int> prev(static_cast<std::size_t>(n)), next(static_cast<std::size_t>(n));
    std::vector<bool> alive(static_cast<std::size_t>(n), true);
    for (int i = 0; i < n; ++i) {
        prev[std::size_t(i)] = i - 1;
        next[std::size_t(i)] = i + 1 < n ? i + 1 : -1;
    }
    struct Candidate
    {
        int32_t rank;
        int position;
        int32_t result;
        // Lowest rank first, then leftmost.
        bool operator<(const Candidate& other) const
        {
            return rank != other.rank ? rank > other.rank : position > other.position;
        }
    };
    std::priority_queue<Candidate> queue;
    auto consider = [&](int left) {
        const int right = next[std::size_t(left)];
        if (right < 0)
            return;
        if (const Merge* m = findMerge(symbols[std::size_t(left)], symbols[std::size_t(right)]))
            queue.push({ m->rank, left, m->result });
    };
    for (int i = 0; i + 1 < n; ++i)
        consider(i);
    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        const auto left = std::size_t(top.position);
        if (!alive[left] || next[left] < 0)
            continue;
        const auto right = std::size_t(next[left]);
        // The pair may have changed since it was queued.
        const Merge* m = findMerge(symbols[left], symbols[right]);
        if (!m || m->result != top.result || m->rank != top.rank)
            continue;
        symbols[left] = top.result;
        alive[right] = false;
        next[left] = next[right];
        if (next[left] >= 0)
            prev[std::size_t(next[left])] = int(left);
        if (prev[left] >= 0)
            consider(prev[left]);
        consider(int(left));
    }
    std::size_t out = 0;
    for (int i = 0; i >= 0; i = next[std::size_t(i)])
        symbols[out++] = symbols[std::size_t(i)];
    symbols.resize(out);
}

void BpeModel::encodeWord(std::string_view word, std::vector<int32_t>& out) const
{
    if (word.empty())
        return;
    const bool cacheable = word.size() <= maxCachedWordBytes;
    if (cacheable) {
        std::lock_guard lock(m_cacheMutex);
        const auto it = m_cache.find(word);
        if (it != m_cache.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    std::vector<int32_t> symbols;
    bool whole = false;
    if (m_options.ignoreMerges) {
        std::string mapped;
        if (m_options.byteLevel) {
            for (const char c : word)
                mapped += byteSymbol(static_cast<unsigned char>(c));
        } else {
            mapped.assign(word);
        }
        if (const auto id = find(mapped)) {
            symbols.push_back(*id);
            whole = true;
        }
    }
    if (!whole) {
        symbols.reserve(word.size());
        initialSymbols(word, symbols);
        merge(symbols);
    }
    out.insert(out.end(), symbols.begin(), symbols.end());
    if (cacheable) {
        std::lock_guard lock(m_cacheMutex);
        if (m_cache.size() >= maxCachedWords)
            m_cache.clear();
        m_cache.emplace(std::string(word), std::move(symbols));
    }
}

} // namespace velquin
