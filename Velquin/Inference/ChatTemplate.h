#pragma once

#include "Inference/TemplateValue.h"
#include "Platform/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velquin {

// A chat template that cannot be parsed or rendered, including one that refuses the conversation
// through raise_exception() or runs past its limits. The sentence says what and, where it can, the
// template line.
class TemplateError : public Error
{
public:
    using Error::Error;
};

// Bounds on one rendering.
struct ChatTemplateLimits
{
    // Rendered text, and any single value a template builds along the way.
    std::size_t maxOutputBytes = std::size_t(32) << 20;
    // Items of any list a template builds; each item copied into a new list also counts as a step.
    std::size_t maxListItems = std::size_t(1) << 20;
    // Statements run plus loop turns: a template that would run longer is stopped.
    std::uint64_t maxSteps = 2'000'000;
};

// A model's chat template: the Jinja dialect that model repositories ship in
// "tokenizer_config.json", turning a list of messages into the model's prompt text.
//
// The template runs sandboxed: it can read only the variables it is given and can reach no file,
// network, environment or clock. Its loops and its output are bounded (Limits), and so is nesting:
// 100 levels in values, 200 in the source. Only the part of the language that chat templates use is
// understood, rendered the way model repositories expect (blocks trim their first newline and the
// indentation before them); any other construct is an error when the template is parsed, or when an
// unknown filter, test or method is reached, never a guess.
//
// Statements: if/elif/else, for (one name, or two unpacked from pairs) with loop.index, index0,
// first, last, length, revindex and revindex0, set (a name or a namespace attribute), comments and
// whitespace control ({%- -%} {{- -}}). Expressions: literals, lists, mappings, attribute and item
// access, negative indices and slices, + - * / // % ~, comparisons, in / not in, and / or / not,
// "a if b else c", tests (defined, undefined, none, string, number, integer, float, boolean, true,
// false, iterable, mapping, sequence), filters (length, count, tojson, trim, items), string methods
// (startswith, endswith, split, strip, lstrip, rstrip), mapping methods (items, get), and the
// functions namespace() and raise_exception().
class ChatTemplate
{
public:
    struct Message
    {
        std::string role;
        std::string content;
    };

    using Limits = ChatTemplateLimits;

    // Parses the template; throws TemplateError when it is not valid or uses a construct outside
    // the dialect above.
    explicit ChatTemplate(std::string_view source);
    ChatTemplate(ChatTemplate&&) noexcept;
    ChatTemplate& operator=(ChatTemplate&&) noexcept;
    ~ChatTemplate();

    // Renders with the given top-level variables (a mapping of names to values).
    std::string render(const TemplateValue::Object& variables, const Limits& limits = {}) const;

    // Renders a conversation the way chat models are prompted: `messages` (each with role and
    // content), `add_generation_prompt`, and the extra variables (special tokens and the like).
    std::string renderChat(const std::vector<Message>& messages, bool addGenerationPrompt,
        const TemplateValue::Object& extraVariables = {}, const Limits& limits = {}) const;

private:
    struct Program;
    std::unique_ptr<const Program> m_program;
};

} // namespace velquin
