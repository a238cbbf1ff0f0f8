#include "Inference/Tokenizer.h"

#include "Inference/BpeModel.h"
#include "Inference/TokenizerPipeline.h"
#include "Inference/Utf8.h"

#include <simdjson.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_map>

namespace velquin {

using namespace tokenization;
namespace dom = simdjson::dom;

namespace {

// Ids far beyond any real vocabulary are a damaged file, not a reason to allocate gigabytes.
constexpr std::int64_t maxTokenId = (std::int64_t(1) << 24) - 1;
constexpr std::uintmax_t maxFileBytes = std::uintmax_t(1) << 30;

// A fault found while reading a file; the loader adds the file's name.
struct FileFault
{
    std::string detail;
};

[[noreturn]] void fault(std::string detail)
{
    throw FileFault { std::move(detail) };
}

QString fromStd(std::string_view s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string readFile(const std::filesystem::path& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        throw TokenizerError(
            QStringLiteral("The tokenizer file \"%1\" could not be read (%2).")
                .arg(QString::fromStdString(path.string()), QString::fromStdString(ec.message())));
    if (size > maxFileBytes)
        throw TokenizerError(
            QStringLiteral("The tokenizer file \"%1\" is too large to be a tokenizer (%2 bytes).")
                .arg(QString::fromStdString(path.string()))
                .arg(size));
    std::ifstream in(path, std::ios::binary);
    std::string data(size, '\0');
    if (!in || !in.read(data.data(), std::streamsize(size)))
        throw TokenizerError(
            QStringLiteral("The tokenizer file \"%1\" could not be read (%2).")
                .arg(QString::fromStdString(path.string()), QString::fromUtf8(std::strerror(errno))));
    return data;
}

// Small typed readers over the DOM; each names the member it needed.
std::optional<dom::element> member(dom::element object, std::string_view key)
{
    dom::element value;
    if (object.type() != dom::element_type::OBJECT || object[key].get(value) != simdjson::SUCCESS
        || value.is_null())
        return std::nullopt;
    return value;
}

dom::element required(dom::element object, std::string_view key, std::string_view where)
{
    const auto value = member(object, key);
    if (!value)
        fault(std::string(where) + " has no \"" + std::string(key) + "\"");
    return *value;
}

std::string_view asString(dom::element value, std::string_view what)
{
    std::string_view s;
    if (value.get_string().get(s) != simdjson::SUCCESS)
        fault(std::string(what) + " is not a string");
    return s;
}

std::optional<std::string> optionalString(dom::element object, std::string_view key, std::string_view where)
{
    const auto value = member(object, key);
    if (!value)
        return std::nullopt;
    return std::string(asString(*value, std::string(where) + "'s \"" + std::string(key) + "\""));
}

bool optionalBool(dom::element object, std::string_view key, bool fallback, std::string_view where)
{
    const auto value = member(object, key);
    if (!value)
        return fallback;
    bool b = false;
    if (value->get_bool().get(b) != simdjson::SUCCESS)
        fault(std::string(where) + "'s \"" + std::string(key) + "\" is not true or false");
    return b;
}

std::int64_t asInteger(dom::element value, std::string_view what)
{
    std::int64_t i = 0;
    if (value.get_int64().get(i) != simdjson::SUCCESS)
        fault(std::string(what) + " is not a whole number");
    return i;
}

int32_t asTokenId(dom::element value, std::string_view what)
{
    const std::int64_t id = asInteger(value, what);
    if (id < 0 || id > maxTokenId)
        fault(std::string(what) + " is outside the range of token ids (" + std::to_string(id) + ")");
    return int32_t(id);
}

dom::array asArray(dom::element value, std::string_view what)
{
    dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS)
        fault(std::string(what) + " is not a list");
    return array;
}

dom::object asObject(dom::element value, std::string_view what)
{
    dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        fault(std::string(what) + " is not an object");
    return object;
}

// A special token of the configuration: a plain string or an object with "content".
std::optional<std::string> specialTokenText(dom::element config, std::string_view key)
{
    const auto value = member(config, key);
    if (!value)
        return std::nullopt;
    if (value->is_string())
        return std::string(asString(*value, key));
    if (value->is_object())
        return optionalString(*value, "content", key);
    fault("\"" + std::string(key) + "\" is neither a string nor a token");
}

struct AddedToken
{
    int32_t id;
    std::string content;
    bool special;
    bool lstrip;
    bool rstrip;
    bool singleWord;
    bool normalized;
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Finds added tokens in text: leftmost, then longest, as the tokenizer files' own tools do.
class AddedTokenMatcher
{
public:
    struct Match
    {
        std::size_t begin;
        std::size_t end;
        int32_t id;
    };

    void add(const AddedToken& token, std::size_t index)
    {
        std::size_t node = 0;
        for (const char c : token.content) {
            const auto byte = static_cast<unsigned char>(c);
            auto& children = m_nodes[node].children;
            const auto it = std::find_if(
                children.begin(), children.end(), [&](const auto& p) { return p.first == byte; });
            if (it != children.end()) {
                node = it->second;
            } else {
                m_nodes.emplace_back();
                m_nodes[node].children.emplace_back(byte, m_nodes.size() - 1);
                node = m_nodes.size() - 1;
            }
        }
        m_nodes[node].token = std::int64_t(index);
    }

    bool empty() const { return m_nodes.size() == 1; }

    std::vector<Match> find(
        std::string_view text, const std::vector<AddedToken>& tokens, bool includeSpecial) const
    {
        std::vector<Match> matches;
        if (empty())
            return matches;
        std::size_t lastEnd = 0;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t node = 0;
            std::int64_t best = -1;
            std::size_t bestEnd = 0;
            for (std::size_t i = pos; i < text.size(); ++i) {
                const auto byte = static_cast<unsigned char>(text[i]);
                const auto& children = m_nodes[node].children;
                const auto it = std::find_if(
                    children.begin(), children.end(), [&](const auto& p) { return p.first == byte; });
                if (it == children.end())
                    break;
                node = it->second;
                const std::int64_t t = m_nodes[node].token;
                if (t >= 0 && (includeSpecial || !tokens[std::size_t(t)].special)
                    && (!tokens[std::size_t(t)].singleWord || atWordBounds(text, pos, i + 1))) {
                    best = t;
                    bestEnd = i + 1;
                }
            }
            if (best < 0) {
                ++pos;
                continue;
            }
            const AddedToken& token = tokens[std::size_t(best)];
            std::size_t begin = pos, end = bestEnd;
            if (token.lstrip)
                while (begin > lastEnd && isSpace(text[begin - 1]))
                    --begin;
            if (token.rstrip)
                while (end < text.size() && isSpace(text[end]))
                    ++end;
            matches.push_back({ begin, end, token.id });
            lastEnd = pos = end;
        }
        return matches;
    }

private:
    static bool isWordCharacterAt(std::string_view text, std::size_t pos)
    {
        if (utf8::sequenceLength(text, pos) == 0)
            return false;
        return u_isalnum(UChar32(utf8::decode(text, pos)));
    }

    static bool atWordBounds(std::string_view text, std::size_t begin, std::size_t end)
    {
        if (begin > 0) {
            std::size_t start = begin - 1;
            while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                --start;
            if (isWordCharacterAt(text, start))
                return false;
        }
        return end >= text.size() || !isWordCharacterAt(text, end);
    }

    struct Node
    {
        std::vector<std::pair<unsigned char, std::size_t>> children;
        std::int64_t token = -1;
    };
    std::vector<Node> m_nodes { Node {} };
};

SplitBehavior splitBehavior(std::string_view name)
{
    if (name == "Removed")
        return SplitBehavior::Removed;
    if (name == "Isolated")
        return SplitBehavior::Isolated;
    if (name == "MergedWithPrevious")
        return SplitBehavior::MergedWithPrevious;
    if (name == "MergedWithNext")
        return SplitBehavior::MergedWithNext;
    if (name == "Contiguous")
        return SplitBehavior::Contiguous;
    fault("the split behaviour \"" + std::string(name) + "\" is not supported");
}

// A pattern: {"String": literal} or {"Regex": expression}.
void readPattern(
    dom::element step, std::string& literal, std::shared_ptr<const TextRegex>& regex, std::string_view where)
{
    const dom::element pattern = required(step, "pattern", where);
    if (const auto s = member(pattern, "String")) {
        literal = std::string(asString(*s, "a pattern"));
    } else if (const auto r = member(pattern, "Regex")) {
        regex = std::make_shared<const TextRegex>(asString(*r, "a pattern"));
    } else {
        fault(std::string(where) + " has a pattern that is neither a string nor a regular expression");
    }
}

PrependScheme prependScheme(dom::element step, std::string_view where)
{
    if (const auto scheme = optionalString(step, "prepend_scheme", where)) {
        if (*scheme == "always")
            return PrependScheme::Always;
        if (*scheme == "first")
            return PrependScheme::First;
        if (*scheme == "never")
            return PrependScheme::Never;
        fault("the prepend scheme \"" + *scheme + "\" is not supported");
    }
    return optionalBool(step, "add_prefix_space", true, where) ? PrependScheme::Always : PrependScheme::Never;
}

// Steps of a "Sequence" (under `listKey`) or the one step itself, in order.
template <typename Step, typename ReadOne>
void readSteps(
    std::optional<dom::element> section, std::string_view listKey, std::vector<Step>& out, ReadOne readOne)
{
    if (!section)
        return;
    const std::string type(asString(required(*section, "type", "a pipeline step"), "a step's type"));
    if (type == "Sequence") {
        for (dom::element step : asArray(required(*section, listKey, "a sequence"), "a sequence"))
            readSteps(std::optional<dom::element>(step), listKey, out, readOne);
        return;
    }
    readOne(*section, type, out);
}

} // namespace

struct Tokenizer::Impl
{
    std::unique_ptr<BpeModel> model;
    std::vector<AddedToken> addedTokens;
    AddedTokenMatcher rawMatcher; // matched in the text as given
    AddedTokenMatcher normalizedMatcher; // matched after normalisation
    std::vector<Normalizer> normalizers;
    std::vector<PreTokenizer> preTokenizers;
    DecodePlan decodePlan;
    std::vector<DecodePlan::LeadingStrip> leadingStrips;
    std::vector<int32_t> prefixIds; // around a single text when special tokens are added
    std::vector<int32_t> suffixIds;

    struct TokenEntry
    {
        std::string text;
        std::string bytes; // what the id decodes to
        bool special = false;
    };
    // The tokens the file holds, by id. Keyed, not indexed: ids may be sparse, and a table as
    // long as the largest id would let a tiny file cost gigabytes.
    std::unordered_map<int32_t, TokenEntry> tokens;
    int32_t idLimit = 0; // one past the largest id

    const TokenEntry* token(int32_t id) const
    {
        const auto it = tokens.find(id);
        return it == tokens.end() ? nullptr : &it->second;
    }

    std::optional<std::string> bosToken, eosToken, unkToken, padToken;
    std::vector<int32_t> endOfTurnIds;
    std::optional<ChatTemplate> chatTemplate;
    std::string chatTemplateFault; // why the template could not be parsed

    TokenMap addedIds;

    std::optional<int32_t> find(std::string_view token) const
    {
        const auto it = addedIds.find(token);
        if (it != addedIds.end())
            return it->second;
        return model->find(token);
    }

    void readTokenizerJson(dom::element root);
    void readConfig(dom::element config);
    void setChatTemplate(std::string_view source);
    void finish();
    void encodeSegment(
        std::string_view text, bool atStart, bool parseSpecial, std::vector<int32_t>& ids) const;
    std::string stripLeading(std::string bytes) const;
};

void Tokenizer::Impl::readTokenizerJson(dom::element root)
{
    if (root.type() != dom::element_type::OBJECT)
        fault("it is not a JSON object");
    const dom::element modelJson = required(root, "model", "the file");
    const std::string type = optionalString(modelJson, "type", "the model").value_or("BPE");
    if (type != "BPE")
        fault("its model type \"" + type + "\" is not supported (only BPE is)");
    for (const char* key : { "continuing_subword_prefix", "end_of_word_suffix" }) {
        if (!optionalString(modelJson, key, "the model").value_or(std::string()).empty())
            fault(std::string("its model's \"") + key + "\" is not supported");
    }
    if (const auto dropout = member(modelJson, "dropout")) {
        double d = 0;
        if (dropout->get_double().get(d) != simdjson::SUCCESS || d != 0.0)
            fault("BPE dropout is not supported");
    }

    std::vector<TokenIndex::Entry> entries;
    const dom::object vocab = asObject(required(modelJson, "vocab", "the model"), "the vocabulary");
    entries.reserve(vocab.size());
    for (const auto field : vocab)
        entries.emplace_back(std::string(field.key), asTokenId(field.value, "a vocabulary id"));
    TokenIndex vocabulary(std::move(entries));

    // Views into the parsed document, which lives until the model below is built.
    std::vector<std::pair<std::string_view, std::string_view>> merges;
    if (const auto mergeList = member(modelJson, "merges")) {
        const dom::array array = asArray(*mergeList, "the merges");
        merges.reserve(array.size());
        for (dom::element m : array) {
            if (m.is_string()) {
                const std::string_view s = asString(m, "a merge");
                const std::size_t space = s.find(' ');
                if (space == std::string_view::npos || s.find(' ', space + 1) != std::string_view::npos)
                    fault("the merge \"" + std::string(s) + "\" is not two tokens");
                merges.emplace_back(s.substr(0, space), s.substr(space + 1));
            } else {
                const dom::array pair = asArray(m, "a merge");
                if (pair.size() != 2)
                    fault("a merge is not two tokens");
                merges.emplace_back(asString(pair.at(0).value_unsafe(), "a merge"),
                    asString(pair.at(1).value_unsafe(), "a merge"));
            }
        }
    }

    // Pre-tokenisation decides whether words arrive as bytes.
    readSteps(member(root, "pre_tokenizer"), "pretokenizers", preTokenizers,
        [](dom::element step, const std::string& kind, std::vector<PreTokenizer>& out) {
            PreTokenizer p;
            if (kind == "Split") {
                readPattern(step, p.literal, p.regex, "a split step");
                p.behavior = splitBehavior(
                    asString(required(step, "behavior", "a split step"), "a split behaviour"));
                p.invert = optionalBool(step, "invert", false, "a split step");
            } else if (kind == "ByteLevel") {
                p.kind = PreTokenizer::Kind::ByteLevel;
                p.addPrefixSpace = optionalBool(step, "add_prefix_space", false, "the byte-level step");
                p.useRegex = optionalBool(step, "use_regex", true, "the byte-level step");
            } else if (kind == "Metaspace") {
                p.kind = PreTokenizer::Kind::Metaspace;
                p.replacement = optionalString(step, "replacement", "the metaspace step").value_or("\u2581");
                p.prependScheme = prependScheme(step, "the metaspace step");
                p.splitWords = optionalBool(step, "split", true, "the metaspace step");
            } else {
                fault("the pre-tokeniser \"" + kind + "\" is not supported");
            }
            out.push_back(std::move(p));
        });
    bool byteLevel = false;
    for (std::size_t i = 0; i < preTokenizers.size(); ++i) {
        if (preTokenizers[i].kind != PreTokenizer::Kind::ByteLevel)
            continue;
        if (i + 1 != preTokenizers.size())
            fault("a byte-level pre-tokeniser must be the last step");
        byteLevel = true;
    }

    readSteps(member(root, "normalizer"), "normalizers", normalizers,
        [](dom::element step, const std::string& kind, std::vector<Normalizer>& out) {
            Normalizer n;
            if (kind == "NFC") {
            } else if (kind == "NFD") {
                n.kind = Normalizer::Kind::Nfd;
            } else if (kind == "NFKC") {
                n.kind = Normalizer::Kind::Nfkc;
            } else if (kind == "NFKD") {
                n.kind = Normalizer::Kind::Nfkd;
            } else if (kind == "Replace") {
                n.kind = Normalizer::Kind::Replace;
                readPattern(step, n.pattern, n.regex, "a replace step");
                n.content = asString(required(step, "content", "a replace step"), "a replacement");
            } else if (kind == "Prepend") {
                n.kind = Normalizer::Kind::Prepend;
                n.content = asString(required(step, "prepend", "a prepend step"), "a prefix");
            } else {
                fault("the normaliser \"" + kind + "\" is not supported");
            }
            out.push_back(std::move(n));
        });

    readSteps(member(root, "decoder"), "decoders", decodePlan.steps,
        [](dom::element step, const std::string& kind, std::vector<Decoder>& out) {
            Decoder d;
            if (kind == "ByteLevel") {
            } else if (kind == "Replace") {
                d.kind = Decoder::Kind::Replace;
                std::shared_ptr<const TextRegex> regex;
                readPattern(step, d.pattern, regex, "a replace step");
                if (regex)
                    fault("a decoder that replaces by regular expression is not supported");
                d.content = asString(required(step, "content", "a replace step"), "a replacement");
            } else if (kind == "ByteFallback") {
                d.kind = Decoder::Kind::ByteFallback;
            } else if (kind == "Fuse") {
                d.kind = Decoder::Kind::Fuse;
            } else if (kind == "Strip") {
                d.kind = Decoder::Kind::Strip;
                d.content = asString(required(step, "content", "a strip step"), "a strip character");
                d.stripStart = int(std::clamp<std::int64_t>(
                    asInteger(required(step, "start", "a strip step"), "a strip count"), 0, 64));
                d.stripStop = int(std::clamp<std::int64_t>(
                    asInteger(required(step, "stop", "a strip step"), "a strip count"), 0, 64));
            } else if (kind == "Metaspace") {
                d.kind = Decoder::Kind::Metaspace;
                d.replacement = optionalString(step, "replacement", "the metaspace step").value_or("\u2581");
                d.prependScheme = prependScheme(step, "the metaspace step");
            } else {
                fault("the decoder \"" + kind + "\" is not supported");
            }
            out.push_back(std::move(d));
        });
    bool fused = false;
    for (const auto& d : decodePlan.steps) {
        if (fused && !(d.kind == Decoder::Kind::Strip && d.stripStop == 0))
            fault("only a strip of leading characters may follow the decoder's fuse step");
        fused = fused || d.kind == Decoder::Kind::Fuse;
    }
    leadingStrips = decodePlan.leadingStrips();

    BpeModel::Options options;
    options.byteLevel = byteLevel;
    options.byteFallback = optionalBool(modelJson, "byte_fallback", false, "the model");
    options.fuseUnknown = optionalBool(modelJson, "fuse_unk", false, "the model");
    options.ignoreMerges = optionalBool(modelJson, "ignore_merges", false, "the model");
    if (const auto unk = optionalString(modelJson, "unk_token", "the model")) {
        options.unknownId = vocabulary.find(*unk);
        if (!options.unknownId)
            fault("its unknown token \"" + *unk + "\" is not in the vocabulary");
    }
    try {
        model = std::make_unique<BpeModel>(std::move(vocabulary), merges, options);
    } catch (const TokenizerError& e) {
        fault(e.errorDescription().toStdString());
    }

    if (const auto added = member(root, "added_tokens")) {
        for (dom::element t : asArray(*added, "the added tokens")) {
            AddedToken token {
                asTokenId(required(t, "id", "an added token"), "an added token's id"),
                std::string(asString(required(t, "content", "an added token"), "an added token's content")),
                optionalBool(t, "special", false, "an added token"),
                optionalBool(t, "lstrip", false, "an added token"),
                optionalBool(t, "rstrip", false, "an added token"),
                optionalBool(t, "single_word", false, "an added token"),
                optionalBool(t, "normalized", false, "an added token"),
            };
            if (token.content.empty() || !utf8::isValid(token.content))
                fault("an added token is empty or not UTF-8");
            addedTokens.push_back(std::move(token));
        }
    }

    // Only the template for a single text matters here; pairs of texts are never encoded.
    readSteps(member(root, "post_processor"), "processors", prefixIds,
        [this](dom::element step, const std::string& kind, std::vector<int32_t>&) {
            if (kind == "ByteLevel")
                return; // changes offsets only
            if (kind != "TemplateProcessing")
                fault("the post-processor \"" + kind + "\" is not supported");
            const dom::element specials = required(step, "special_tokens", "the post-processor");
            bool afterSequence = false;
            for (dom::element piece :
                asArray(required(step, "single", "the post-processor"), "the post-processor")) {
                if (const auto seq = member(piece, "Sequence")) {
                    if (asString(required(*seq, "id", "a sequence"), "a sequence id") != "A")
                        fault("the post-processor's single template uses a second sequence");
                    afterSequence = true;
                    continue;
                }
                const auto specialPiece = member(piece, "SpecialToken");
                if (!specialPiece)
                    fault("the post-processor holds an unknown piece");
                const std::string_view name
                    = asString(required(*specialPiece, "id", "a special token"), "a token name");
                const auto entry = member(specials, name);
                if (!entry)
                    fault("the post-processor names \"" + std::string(name) + "\" without its ids");
                for (dom::element id :
                    asArray(required(*entry, "ids", "a special token"), "a special token's ids"))
                    (afterSequence ? suffixIds : prefixIds).push_back(asTokenId(id, "a special token id"));
            }
        });
}

void Tokenizer::Impl::readConfig(dom::element config)
{
    if (config.type() != dom::element_type::OBJECT)
        fault("it is not a JSON object");
    bosToken = specialTokenText(config, "bos_token");
    eosToken = specialTokenText(config, "eos_token");
    unkToken = specialTokenText(config, "unk_token");
    padToken = specialTokenText(config, "pad_token");
    if (const auto source = member(config, "chat_template")) {
        if (source->is_string()) {
            setChatTemplate(asString(*source, "the chat template"));
        } else {
            // Several named templates: the default one is the chat template.
            for (dom::element entry : asArray(*source, "the chat template")) {
                if (optionalString(entry, "name", "a chat template") == "default")
                    setChatTemplate(
                        asString(required(entry, "template", "a chat template"), "a chat template"));
            }
        }
    }
}

void Tokenizer::Impl::setChatTemplate(std::string_view source)
{
    // A template we cannot parse does not stop the tokenizer from loading: rendering reports it,
    // and prompt sizes can still be counted from the plain text.
    chatTemplate.reset();
    chatTemplateFault.clear();
    try {
        chatTemplate.emplace(source);
    } catch (const TemplateError& e) {
        chatTemplateFault = e.errorDescription().toStdString();
    }
}

void Tokenizer::Impl::finish()
{
    int32_t maxId = -1;
    tokens.reserve(model->vocabulary().entries().size() + addedTokens.size());
    for (const auto& [text, id] : model->vocabulary().entries()) {
        const auto [entry, added] = tokens.try_emplace(id);
        if (!added)
            fault("two tokens share the id " + std::to_string(id));
        entry->second.text = text;
        maxId = std::max(maxId, id);
    }
    for (std::size_t i = 0; i < addedTokens.size(); ++i) {
        const AddedToken& t = addedTokens[i];
        TokenEntry& entry = tokens[t.id];
        entry.text = t.content;
        entry.special = t.special;
        maxId = std::max(maxId, t.id);
        (t.normalized ? normalizedMatcher : rawMatcher).add(t, i);
        addedIds.emplace(t.content, t.id);
    }
    idLimit = maxId + 1;
    for (auto& [id, entry] : tokens)
        entry.bytes = decodePlan.tokenBytes(entry.text);
    for (const auto id : prefixIds) {
        if (!token(id))
            fault("the post-processor adds the unknown id " + std::to_string(id));
    }
    for (const auto id : suffixIds) {
        if (!token(id))
            fault("the post-processor adds the unknown id " + std::to_string(id));
    }
    if (eosToken) {
        if (const auto id = find(*eosToken))
            endOfTurnIds.push_back(*id);
    }
}

void Tokenizer::Impl::encodeSegment(
    std::string_view text, bool atStart, bool parseSpecial, std::vector<int32_t>& ids) const
{
    const std::string normalized = normalize(normalizers, text);
    std::vector<std::string> words;
    auto encodePlain = [&](std::string_view piece, bool pieceAtStart) {
        words.clear();
        preTokenize(preTokenizers, piece, pieceAtStart, words);
        for (const auto& w : words)
            model->encodeWord(w, ids);
    };
    std::size_t pos = 0;
    for (const auto& m : normalizedMatcher.find(normalized, addedTokens, parseSpecial)) {
        if (m.begin > pos)
            encodePlain(std::string_view(normalized).substr(pos, m.begin - pos), atStart && pos == 0);
        ids.push_back(m.id);
        pos = m.end;
    }
    if (pos < normalized.size())
        encodePlain(std::string_view(normalized).substr(pos), atStart && pos == 0);
}

std::string Tokenizer::Impl::stripLeading(std::string bytes) const
{
    std::size_t begin = 0;
    for (const auto& strip : leadingStrips) {
        for (int i = 0; i < strip.count && !strip.character.empty()
             && std::string_view(bytes).substr(begin).starts_with(strip.character);
             ++i)
            begin += strip.character.size();
    }
    return bytes.substr(begin);
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::fromJson(
    std::string_view tokenizerJson, std::string_view configJson, std::string_view source)
{
    auto impl = std::make_unique<Impl>();
    std::string currentFile(source);
    try {
        dom::parser parser;
        dom::element root;
        if (const auto error = parser.parse(tokenizerJson.data(), tokenizerJson.size()).get(root))
            fault(std::string("it is not valid JSON (") + simdjson::error_message(error) + ")");
        impl->readTokenizerJson(root);
        if (!configJson.empty()) {
            currentFile = "tokenizer_config.json";
            dom::parser configParser;
            dom::element config;
            if (const auto error = configParser.parse(configJson.data(), configJson.size()).get(config))
                fault(std::string("it is not valid JSON (") + simdjson::error_message(error) + ")");
            impl->readConfig(config);
        }
        currentFile = std::string(source);
        impl->finish();
    } catch (const FileFault& f) {
        throw TokenizerError(QStringLiteral("The tokenizer file \"%1\" cannot be used: %2.")
                                 .arg(fromStd(currentFile), fromStd(f.detail)));
    } catch (const TokenizerError& e) {
        throw TokenizerError(QStringLiteral("The tokenizer file \"%1\" cannot be used: %2.")
                                 .arg(fromStd(currentFile), e.errorDescription()));
    }
    return Tokenizer(std::move(impl));
}

Tokenizer Tokenizer::loadFolder(const std::filesystem::path& folder)
{
    const auto tokenizerPath = folder / "tokenizer.json";
    const auto configPath = folder / "tokenizer_config.json";
    const std::string tokenizerJson = readFile(tokenizerPath);
    std::error_code ec;
    const std::string configJson
        = std::filesystem::exists(configPath, ec) ? readFile(configPath) : std::string();
    Tokenizer tokenizer = fromJson(tokenizerJson, configJson, tokenizerPath.string());

    const auto templatePath = folder / "chat_template.jinja";
    if (std::filesystem::exists(templatePath, ec))
        tokenizer.m_impl->setChatTemplate(readFile(templatePath));

    const auto generationPath = folder / "generation_config.json";
    if (std::filesystem::exists(generationPath, ec)) {
        const std::string generationJson = readFile(generationPath);
        try {
            dom::parser parser;
            dom::element root;
            if (const auto error = parser.parse(generationJson.data(), generationJson.size()).get(root))
                fault(std::string("it is not valid JSON (") + simdjson::error_message(error) + ")");
            if (const auto eos = member(root, "eos_token_id")) {
                std::vector<int32_t> ids;
                if (eos->is_array()) {
                    for (dom::element id : asArray(*eos, "eos_token_id"))
                        ids.push_back(asTokenId(id, "an end-of-sequence id"));
                } else {
                    ids.push_back(asTokenId(*eos, "eos_token_id"));
                }
                auto& endIds = tokenizer.m_impl->endOfTurnIds;
                for (const auto id : ids) {
                    if (id < tokenizer.vocabularySize()
                        && std::find(endIds.begin(), endIds.end(), id) == endIds.end())
                        endIds.push_back(id);
                }
            }
        } catch (const FileFault& f) {
            throw TokenizerError(
                QStringLiteral("The model file \"%1\" cannot be used: %2.")
                    .arg(QString::fromStdString(generationPath.string()), fromStd(f.detail)));
        }
    }
    return tokenizer;
}

std::vector<int32_t> Tokenizer::encode(std::string_view text, EncodeOptions options) const
{
    if (!utf8::isValid(text))
        throw TokenizerError(QStringLiteral("The text cannot be tokenised because it is not valid UTF-8."));
    const Impl& d = *m_impl;
    std::vector<int32_t> ids;
    ids.reserve(text.size() / 3 + 8);
    if (options.addSpecialTokens)
        ids = d.prefixIds;
    std::size_t pos = 0;
    for (const auto& m : d.rawMatcher.find(text, d.addedTokens, options.parseSpecialTokens)) {
        if (m.begin > pos)
            d.encodeSegment(text.substr(pos, m.begin - pos), pos == 0, options.parseSpecialTokens, ids);
        ids.push_back(m.id);
        pos = m.end;
    }
    if (pos < text.size())
        d.encodeSegment(text.substr(pos), pos == 0, options.parseSpecialTokens, ids);
    if (options.addSpecialTokens)
        ids.insert(ids.end(), d.suffixIds.begin(), d.suffixIds.end());
    return ids;
}

std::string Tokenizer::decode(std::span<const int32_t> ids, bool skipSpecialTokens) const
{
    const Impl& d = *m_impl;
    std::string bytes;
    for (const int32_t id : ids) {
        const Impl::TokenEntry* entry = d.token(id);
        if (!entry)
            throw TokenizerError(
                QStringLiteral("The token id %1 is not in the tokenizer's vocabulary.").arg(id));
        if (skipSpecialTokens && entry->special)
            continue;
        bytes += entry->bytes;
    }
    std::string text;
    utf8::appendLossy(text, d.stripLeading(std::move(bytes)));
    return text;
}

std::optional<int32_t> Tokenizer::tokenToId(std::string_view token) const
{
    return m_impl->find(token);
}

std::optional<std::string> Tokenizer::idToToken(int32_t id) const
{
    const Impl::TokenEntry* entry = m_impl->token(id);
    if (!entry)
        return std::nullopt;
    return entry->text;
}

int32_t Tokenizer::vocabularySize() const
{
    return m_impl->idLimit;
}

bool Tokenizer::isSpecialToken(int32_t id) const
{
    const Impl::TokenEntry* entry = m_impl->token(id);
    return entry && entry->special;
}

std::optional<std::string> Tokenizer::bosToken() const
{
    return m_impl->bosToken;
}
std::optional<std::string> Tokenizer::eosToken() const
{
    return m_impl->eosToken;
}
std::optional<std::string> Tokenizer::unkToken() const
{
    return m_impl->unkToken;
}

std::optional<int32_t> Tokenizer::bosTokenId() const
{
    return m_impl->bosToken ? m_impl->find(*m_impl->bosToken) : std::nullopt;
}
std::optional<int32_t> Tokenizer::eosTokenId() const
{
    return m_impl->eosToken ? m_impl->find(*m_impl->eosToken) : std::nullopt;
}
std::optional<int32_t> Tokenizer::unkTokenId() const
{
    return m_impl->unkToken ? m_impl->find(*m_impl->unkToken) : std::nullopt;
}

const std::vector<int32_t>& Tokenizer::endOfTurnTokenIds() const
{
    return m_impl->endOfTurnIds;
}

bool Tokenizer::hasChatTemplate() const
{
    return m_impl->chatTemplate.has_value();
}

std::string Tokenizer::applyChatTemplate(const std::vector<ChatTemplate::Message>& messages,
    bool addGenerationPrompt, const ChatTemplate::Limits& limits) const
{
    const Impl& d = *m_impl;
    if (!d.chatTemplate) {
        if (!d.chatTemplateFault.empty())
            throw TemplateError(fromStd(d.chatTemplateFault));
        throw TemplateError(QStringLiteral("The model has no chat template."));
    }
    TemplateValue::Object variables;
    const std::pair<const char*, const std::optional<std::string>*> specials[]
        = { { "bos_token", &d.bosToken }, { "eos_token", &d.eosToken }, { "unk_token", &d.unkToken },
              { "pad_token", &d.padToken } };
    for (const auto& [name, value] : specials) {
        if (*value)
            variables.emplace_back(name, **value);
    }
    return d.chatTemplate->renderChat(messages, addGenerationPrompt, variables, limits);
}

StreamingDecoder::StreamingDecoder(const Tokenizer& tokenizer, bool skipSpecialTokens)
    : m_tokenizer(tokenizer.m_impl.get())
    , m_skipSpecialTokens(skipSpecialTokens)
{
}

std::string StreamingDecoder::push(int32_t id)
{
    const auto& d = *m_tokenizer;
    const Tokenizer::Impl::TokenEntry* entry = d.token(id);
    if (!entry)
        throw TokenizerError(QStringLiteral("The token id %1 is not in the tokenizer's vocabulary.").arg(id));
    if (m_skipSpecialTokens && entry->special)
        return {};
    const std::string& bytes = entry->bytes;
    if (m_first) {
        if (bytes.empty())
            return {};
        m_pending += d.stripLeading(bytes);
        m_first = false;
    } else {
        m_pending += bytes;
    }
    const std::size_t ready = utf8::completePrefixLength(m_pending);
    std::string text;
    utf8::appendLossy(text, std::string_view(m_pending).substr(0, ready));
    m_pending.erase(0, ready);
    return text;
}

std::string StreamingDecoder::finish()
{
    std::string text;
    utf8::appendLossy(text, m_pending);
    m_pending.clear();
    return text;
}

} // namespace velquin
