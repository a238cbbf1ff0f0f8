#pragma once

#include "Inference/ChatTemplate.h"
#include "Platform/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

// A tokenizer file that cannot be read or used, or a text it cannot take. The sentence names the
// file and what is wrong with it.
class TokenizerError : public Error
{
public:
    using Error::Error;
};

// The text tokenizer of a language or speech model, read from the model folder's
// "tokenizer.json" (vocabulary, merges, added tokens and the text pipeline) and
// "tokenizer_config.json" (special tokens and chat template).
//
// Two families are understood: byte-level BPE (Qwen, GPT-2 and Whisper), where every byte has a
// symbol and the pre-tokeniser splits text with a Unicode regular expression; and BPE over
// characters with the "▁" space marker and byte fallback (Gemma, Llama 2), where a character outside
// the vocabulary becomes its UTF-8 bytes as "<0xNN>" tokens. A pipeline step of any other kind is
// refused when the file is loaded, never skipped.
//
// A loaded tokenizer never changes; all operations are safe to call from several threads at once.
class Tokenizer
{
public:
    struct EncodeOptions
    {
        // Add the tokens the file's post-processor puts around a single text (Gemma's "<bos>").
        // A text rendered from a chat template already holds them, so they are off by default.
        bool addSpecialTokens = false;
        // Read the text of special tokens ("<|im_end|>", "<start_of_turn>") as those tokens. Turn it off
        // for text that must never be taken as control tokens; it is then tokenised as plain text.
        bool parseSpecialTokens = true;
    };

    // Reads "tokenizer.json", "tokenizer_config.json" (optional), "chat_template.jinja" (optional;
    // it wins over the configuration's template, as it does for the models' own tools) and
    // "generation_config.json" (optional; its end-of-sequence ids join the end-of-turn tokens).
    static Tokenizer loadFolder(const std::filesystem::path& folder);

    // The same from the files' contents; `source` names them in error messages.
    static Tokenizer fromJson(std::string_view tokenizerJson, std::string_view configJson = {},
        std::string_view source = "tokenizer.json");

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // Token ids of UTF-8 text. Throws TokenizerError when the text is not well-formed UTF-8.
    std::vector<int32_t> encode(std::string_view text, EncodeOptions options) const;
    std::vector<int32_t> encode(std::string_view text) const { return encode(text, EncodeOptions {}); }

    // Text of token ids. Bytes that do not form UTF-8 become U+FFFD; an id outside the vocabulary
    // throws TokenizerError.
    std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens = false) const;

    std::optional<int32_t> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(int32_t id) const;
    // One more than the largest id: the number of rows a model's output has at least.
    int32_t vocabularySize() const;
    bool isSpecialToken(int32_t id) const;

    // The special tokens of "tokenizer_config.json", when it names them and they exist.
    std::optional<std::string> bosToken() const;
    std::optional<std::string> eosToken() const;
    std::optional<std::string> unkToken() const;
    std::optional<int32_t> bosTokenId() const;
    std::optional<int32_t> eosTokenId() const;
    std::optional<int32_t> unkTokenId() const;

    // Tokens that end the model's turn: the end-of-sequence token and the end-of-sequence ids of
    // "generation_config.json". Generation stops at any of them.
    const std::vector<int32_t>& endOfTurnTokenIds() const;

    bool hasChatTemplate() const;
    // Renders the chat template over the messages, with the tokenizer's special tokens (bos_token,
    // eos_token, unk_token, pad_token) as variables. Throws TemplateError when there is no template
    // or it cannot be rendered.
    std::string applyChatTemplate(const std::vector<ChatTemplate::Message>& messages,
        bool addGenerationPrompt, const ChatTemplate::Limits& limits = {}) const;

private:
    friend class StreamingDecoder;
    struct Impl;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Turns generated tokens into text as they come, never cutting a character in two: bytes of a
// character that is still incomplete wait for the next token. Use one per generation; the tokenizer
// must outlive it.
class StreamingDecoder
{
public:
    explicit StreamingDecoder(const Tokenizer& tokenizer, bool skipSpecialTokens = true);

    // The text this token completes (often empty, or several characters at once).
    std::string push(int32_t id);
    // Whatever is left at the end; bytes of a character that never completed become U+FFFD.
    std::string finish();

private:
    const Tokenizer::Impl* m_tokenizer; // stays put when the Tokenizer object is moved
    bool m_skipSpecialTokens;
    bool m_first = true;
    std::string m_pending;
};

} // namespace velquin
