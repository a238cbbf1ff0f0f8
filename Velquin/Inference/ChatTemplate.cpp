#include "Inference/ChatTemplate.h"

#include "Inference/TemplateSyntax.h"
#include "Inference/Utf8.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace velquin {

using templating::Body;
using templating::Expr;
using templating::Node;
using Kind = TemplateValue::Kind;

struct ChatTemplate::Program
{
    Body body;
};

namespace {

[[noreturn]] void fail(int line, const std::string& detail)
{
    throw TemplateError(QStringLiteral("The chat template cannot be rendered: %1 (line %2).")
                            .arg(QString::fromStdString(detail))
                            .arg(line));
}

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Undefined:
        return "undefined";
    case Kind::None:
        return "none";
    case Kind::Bool:
        return "a boolean";
    case Kind::Int:
        return "an integer";
    case Kind::Float:
        return "a number";
    case Kind::String:
        return "a string";
    case Kind::List:
        return "a list";
    case Kind::Object:
        return "a mapping";
    case Kind::Namespace:
        return "a namespace";
    }
    return "a value";
}

bool truthy(const TemplateValue& v)
{
    switch (v.kind()) {
    case Kind::Undefined:
    case Kind::None:
        return false;
    case Kind::Bool:
        return v.asBool();
    case Kind::Int:
        return v.asInt() != 0;
    case Kind::Float:
        return v.asFloat() != 0.0;
    case Kind::String:
        return !v.asString().empty();
    case Kind::List:
        return !v.asList().empty();
    case Kind::Object:
        return !v.asObject().empty();
    case Kind::Namespace:
        return true;
    }
    return false;
}

bool isNumber(const TemplateValue& v)
{
    return v.kind() == Kind::Int || v.kind() == Kind::Float;
}

std::string formatFloat(double d)
{
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".en") == std::string::npos)
        text += ".0";
    return text;
}

// Python's isspace() over code points.
bool isPythonSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

std::vector<std::string_view> codePoints(std::string_view s)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t begin = pos;
        utf8::decode(s, pos);
        out.push_back(s.substr(begin, pos - begin));
    }
    return out;
}

// strip/lstrip/rstrip: `chars` empty means whitespace.
std::string stripText(std::string_view s, const std::optional<std::string>& chars, bool left, bool right)
{
    std::vector<char32_t> set;
    if (chars) {
        std::size_t pos = 0;
        while (pos < chars->size())
            set.push_back(utf8::decode(*chars, pos));
    }
    auto strippable = [&](std::string_view cp) {
        std::size_t pos = 0;
        const char32_t c = utf8::decode(cp, pos);
        if (!chars)
            return isPythonSpace(c);
        return std::find(set.begin(), set.end(), c) != set.end();
    };
    const auto cps = codePoints(s);
    std::size_t begin = 0, end = cps.size();
    if (left)
        while (begin < end && strippable(cps[begin]))
            ++begin;
    if (right)
        while (end > begin && strippable(cps[end - 1]))
            --end;
    if (begin == end)
        return {};
    const std::size_t from = cps[begin].data() - s.data();
    const std::size_t to = cps[end - 1].data() + cps[end - 1].size() - s.data();
    return std::string(s.substr(from, to - from));
}

// Python's repr() of a string, as lists print their items.
void appendStringRepr(std::string& out, const std::string& s)
{
    const bool useDouble = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char quote = useDouble ? '"' : '\'';
    out.push_back(quote);
    for (const char c : s) {
        if (c == quote || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out.push_back(c);
        }
    }
    out.push_back(quote);
}

void appendJsonString(std::string& out, const std::string& s)
{
    out.push_back('"');
    for (const char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(c));
                out += buffer;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

constexpr int maxValueDepth = 100;

class Renderer
{
public:
    Renderer(const ChatTemplate::Limits& limits, const TemplateValue::Object& variables)
        : m_limits(limits)
    {
        m_scopes.emplace_back(variables);
    }

    std::string run(const Body& body)
    {
        execute(body);
        return std::move(m_out);
    }

private:
    using Scope = TemplateValue::Object;

    void step(int line, std::uint64_t count = 1)
    {
        m_steps += count;
        if (m_steps > m_limits.maxSteps)
            fail(line, "it ran longer than its limit of " + std::to_string(m_limits.maxSteps) + " steps");
    }

    void checkSize(std::size_t size, int line) const
    {
        if (size > m_limits.maxOutputBytes)
            fail(line,
                "its text grew past the limit of " + std::to_string(m_limits.maxOutputBytes) + " bytes");
    }

    // A list of `items` is about to be built: bounded in length, and its copying paid for in steps
    // (one expression can copy a million items).
    void buildList(std::size_t items, int line)
    {
        if (items > m_limits.maxListItems)
            fail(line, "a list grew past the limit of " + std::to_string(m_limits.maxListItems) + " items");
        step(line, items);
    }

    void output(const std::string& text, int line)
    {
        checkSize(m_out.size() + text.size(), line);
        m_out += text;
    }

    void execute(const Body& body)
    {
        for (const auto& node : body)
            execute(*node);
    }

    void execute(const Node& node)
    {
        step(node.line);
        switch (node.kind) {
        case Node::Kind::Text:
            output(node.text, node.line);
            return;
        case Node::Kind::Output:
            output(toText(evaluate(*node.expr), node.line), node.line);
            return;
        case Node::Kind::If:
            for (std::size_t i = 0; i < node.conditions.size(); ++i) {
                if (truthy(evaluate(*node.conditions[i]))) {
                    execute(node.branches[i]);
                    return;
                }
            }
            if (node.branches.size() > node.conditions.size())
                execute(node.branches.back());
            return;
        case Node::Kind::Set: {
            TemplateValue value = evaluate(*node.expr);
            if (node.targets.size() == 1) {
                assign(node.targets[0], std::move(value));
            } else {
                const TemplateValue target = lookup(node.targets[0]);
                if (target.kind() != Kind::Namespace)
                    fail(node.line,
                        "only a namespace() can have attributes set, and '" + node.targets[0] + "' is "
                            + kindName(target.kind()));
                // A namespace inside a namespace could make a cycle that printing never leaves.
                if (value.holdsNamespace())
                    fail(node.line, "a namespace cannot hold another namespace");
                target.setAttribute(node.targets[1], std::move(value));
            }
            return;
        }
        case Node::Kind::For:
            runLoop(node);
            return;
        }
    }

    void runLoop(const Node& node)
    {
        const TemplateValue iterable = evaluate(*node.expr);
        std::vector<std::string_view> characters;
        std::int64_t length = 0;
        switch (iterable.kind()) {
        case Kind::Undefined:
            return; // an undefined value iterates as nothing
        case Kind::List:
            length = std::int64_t(iterable.asList().size());
            break;
        case Kind::Object:
            length = std::int64_t(iterable.asObject().size());
            break;
        case Kind::String:
            characters = codePoints(iterable.asString());
            length = std::int64_t(characters.size());
            break;
        default:
            fail(node.line, std::string("cannot loop over ") + kindName(iterable.kind()));
        }
        // One scope for the whole loop: the loop names change each turn, and `loop` is read
        // from the loop's counters rather than built anew for every turn.
        m_scopes.emplace_back();
        m_loops.push_back({ 0, length });
        for (std::int64_t i = 0; i < length; ++i) {
            step(node.line);
            m_loops.back().index = i;
            TemplateValue item;
            if (iterable.kind() == Kind::List)
                item = iterable.asList()[std::size_t(i)];
            else if (iterable.kind() == Kind::Object)
                item = iterable.asObject()[std::size_t(i)].first;
            else
                item = characters[std::size_t(i)];
            if (node.targets.size() == 1) {
                assign(node.targets[0], std::move(item));
            } else {
                if (item.kind() != Kind::List || item.asList().size() != 2)
                    fail(node.line, "a loop over two names needs pairs");
                assign(node.targets[0], item.asList()[0]);
                assign(node.targets[1], item.asList()[1]);
            }
            execute(node.body);
        }
        m_loops.pop_back();
        m_scopes.pop_back();
    }

    struct LoopState
    {
        std::int64_t index;
        std::int64_t length;
    };

    // An attribute of the innermost loop, or nullopt for one it does not have.
    std::optional<TemplateValue> loopAttribute(const std::string& name) const
    {
        const LoopState& l = m_loops.back();
        if (name == "index")
            return TemplateValue(l.index + 1);
        if (name == "index0")
            return TemplateValue(l.index);
        if (name == "first")
            return TemplateValue(l.index == 0);
        if (name == "last")
            return TemplateValue(l.index == l.length - 1);
        if (name == "length")
            return TemplateValue(l.length);
        if (name == "revindex")
            return TemplateValue(l.length - l.index);
        if (name == "revindex0")
            return TemplateValue(l.length - l.index - 1);
        return std::nullopt;
    }

    // `loop` as a value of its own (printed, or passed on).
    TemplateValue loopObject() const
    {
        TemplateValue::Object object;
        for (const char* name : { "index", "index0", "first", "last", "length", "revindex", "revindex0" })
            object.emplace_back(name, *loopAttribute(name));
        return object;
    }

    // Whether `loop` refers to the loop counters here: inside a loop, and not a name the
    // template set itself.
    bool isLoopName(const Expr& e) const
    {
        if (e.kind != Expr::Kind::Name || e.name != "loop" || m_loops.empty())
            return false;
        for (auto scope = m_scopes.rbegin(); scope != m_scopes.rend(); ++scope) {
            for (const auto& [key, value] : *scope) {
                if (key == "loop")
                    return false;
            }
        }
        return true;
    }

    // Loop bodies have their own scope; a name set inside one ends with the turn.
    void assign(const std::string& name, TemplateValue value)
    {
        Scope& scope = m_scopes.back();
        for (auto& [key, existing] : scope) {
            if (key == name) {
                existing = std::move(value);
                return;
            }
        }
        scope.emplace_back(name, std::move(value));
    }

    TemplateValue lookup(const std::string& name) const
    {
        for (auto scope = m_scopes.rbegin(); scope != m_scopes.rend(); ++scope) {
            for (const auto& [key, value] : *scope) {
                if (key == name)
                    return value;
            }
        }
        return {};
    }

    // The text {{ value }} prints.
    std::string toText(const TemplateValue& v, int line)
    {
        if (v.kind() == Kind::String)
            return v.asString();
        std::string out;
        appendRepr(out, v, line);
        return out;
    }

    void appendRepr(std::string& out, const TemplateValue& v, int line, bool nested = false)
    {
        checkSize(out.size(), line);
        switch (v.kind()) {
        case Kind::Undefined:
            return;
        case Kind::None:
            out += "None";
            return;
        case Kind::Bool:
            out += v.asBool() ? "True" : "False";
            return;
        case Kind::Int:
            out += std::to_string(v.asInt());
            return;
        case Kind::Float:
            out += formatFloat(v.asFloat());
            return;
        case Kind::String:
            if (nested)
                appendStringRepr(out, v.asString());
            else
                out += v.asString();
            return;
        case Kind::List: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.asList()) {
                if (!first)
                    out += ", ";
                first = false;
                appendRepr(out, item, line, true);
            }
            out.push_back(']');
            return;
        }
        case Kind::Object:
        case Kind::Namespace: {
            out += v.kind() == Kind::Namespace ? "<Namespace {" : "{";
            bool first = true;
            for (const auto& [key, item] : v.asObject()) {
                if (!first)
                    out += ", ";
                first = false;
                appendStringRepr(out, key);
                out += ": ";
                appendRepr(out, item, line, true);
            }
            out += v.kind() == Kind::Namespace ? "}>" : "}";
            return;
        }
        }
    }

    void appendJson(std::string& out, const TemplateValue& v, int indent, int level, int line)
    {
        checkSize(out.size(), line);
        auto newline = [&](int depth) {
            if (indent < 0)
                return;
            out.push_back('\n');
            out.append(std::size_t(indent * depth), ' ');
        };
        const char* itemSeparator = indent < 0 ? ", " : ",";
        switch (v.kind()) {
        case Kind::Undefined:
            fail(line, "an undefined value cannot be written as JSON");
        case Kind::Namespace:
            fail(line, "a namespace cannot be written as JSON");
        case Kind::None:
            out += "null";
            return;
        case Kind::Bool:
            out += v.asBool() ? "true" : "false";
            return;
        case Kind::Int:
            out += std::to_string(v.asInt());
            return;
        case Kind::Float: {
            const double d = v.asFloat();
            out += std::isnan(d) ? "NaN"
                : std::isinf(d)  ? (d > 0 ? "Infinity" : "-Infinity")
                                 : formatFloat(d);
            return;
        }
        case Kind::String:
            appendJsonString(out, v.asString());
            return;
        case Kind::List: {
            const auto& list = v.asList();
            out.push_back('[');
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i)
                    out += itemSeparator;
                newline(level + 1);
                appendJson(out, list[i], indent, level + 1, line);
            }
            if (!list.empty())
                newline(level);
            out.push_back(']');
            return;
        }
        case Kind::Object: {
            const auto& object = v.asObject();
            out.push_back('{');
            for (std::size_t i = 0; i < object.size(); ++i) {
                if (i)
                    out += itemSeparator;
                newline(level + 1);
                appendJsonString(out, object[i].first);
                out += ": ";
                appendJson(out, object[i].second, indent, level + 1, line);
            }
            if (!object.empty())
                newline(level);
            out.push_back('}');
            return;
        }
        }
    }

    TemplateValue evaluate(const Expr& e)
    {
        switch (e.kind) {
        case Expr::Kind::Literal:
            return e.value;
        case Expr::Kind::Name:
            if (isLoopName(e))
                return loopObject();
            return lookup(e.name);
        case Expr::Kind::Attribute: {
            if (isLoopName(*e.operands[0])) {
                if (auto value = loopAttribute(e.name))
                    return *value;
                return {};
            }
            const TemplateValue target = evaluate(*e.operands[0]);
            if (target.kind() == Kind::Undefined)
                fail(e.line,
                    "'" + describe(*e.operands[0]) + "' is undefined, so it has no attribute '" + e.name
                        + "'");
            return target.member(e.name);
        }
        case Expr::Kind::Item:
            return item(evaluate(*e.operands[0]), evaluate(*e.operands[1]), e);
        case Expr::Kind::Slice:
            return slice(e);
        case Expr::Kind::Call:
            return call(e);
        case Expr::Kind::Filter:
            return filter(e);
        case Expr::Kind::Test: {
            const bool result = test(e);
            return e.negated ? !result : result;
        }
        case Expr::Kind::Negate: {
            const TemplateValue v = evaluate(*e.operands[0]);
            if (v.kind() == Kind::Int) {
                if (v.asInt() == INT64_MIN)
                    fail(e.line, "a number is out of range");
                return -v.asInt();
            }
            if (v.kind() == Kind::Float)
                return -v.asFloat();
            fail(e.line, std::string("cannot negate ") + kindName(v.kind()));
        }
        case Expr::Kind::Not:
            return !truthy(evaluate(*e.operands[0]));
        case Expr::Kind::And: {
            TemplateValue left = evaluate(*e.operands[0]);
            return truthy(left) ? evaluate(*e.operands[1]) : left;
        }
        case Expr::Kind::Or: {
            TemplateValue left = evaluate(*e.operands[0]);
            return truthy(left) ? left : evaluate(*e.operands[1]);
        }
        case Expr::Kind::Binary:
            return binary(e.name, evaluate(*e.operands[0]), evaluate(*e.operands[1]), e.line);
        case Expr::Kind::Compare: {
            TemplateValue left = evaluate(*e.operands[0]);
            for (std::size_t i = 0; i < e.ops.size(); ++i) {
                TemplateValue right = evaluate(*e.operands[i + 1]);
                if (!compare(e.ops[i], left, right, e.line))
                    return false;
                left = std::move(right);
            }
            return true;
        }
        case Expr::Kind::Conditional:
            if (truthy(evaluate(*e.operands[1])))
                return evaluate(*e.operands[0]);
            return e.operands[2] ? evaluate(*e.operands[2]) : TemplateValue();
        case Expr::Kind::ListLiteral: {
            TemplateValue::List list;
            for (const auto& operand : e.operands)
                list.push_back(evaluate(*operand));
            return checkedDepth(TemplateValue(std::move(list)), e.line);
        }
        case Expr::Kind::DictLiteral: {
            TemplateValue::Object object;
            for (std::size_t i = 0; i + 1 < e.operands.size(); i += 2) {
                const TemplateValue key = evaluate(*e.operands[i]);
                if (key.kind() != Kind::String)
                    fail(e.line, "mapping keys must be strings");
                object.emplace_back(key.asString(), evaluate(*e.operands[i + 1]));
            }
            return checkedDepth(TemplateValue(std::move(object)), e.line);
        }
        }
        fail(e.line, "an unknown expression");
    }

    // Values nest only so deep: printing, comparing and freeing them recurses.

    static TemplateValue checkedDepth(TemplateValue v, int line)

    {

        if (v.depth() > maxValueDepth)

            fail(line, "a value nests too deeply");

        return v;
    }

    static std::string describe(const Expr& e)
    {
        switch (e.kind) {
        case Expr::Kind::Name:
            return e.name;
        case Expr::Kind::Attribute:
            return describe(*e.operands[0]) + "." + e.name;
        default:
            return "value";
        }
    }

    // Python's index rules: negative counts from the end; nullopt when outside.
    static std::optional<std::size_t> resolveIndex(std::int64_t index, std::size_t size)
    {
        if (index < 0)
            index += std::int64_t(size);
        if (index < 0 || index >= std::int64_t(size))
            return std::nullopt;
        return std::size_t(index);
    }

    TemplateValue item(const TemplateValue& target, const TemplateValue& key, const Expr& e)
    {
        switch (target.kind()) {
        case Kind::Undefined:
            fail(e.line, "'" + describe(*e.operands[0]) + "' is undefined, so it cannot be indexed");
        case Kind::Object:
        case Kind::Namespace:
            if (key.kind() != Kind::String)
                return {};
            return target.member(key.asString());
        case Kind::List: {
            if (key.kind() != Kind::Int)
                fail(e.line, "list indices must be integers");
            const auto& list = target.asList();
            const auto index = resolveIndex(key.asInt(), list.size());
            return index ? list[*index] : TemplateValue();
        }
        case Kind::String: {
            if (key.kind() != Kind::Int)
                fail(e.line, "string indices must be integers");
            const auto cps = codePoints(target.asString());
            const auto index = resolveIndex(key.asInt(), cps.size());
            return index ? TemplateValue(cps[*index]) : TemplateValue();
        }
        default:
            fail(e.line, std::string("cannot index ") + kindName(target.kind()));
        }
    }

    TemplateValue slice(const Expr& e)
    {
        const TemplateValue target = evaluate(*e.operands[0]);
        std::optional<std::int64_t> parts[3];
        for (int i = 0; i < 3; ++i) {
            if (!e.operands[i + 1])
                continue;
            const TemplateValue v = evaluate(*e.operands[i + 1]);
            if (v.kind() == Kind::None)
                continue;
            if (v.kind() != Kind::Int)
                fail(e.line, "slice bounds must be integers");
            parts[i] = v.asInt();
        }
        const std::int64_t stepBy = parts[2].value_or(1);
        if (stepBy == 0)
            fail(e.line, "a slice step cannot be zero");
        std::vector<std::string_view> cps;
        std::int64_t size;
        if (target.kind() == Kind::List) {
            size = std::int64_t(target.asList().size());
        } else if (target.kind() == Kind::String) {
            cps = codePoints(target.asString());
            size = std::int64_t(cps.size());
        } else {
            fail(e.line, std::string("cannot slice ") + kindName(target.kind()));
        }
        // Python's slice.indices().
        auto clampBound = [&](std::optional<std::int64_t> bound, std::int64_t fallback) {
            if (!bound)
                return fallback;
            std::int64_t b = *bound;
            if (b < 0) {
                b += size;
                if (b < 0)
                    b = stepBy < 0 ? -1 : 0;
            } else if (b >= size) {
                b = stepBy < 0 ? size - 1 : size;
            }
            return b;
        };
        const std::int64_t start = clampBound(parts[0], stepBy < 0 ? size - 1 : 0);
        const std::int64_t stop = clampBound(parts[1], stepBy < 0 ? -1 : size);
        std::vector<std::size_t> picks;
        // Both bounds lie in [-1, size], so distances are small; the step may be huge.
        const std::uint64_t stride = stepBy > 0 ? std::uint64_t(stepBy) : 0 - std::uint64_t(stepBy);
        for (std::int64_t i = start; stepBy > 0 ? i < stop : i > stop;) {
            picks.push_back(std::size_t(i));
            const std::uint64_t left = stepBy > 0 ? std::uint64_t(stop - i) : std::uint64_t(i - stop);
            if (left <= stride)
                break;
            i += stepBy;
        }
        if (target.kind() == Kind::List) {
            TemplateValue::List out;
            for (const auto i : picks)
                out.push_back(target.asList()[i]);
            return out;
        }
        std::string out;
        for (const auto i : picks)
            out += cps[i];
        return out;
    }

    // Positional and keyword arguments of a call, filter or test (operands from `first` on).
    struct Arguments
    {
        std::vector<TemplateValue> positional;
        TemplateValue::Object keywords;
    };

    Arguments arguments(const Expr& e, std::size_t first)
    {
        Arguments args;
        const std::size_t keywordStart = e.operands.size() - e.keywordNames.size();
        for (std::size_t i = first; i < e.operands.size(); ++i) {
            TemplateValue v = evaluate(*e.operands[i]);
            if (i >= keywordStart)
                args.keywords.emplace_back(e.keywordNames[i - keywordStart], std::move(v));
            else
                args.positional.push_back(std::move(v));
        }
        return args;
    }

    static void expectArguments(
        const Arguments& args, std::size_t min, std::size_t max, const std::string& what, int line)
    {
        if (!args.keywords.empty())
            fail(line, what + " takes no keyword arguments");
        if (args.positional.size() < min || args.positional.size() > max)
            fail(line, what + " was given the wrong number of arguments");
    }

    static std::optional<std::string> optionalString(
        const Arguments& args, std::size_t index, const std::string& what, int line)
    {
        if (args.positional.size() <= index || args.positional[index].kind() == Kind::None)
            return std::nullopt;
        if (args.positional[index].kind() != Kind::String)
            fail(line, what + " needs a string argument");
        return args.positional[index].asString();
    }

    TemplateValue call(const Expr& e)
    {
        const Expr& callee = *e.operands[0];
        if (callee.kind == Expr::Kind::Name) {
            Arguments args = arguments(e, 1);
            if (callee.name == "raise_exception") {
                expectArguments(args, 1, 1, "raise_exception()", e.line);
                throw TemplateError(QStringLiteral("The chat template refused the conversation: %1")
                                        .arg(QString::fromStdString(toText(args.positional[0], e.line))));
            }
            if (callee.name == "namespace") {
                if (!args.positional.empty())
                    fail(e.line, "namespace() takes only keyword arguments");
                return TemplateValue::makeNamespace(std::move(args.keywords));
            }
            fail(e.line, "the function '" + callee.name + "' is not available");
        }
        if (callee.kind != Expr::Kind::Attribute)
            fail(e.line, "only functions and methods can be called");
        const TemplateValue self = evaluate(*callee.operands[0]);
        Arguments args = arguments(e, 1);
        const std::string& method = callee.name;
        const std::string what = method + "()";
        if (self.kind() == Kind::String) {
            const std::string& s = self.asString();
            if (method == "startswith" || method == "endswith") {
                expectArguments(args, 1, 1, what, e.line);
                std::vector<std::string> candidates;
                const TemplateValue& arg = args.positional[0];
                if (arg.kind() == Kind::String) {
                    candidates.push_back(arg.asString());
                } else if (arg.kind() == Kind::List) {
                    for (const auto& c : arg.asList()) {
                        if (c.kind() != Kind::String)
                            fail(e.line, what + " needs strings");
                        candidates.push_back(c.asString());
                    }
                } else {
                    fail(e.line, what + " needs a string");
                }
                for (const auto& c : candidates) {
                    if (method == "startswith" ? s.starts_with(c) : s.ends_with(c))
                        return true;
                }
                return false;
            }
            if (method == "strip" || method == "lstrip" || method == "rstrip") {
                expectArguments(args, 0, 1, what, e.line);
                return stripText(
                    s, optionalString(args, 0, what, e.line), method != "rstrip", method != "lstrip");
            }
            if (method == "split")
                return split(s, args, e.line);
        } else if (self.kind() == Kind::Object) {
            if (method == "items") {
                expectArguments(args, 0, 0, what, e.line);
                return items(self);
            }
            if (method == "get") {
                expectArguments(args, 1, 2, what, e.line);
                if (args.positional[0].kind() != Kind::String)
                    return args.positional.size() > 1 ? args.positional[1] : TemplateValue::none();
                TemplateValue found = self.member(args.positional[0].asString());
                if (found.isDefined())
                    return found;
                return args.positional.size() > 1 ? args.positional[1] : TemplateValue::none();
            }
        } else if (self.kind() == Kind::Undefined) {
            fail(e.line,
                "'" + describe(*callee.operands[0]) + "' is undefined, so it has no method '" + method + "'");
        }
        fail(e.line, std::string("the method '") + method + "' is not available on " + kindName(self.kind()));
    }

    TemplateValue split(const std::string& s, const Arguments& args, int line)
    {
        if (args.positional.size() > 2 || !args.keywords.empty())
            fail(line, "split() was given the wrong arguments");
        const auto separator = optionalString(args, 0, "split()", line);
        std::int64_t maxSplit = -1;
        if (args.positional.size() > 1) {
            if (args.positional[1].kind() != Kind::Int)
                fail(line, "split() needs an integer count");
            maxSplit = args.positional[1].asInt();
        }
        TemplateValue::List parts;
        if (separator) {
            if (separator->empty())
                fail(line, "split() cannot split on an empty separator");
            std::size_t pos = 0;
            while (maxSplit < 0 || std::int64_t(parts.size()) < maxSplit) {
                const std::size_t found = s.find(*separator, pos);
                if (found == std::string::npos)
                    break;
                parts.emplace_back(s.substr(pos, found - pos));
                pos = found + separator->size();
            }
            parts.emplace_back(s.substr(pos));
            return parts;
        }
        // No separator: runs of whitespace split, and empty parts are dropped.
        const auto cps = codePoints(s);
        auto isSpace = [](std::string_view cp) {
            std::size_t pos = 0;
            return isPythonSpace(utf8::decode(cp, pos));
        };
        std::size_t i = 0;
        while (i < cps.size()) {
            while (i < cps.size() && isSpace(cps[i]))
                ++i;
            if (i == cps.size())
                break;
            const std::size_t from = cps[i].data() - s.data();
            if (maxSplit >= 0 && std::int64_t(parts.size()) == maxSplit) {
                // The rest stays whole, without its trailing whitespace.
                std::size_t end = cps.size();
                while (end > i && isSpace(cps[end - 1]))
                    --end;
                const std::size_t to = cps[end - 1].data() + cps[end - 1].size() - s.data();
                parts.emplace_back(s.substr(from, to - from));
                break;
            }
            while (i < cps.size() && !isSpace(cps[i]))
                ++i;
            const std::size_t to = i < cps.size() ? std::size_t(cps[i].data() - s.data()) : s.size();
            parts.emplace_back(s.substr(from, to - from));
        }
        return parts;
    }

    static TemplateValue items(const TemplateValue& v)
    {
        TemplateValue::List out;
        for (const auto& [key, value] : v.asObject())
            out.emplace_back(TemplateValue::List { TemplateValue(key), value });
        return out;
    }

    TemplateValue filter(const Expr& e)
    {
        const TemplateValue v = evaluate(*e.operands[0]);
        Arguments args = arguments(e, 1);
        const std::string what = "the filter '" + e.name + "'";
        if (e.name == "length" || e.name == "count") {
            expectArguments(args, 0, 0, what, e.line);
            switch (v.kind()) {
            case Kind::Undefined:
                return 0;
            case Kind::String:
                return std::int64_t(utf8::codePointCount(v.asString()));
            case Kind::List:
                return std::int64_t(v.asList().size());
            case Kind::Object:
                return std::int64_t(v.asObject().size());
            default:
                fail(e.line, std::string(kindName(v.kind())) + " has no length");
            }
        }
        if (e.name == "trim") {
            expectArguments(args, 0, 1, what, e.line);
            if (v.kind() == Kind::Undefined)
                return std::string();
            return stripText(toText(v, e.line), optionalString(args, 0, what, e.line), true, true);
        }
        if (e.name == "items") {
            expectArguments(args, 0, 0, what, e.line);
            if (v.kind() == Kind::Undefined)
                return TemplateValue::List {};
            if (v.kind() != Kind::Object)
                fail(e.line, std::string("items needs a mapping, not ") + kindName(v.kind()));
            return items(v);
        }
        if (e.name == "tojson") {
            int indent = -1;
            for (const auto& [key, value] : args.keywords) {
                if (key != "indent")
                    fail(e.line, "tojson takes only an indent");
                if (value.kind() == Kind::Int)
                    indent = int(std::clamp<std::int64_t>(value.asInt(), 0, 16));
                else if (value.kind() != Kind::None)
                    fail(e.line, "tojson's indent must be an integer");
            }
            if (!args.positional.empty()) {
                if (args.positional.size() > 1 || args.positional[0].kind() != Kind::Int)
                    fail(e.line, "tojson's indent must be an integer");
                indent = int(std::clamp<std::int64_t>(args.positional[0].asInt(), 0, 16));
            }
            std::string out;
            appendJson(out, v, indent, 0, e.line);
            return out;
        }
        fail(e.line, "the filter '" + e.name + "' is not available");
    }

    bool test(const Expr& e)
    {
        const TemplateValue v = evaluate(*e.operands[0]);
        Arguments args = arguments(e, 1);
        expectArguments(args, 0, 0, "the test '" + e.name + "'", e.line);
        const Kind k = v.kind();
        const std::string& n = e.name;
        if (n == "defined")
            return k != Kind::Undefined;
        if (n == "undefined")
            return k == Kind::Undefined;
        if (n == "none")
            return k == Kind::None;
        if (n == "string")
            return k == Kind::String;
        if (n == "number")
            return k == Kind::Int || k == Kind::Float;
        if (n == "integer")
            return k == Kind::Int;
        if (n == "float")
            return k == Kind::Float;
        if (n == "boolean")
            return k == Kind::Bool;
        if (n == "true")
            return k == Kind::Bool && v.asBool();
        if (n == "false")
            return k == Kind::Bool && !v.asBool();
        if (n == "iterable")
            return k == Kind::String || k == Kind::List || k == Kind::Object || k == Kind::Undefined;
        if (n == "mapping")
            return k == Kind::Object;
        if (n == "sequence")
            return k == Kind::String || k == Kind::List || k == Kind::Object;
        fail(e.line, "the test '" + n + "' is not available");
    }

    bool equal(const TemplateValue& a, const TemplateValue& b) const
    {
        if (isNumber(a) && isNumber(b)) {
            if (a.kind() == Kind::Int && b.kind() == Kind::Int)
                return a.asInt() == b.asInt();
            return a.asFloat() == b.asFloat();
        }
        if (a.kind() != b.kind())
            return false;
        switch (a.kind()) {
        case Kind::Undefined:
        case Kind::None:
            return true;
        case Kind::Bool:
            return a.asBool() == b.asBool();
        case Kind::String:
            return a.asString() == b.asString();
        case Kind::List: {
            const auto &x = a.asList(), &y = b.asList();
            if (x.size() != y.size())
                return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equal(x[i], y[i]))
                    return false;
            }
            return true;
        }
        case Kind::Object: {
            const auto &x = a.asObject(), &y = b.asObject();
            if (x.size() != y.size())
                return false;
            for (const auto& [key, value] : x) {
                if (!equal(value, b.member(key)))
                    return false;
            }
            return true;
        }
        case Kind::Namespace:
            return &a.asObject() == &b.asObject();
        default:
            return false;
        }
    }

    bool compare(const std::string& op, const TemplateValue& a, const TemplateValue& b, int line)
    {
        if (op == "==")
            return equal(a, b);
        if (op == "!=")
            return !equal(a, b);
        if (op == "in" || op == "notin") {
            bool found = false;
            switch (b.kind()) {
            case Kind::String:
                if (a.kind() != Kind::String)
                    fail(line, "only a string can be looked for in a string");
                found = b.asString().find(a.asString()) != std::string::npos;
                break;
            case Kind::List:
                for (const auto& item : b.asList())
                    found = found || equal(a, item);
                break;
            case Kind::Object:
                found = a.kind() == Kind::String && b.member(a.asString()).isDefined();
                break;
            default:
                fail(line, std::string("cannot look for a value in ") + kindName(b.kind()));
            }
            return op == "in" ? found : !found;
        }
        int order;
        if (isNumber(a) && isNumber(b)) {
            if (a.kind() == Kind::Int && b.kind() == Kind::Int)
                order = a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt();
            else
                order = a.asFloat() < b.asFloat() ? -1 : a.asFloat() > b.asFloat();
        } else if (a.kind() == Kind::String && b.kind() == Kind::String) {
            order = a.asString().compare(b.asString());
        } else {
            fail(line, std::string("cannot order ") + kindName(a.kind()) + " and " + kindName(b.kind()));
        }
        if (op == "<")
            return order < 0;
        if (op == ">")
            return order > 0;
        if (op == "<=")
            return order <= 0;
        return order >= 0;
    }

    TemplateValue binary(const std::string& op, const TemplateValue& a, const TemplateValue& b, int line)
    {
        if (op == "~") {
            std::string out = toText(a, line);
            out += toText(b, line);
            checkSize(out.size(), line);
            return out;
        }
        if (a.kind() == Kind::Undefined || b.kind() == Kind::Undefined)
            fail(line, "an undefined value cannot be used with '" + op + "'");
        if (a.kind() == Kind::Int && b.kind() == Kind::Int) {
            const std::int64_t x = a.asInt(), y = b.asInt();
            std::int64_t r = 0;
            bool overflow = false;
            if (op == "+")
                overflow = __builtin_add_overflow(x, y, &r);
            else if (op == "-")
                overflow = __builtin_sub_overflow(x, y, &r);
            else if (op == "*")
                overflow = __builtin_mul_overflow(x, y, &r);
            else if (op == "/") {
                if (y == 0)
                    fail(line, "division by zero");
                return double(x) / double(y);
            } else if (op == "//" || op == "%") {
                if (y == 0)
                    fail(line, "division by zero");
                if (x == INT64_MIN && y == -1)
                    fail(line, "a number is out of range");
                std::int64_t q = x / y, m = x % y;
                if (m != 0 && ((m < 0) != (y < 0))) { // Python floors
                    --q;
                    m += y;
                }
                return op == "//" ? q : m;
            }
            if (overflow)
                fail(line, "a number is out of range");
            return r;
        }
        if (isNumber(a) && isNumber(b)) {
            const double x = a.asFloat(), y = b.asFloat();
            if (op == "+")
                return x + y;
            if (op == "-")
                return x - y;
            if (op == "*")
                return x * y;
            if (y == 0)
                fail(line, "division by zero");
            if (op == "/")
                return x / y;
            const double q = std::floor(x / y);
            return op == "//" ? q : x - q * y;
        }
        if (op == "+" && a.kind() == Kind::String && b.kind() == Kind::String) {
            checkSize(a.asString().size() + b.asString().size(), line);
            return a.asString() + b.asString();
        }
        if (op == "+" && a.kind() == Kind::List && b.kind() == Kind::List) {
            buildList(a.asList().size() + b.asList().size(), line);
            TemplateValue::List out = a.asList();
            out.insert(out.end(), b.asList().begin(), b.asList().end());
            return out;
        }
        if (op == "*" && (a.kind() == Kind::Int || b.kind() == Kind::Int)) {
            const TemplateValue& seq = a.kind() == Kind::Int ? b : a;
            const std::int64_t times = std::max<std::int64_t>(0, (a.kind() == Kind::Int ? a : b).asInt());
            if (seq.kind() == Kind::String) {
                const std::size_t size = seq.asString().size();
                if (size == 0)
                    return std::string();
                if (std::uint64_t(times) > m_limits.maxOutputBytes / size)
                    checkSize(m_limits.maxOutputBytes + 1, line);
                std::string out;
                for (std::int64_t i = 0; i < times; ++i)
                    out += seq.asString();
                return out;
            }
            if (seq.kind() == Kind::List) {
                const std::size_t size = seq.asList().size();
                if (size == 0)
                    return TemplateValue::List {};
                if (std::uint64_t(times) > m_limits.maxListItems / size)
                    buildList(m_limits.maxListItems + 1, line);
                buildList(size * std::size_t(times), line);
                TemplateValue::List out;
                for (std::int64_t i = 0; i < times; ++i)
                    out.insert(out.end(), seq.asList().begin(), seq.asList().end());
                return out;
            }
        }
        fail(line,
            std::string("cannot use '") + op + "' with " + kindName(a.kind()) + " and " + kindName(b.kind()));
    }

    const ChatTemplate::Limits& m_limits;
    std::vector<Scope> m_scopes;
    std::vector<LoopState> m_loops;
    std::string m_out;
    std::uint64_t m_steps = 0;
};

} // namespace

ChatTemplate::ChatTemplate(std::string_view source)
{
    if (!utf8::isValid(source))
        throw TemplateError(QStringLiteral("The chat template is not valid: it is not UTF-8 text."));
    m_program = std::make_unique<Program>(Program { templating::parseTemplate(source) });
}

ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;
ChatTemplate::~ChatTemplate() = default;

std::string ChatTemplate::render(const TemplateValue::Object& variables, const Limits& limits) const
{
    Renderer renderer(limits, variables);
    return renderer.run(m_program->body);
}

std::string ChatTemplate::renderChat(const std::vector<Message>& messages, bool addGenerationPrompt,
    const TemplateValue::Object& extraVariables, const Limits& limits) const
{
    TemplateValue::List list;
    list.reserve(messages.size());
    for (const auto& m : messages)
        list.emplace_back(TemplateValue::Object { { "role", m.role }, { "content", m.content } });
    TemplateValue::Object variables = extraVariables;
    variables.emplace_back("messages", std::move(list));
    variables.emplace_back("add_generation_prompt", addGenerationPrompt);
    return render(variables, limits);
}

} // namespace velquin
