#include "Inference/TemplateSyntax.h"

#include "Inference/ChatTemplate.h"
#include "Inference/Utf8.h"

#include <charconv>
#include <cstring>

namespace velquin::templating {

namespace {

[[noreturn]] void fail(int line, const std::string& detail)
{
    throw TemplateError(QStringLiteral("The chat template is not valid: %1 (line %2).")
                            .arg(QString::fromStdString(detail))
                            .arg(line));
}

struct Token
{
    enum class Kind { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, End };
    Kind kind;
    std::string text;
    int line;
    std::int64_t intValue = 0;
    double floatValue = 0;
};

bool isSpaceOrTab(char c)
{
    return c == ' ' || c == '\t';
}
bool isWhitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

class Lexer
{
public:
    explicit Lexer(std::string_view source)
        : m_src(source)
    {
        // A single newline at the very end of a template is not part of its output.
        if (!m_src.empty() && m_src.back() == '\n')
            m_src.remove_suffix(1);
    }

    std::vector<Token> run()
    {
        bool stripNextText = false; // after "-%}", "-}}" or "-#}"
        bool trimNextNewline = false; // after a block or comment tag
        std::size_t pos = 0;
        while (pos <= m_src.size()) {
            std::size_t open = findOpener(pos);
            std::size_t textBegin = pos;
            std::size_t textEnd = open == std::string_view::npos ? m_src.size() : open;
            if (stripNextText) {
                while (textBegin < textEnd && isWhitespace(m_src[textBegin]))
                    ++textBegin;
            } else if (trimNextNewline) {
                if (textBegin < textEnd && m_src[textBegin] == '\n')
                    ++textBegin;
                else if (textEnd - textBegin >= 2 && m_src.substr(textBegin, 2) == "\r\n")
                    textBegin += 2;
            }
            if (open != std::string_view::npos) {
                const char kind = m_src[open + 1];
                const char modifier = open + 2 < m_src.size() ? m_src[open + 2] : '\0';
                if (modifier == '-') {
                    while (textEnd > textBegin && isWhitespace(m_src[textEnd - 1]))
                        --textEnd;
                } else if ((kind == '%' || kind == '#') && modifier != '+') {
                    // Indentation before a block tag on its own line is not output.
                    std::size_t lineStart = textEnd;
                    while (lineStart > textBegin && isSpaceOrTab(m_src[lineStart - 1]))
                        --lineStart;
                    if (lineStart == 0 || m_src[lineStart - 1] == '\n')
                        textEnd = lineStart;
                }
            }
            if (textEnd > textBegin)
                push(Token::Kind::Text, std::string(m_src.substr(textBegin, textEnd - textBegin)));
            countLines(pos, open == std::string_view::npos ? m_src.size() : open);
            if (open == std::string_view::npos)
                break;

            const char kind = m_src[open + 1];
            pos = open + 2;
            if (pos < m_src.size() && (m_src[pos] == '-' || m_src[pos] == '+'))
                ++pos;
            if (kind == '#') {
                const std::size_t close = m_src.find("#}", pos);
                if (close == std::string_view::npos)
                    fail(m_line, "a comment is never closed");
                stripNextText = close > pos && m_src[close - 1] == '-';
                trimNextNewline = !(close > pos && m_src[close - 1] == '+');
                countLines(pos, close + 2);
                pos = close + 2;
                continue;
            }
            const bool block = kind == '%';
            push(block ? Token::Kind::BlockBegin : Token::Kind::VarBegin, {});
            pos = lexInside(pos, block, stripNextText, trimNextNewline);
        }
        push(Token::Kind::End, {});
        return std::move(m_tokens);
    }

private:
    std::size_t findOpener(std::size_t from) const
    {
        std::size_t pos = from;
        while (true) {
            pos = m_src.find('{', pos);
            if (pos == std::string_view::npos || pos + 1 >= m_src.size())
                return std::string_view::npos;
            const char c = m_src[pos + 1];
            if (c == '{' || c == '%' || c == '#')
                return pos;
            ++pos;
        }
    }

    void countLines(std::size_t from, std::size_t to)
    {
        for (std::size_t i = from; i < to && i < m_src.size(); ++i)
            m_line += m_src[i] == '\n';
    }

    void push(Token::Kind kind, std::string text)
    {
        m_tokens.push_back(Token { kind, std::move(text), m_line });
    }

    // Lexes the inside of a tag from `pos`; returns the position after its closing marker.
    std::size_t lexInside(std::size_t pos, bool block, bool& stripNextText, bool& trimNextNewline)
    {
        const char closeChar = block ? '%' : '}';
        int depth = 0;
        while (true) {
            while (pos < m_src.size() && isWhitespace(m_src[pos])) {
                m_line += m_src[pos] == '\n';
                ++pos;
            }
            if (pos >= m_src.size())
                fail(m_line, block ? "a {% tag is never closed" : "a {{ tag is never closed");
            const std::string_view rest = m_src.substr(pos);
            if (depth == 0) {
                for (const char modifier : { '-', '+', '\0' }) {
                    std::string marker;
                    if (modifier)
                        marker.push_back(modifier);
                    marker.push_back(closeChar);
                    marker.push_back('}');
                    if (rest.starts_with(marker)) {
                        stripNextText = modifier == '-';
                        trimNextNewline = block && modifier != '+';
                        push(block ? Token::Kind::BlockEnd : Token::Kind::VarEnd, {});
                        return pos + marker.size();
                    }
                }
            }
            const char c = m_src[pos];
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                std::size_t end = pos;
                while (end < m_src.size()
                    && (std::isalnum(static_cast<unsigned char>(m_src[end])) || m_src[end] == '_'))
                    ++end;
                push(Token::Kind::Name, std::string(m_src.substr(pos, end - pos)));
                pos = end;
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                pos = lexNumber(pos);
            } else if (c == '\'' || c == '"') {
                pos = lexString(pos);
            } else {
                static constexpr const char* twoChar[] = { "//", "==", "!=", "<=", ">=", "**" };
                std::string op;
                for (const char* candidate : twoChar) {
                    if (rest.starts_with(candidate))
                        op = candidate;
                }
                if (op.empty()) {
                    if (!std::strchr("+-*/%~<>=()[]{},.:|", c))
                        fail(m_line, std::string("unexpected character '") + c + "'");
                    op = std::string(1, c);
                    if (c == '(' || c == '[' || c == '{')
                        ++depth;
                    else if ((c == ')' || c == ']' || c == '}') && depth > 0)
                        --depth;
                }
                push(Token::Kind::Op, op);
                pos += op.size();
            }
        }
    }

    std::size_t lexNumber(std::size_t pos)
    {
        std::size_t end = pos;
        while (end < m_src.size() && std::isdigit(static_cast<unsigned char>(m_src[end])))
            ++end;
        bool isFloat = false;
        if (end + 1 < m_src.size() && m_src[end] == '.'
            && std::isdigit(static_cast<unsigned char>(m_src[end + 1]))) {
            isFloat = true;
            ++end;
            while (end < m_src.size() && std::isdigit(static_cast<unsigned char>(m_src[end])))
                ++end;
        }
        const std::string_view digits = m_src.substr(pos, end - pos);
        Token token { isFloat ? Token::Kind::Float : Token::Kind::Int, std::string(digits), m_line };
        std::from_chars_result result;
        if (isFloat)
            result = std::from_chars(digits.data(), digits.data() + digits.size(), token.floatValue);
        else
            result = std::from_chars(digits.data(), digits.data() + digits.size(), token.intValue);
        if (result.ec != std::errc())
            fail(m_line, "the number " + std::string(digits) + " is out of range");
        m_tokens.push_back(std::move(token));
        return end;
    }

    std::size_t lexString(std::size_t pos)
    {
        const char quote = m_src[pos++];
        std::string value;
        while (true) {
            if (pos >= m_src.size())
                fail(m_line, "a string is never closed");
            const char c = m_src[pos];
            if (c == quote) {
                ++pos;
                break;
            }
            if (c == '\n')
                ++m_line;
            if (c != '\\') {
                value.push_back(c);
                ++pos;
                continue;
            }
            if (pos + 1 >= m_src.size())
                fail(m_line, "a string is never closed");
            const char e = m_src[pos + 1];
            pos += 2;
            switch (e) {
            case 'n':
                value.push_back('\n');
                break;
            case 't':
                value.push_back('\t');
                break;
            case 'r':
                value.push_back('\r');
                break;
            case '0':
                value.push_back('\0');
                break;
            case '\\':
                value.push_back('\\');
                break;
            case '\'':
                value.push_back('\'');
                break;
            case '"':
                value.push_back('"');
                break;
            case '\n':
                ++m_line;
                break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                if (pos + n > m_src.size()
                    || std::from_chars(m_src.data() + pos, m_src.data() + pos + n, cp, 16).ptr
                        != m_src.data() + pos + n
                    || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    fail(m_line, "a string holds an invalid \\" + std::string(1, e) + " escape");
                utf8::append(value, cp);
                pos += n;
                break;
            }
            default:
                // Unknown escapes stay as written, as in Python.
                value.push_back('\\');
                value.push_back(e);
            }
        }
        push(Token::Kind::String, std::move(value));
        return pos;
    }

    std::string_view m_src;
    std::vector<Token> m_tokens;
    int m_line = 1;
};

NodePtr makeNode(Node::Kind kind, int line)
{
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->line = line;
    return node;
}

class Parser
{
public:
    explicit Parser(std::vector<Token> tokens)
        : m_tokens(std::move(tokens))
    {
    }

    Body parseAll()
    {
        std::string endTag;
        Body body = parseBody({}, endTag);
        if (peek().kind != Token::Kind::End)
            fail(peek().line, "unexpected '" + endTag + "'");
        return body;
    }

private:
    static constexpr int maxDepth = 200;

    struct DepthGuard
    {
        int& depth;
        DepthGuard(int& d, int line)
            : depth(d)
        {
            if (++depth > maxDepth)
                fail(line, "it nests too deeply");
        }
        ~DepthGuard() { --depth; }
    };

    const Token& peek(std::size_t ahead = 0) const
    {
        const std::size_t i = std::min(m_pos + ahead, m_tokens.size() - 1);
        return m_tokens[i];
    }
    const Token& next()
    {
        const Token& t = m_tokens[m_pos];
        if (m_pos + 1 < m_tokens.size())
            ++m_pos;
        return t;
    }
    bool isOp(std::string_view op, std::size_t ahead = 0) const
    {
        return peek(ahead).kind == Token::Kind::Op && peek(ahead).text == op;
    }
    bool isName(std::string_view name, std::size_t ahead = 0) const
    {
        return peek(ahead).kind == Token::Kind::Name && peek(ahead).text == name;
    }
    void expectOp(std::string_view op)
    {
        if (!isOp(op))
            fail(peek().line, "expected '" + std::string(op) + "' but found " + describe(peek()));
        next();
    }
    void expectBlockEnd()
    {
        if (peek().kind != Token::Kind::BlockEnd)
            fail(peek().line, "expected the end of the tag but found " + describe(peek()));
        next();
    }
    std::string expectName()
    {
        if (peek().kind != Token::Kind::Name)
            fail(peek().line, "expected a name but found " + describe(peek()));
        return next().text;
    }
    static std::string describe(const Token& t)
    {
        switch (t.kind) {
        case Token::Kind::End:
            return "the end of the template";
        case Token::Kind::BlockEnd:
            return "the end of the tag";
        case Token::Kind::VarEnd:
            return "'}}'";
        case Token::Kind::String:
            return "a string";
        default:
            return "'" + t.text + "'";
        }
    }

    // Parses statements until a block tag whose name is in `endTags` (left unread, its name in
    // `endTag`) or the end of the template.
    Body parseBody(const std::vector<std::string_view>& endTags, std::string& endTag)
    {
        DepthGuard guard(m_depth, peek().line);
        Body body;
        while (true) {
            const Token& t = peek();
            switch (t.kind) {
            case Token::Kind::End:
                endTag.clear();
                return body;
            case Token::Kind::Text: {
                auto node = makeNode(Node::Kind::Text, t.line);
                node->text = next().text;
                body.push_back(std::move(node));
                break;
            }
            case Token::Kind::VarBegin: {
                const int line = next().line;
                auto node = makeNode(Node::Kind::Output, line);
                node->expr = parseExpression();
                if (peek().kind != Token::Kind::VarEnd)
                    fail(peek().line, "expected '}}' but found " + describe(peek()));
                next();
                body.push_back(std::move(node));
                break;
            }
            case Token::Kind::BlockBegin: {
                if (peek(1).kind != Token::Kind::Name)
                    fail(t.line, "a tag must start with its name");
                const std::string& name = peek(1).text;
                for (const auto end : endTags) {
                    if (name == end) {
                        endTag = name;
                        return body;
                    }
                }
                next();
                body.push_back(parseStatement());
                break;
            }
            default:
                fail(t.line, "unexpected " + describe(t));
            }
        }
    }

    // Reads "{% name" of a closing or continuing tag.
    void readTag(const std::string& name)
    {
        next(); // {%
        if (!isName(name))
            fail(peek().line, "expected '" + name + "'");
        next();
    }

    NodePtr parseStatement()
    {
        const Token& nameToken = next();
        const std::string name = nameToken.text;
        const int line = nameToken.line;
        if (name == "if")
            return parseIf(line);
        if (name == "for")
            return parseFor(line);
        if (name == "set")
            return parseSet(line);
        if (name == "endif" || name == "endfor" || name == "elif" || name == "else")
            fail(line, "'" + name + "' without a matching opening tag");
        fail(line, "the tag '" + name + "' is not supported");
    }

    NodePtr parseIf(int line)
    {
        auto node = makeNode(Node::Kind::If, line);
        node->conditions.push_back(parseExpression());
        expectBlockEnd();
        while (true) {
            std::string endTag;
            node->branches.push_back(parseBody({ "elif", "else", "endif" }, endTag));
            if (endTag.empty())
                fail(line, "this 'if' is never closed with 'endif'");
            readTag(endTag);
            if (endTag == "elif") {
                node->conditions.push_back(parseExpression());
                expectBlockEnd();
                continue;
            }
            if (endTag == "else") {
                expectBlockEnd();
                std::string last;
                node->branches.push_back(parseBody({ "endif", "elif", "else" }, last));
                if (last != "endif")
                    fail(line,
                        last.empty() ? "this 'if' is never closed with 'endif'"
                                     : "'" + last + "' after 'else'");
                readTag("endif");
            }
            expectBlockEnd();
            return node;
        }
    }

    NodePtr parseFor(int line)
    {
        auto node = makeNode(Node::Kind::For, line);
        node->targets.push_back(expectName());
        while (isOp(",")) {
            next();
            node->targets.push_back(expectName());
        }
        if (node->targets.size() > 2)
            fail(line, "a loop unpacks at most two names");
        if (!isName("in"))
            fail(peek().line, "expected 'in' in the loop");
        next();
        node->expr = parseOr();
        if (isName("if") || isName("recursive"))
            fail(peek().line, "loop filters and recursive loops are not supported");
        expectBlockEnd();
        std::string endTag;
        node->body = parseBody({ "endfor", "else" }, endTag);
        if (endTag != "endfor")
            fail(line,
                endTag.empty() ? "this 'for' is never closed with 'endfor'"
                               : "'else' in a loop is not supported");
        readTag("endfor");
        expectBlockEnd();
        return node;
    }

    NodePtr parseSet(int line)
    {
        auto node = makeNode(Node::Kind::Set, line);
        node->targets.push_back(expectName());
        if (isOp(".")) {
            next();
            node->targets.push_back(expectName());
        }
        if (!isOp("="))
            fail(peek().line, "only 'set name = value' is supported");
        next();
        node->expr = parseExpression();
        expectBlockEnd();
        return node;
    }

    ExprPtr make(Expr::Kind kind, int line)
    {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }

    ExprPtr parseExpression()
    {
        DepthGuard guard(m_depth, peek().line);
        ExprPtr value = parseOr();
        while (isName("if")) {
            const int line = next().line;
            auto e = make(Expr::Kind::Conditional, line);
            e->operands.push_back(std::move(value));
            e->operands.push_back(parseOr());
            if (isName("else")) {
                next();
                e->operands.push_back(parseExpression());
            } else {
                e->operands.push_back(nullptr);
            }
            value = std::move(e);
        }
        return value;
    }

    ExprPtr parseOr()
    {
        ExprPtr left = parseAnd();
        while (isName("or")) {
            auto e = make(Expr::Kind::Or, next().line);
            e->operands.push_back(std::move(left));
            e->operands.push_back(parseAnd());
            left = std::move(e);
        }
        return left;
    }

    ExprPtr parseAnd()
    {
        ExprPtr left = parseNot();
        while (isName("and")) {
            auto e = make(Expr::Kind::And, next().line);
            e->operands.push_back(std::move(left));
            e->operands.push_back(parseNot());
            left = std::move(e);
        }
        return left;
    }

    ExprPtr parseNot()
    {
        if (isName("not")) {
            DepthGuard guard(m_depth, peek().line);
            auto e = make(Expr::Kind::Not, next().line);
            e->operands.push_back(parseNot());
            return e;
        }
        return parseCompare();
    }

    ExprPtr parseCompare()
    {
        ExprPtr first = parseAdditive();
        ExprPtr chain;
        while (true) {
            std::string op;
            if (peek().kind == Token::Kind::Op
                && (peek().text == "==" || peek().text == "!=" || peek().text == "<" || peek().text == ">"
                    || peek().text == "<=" || peek().text == ">=")) {
                op = peek().text;
                next();
            } else if (isName("in")) {
                op = "in";
                next();
            } else if (isName("not") && isName("in", 1)) {
                op = "notin";
                next();
                next();
            } else {
                break;
            }
            if (!chain) {
                chain = make(Expr::Kind::Compare, peek().line);
                chain->operands.push_back(std::move(first));
            }
            chain->ops.push_back(op);
            chain->operands.push_back(parseAdditive());
        }
        return chain ? std::move(chain) : std::move(first);
    }

    ExprPtr binary(std::string op, ExprPtr left, ExprPtr right, int line)
    {
        auto e = make(Expr::Kind::Binary, line);
        e->name = std::move(op);
        e->operands.push_back(std::move(left));
        e->operands.push_back(std::move(right));
        return e;
    }

    ExprPtr parseAdditive()
    {
        ExprPtr left = parseConcat();
        while (isOp("+") || isOp("-")) {
            const Token& t = next();
            left = binary(t.text, std::move(left), parseConcat(), t.line);
        }
        return left;
    }

    ExprPtr parseConcat()
    {
        ExprPtr left = parseMultiplicative();
        while (isOp("~")) {
            const Token& t = next();
            left = binary("~", std::move(left), parseMultiplicative(), t.line);
        }
        return left;
    }

    ExprPtr parseMultiplicative()
    {
        ExprPtr left = parseUnary();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const Token& t = next();
            left = binary(t.text, std::move(left), parseUnary(), t.line);
        }
        if (isOp("**"))
            fail(peek().line, "the operator '**' is not supported");
        return left;
    }

    ExprPtr parseUnary()
    {
        DepthGuard guard(m_depth, peek().line);
        if (isOp("-") || isOp("+")) {
            const Token& t = next();
            ExprPtr operand = parseUnary();
            if (t.text == "+")
                return operand;
            auto e = make(Expr::Kind::Negate, t.line);
            e->operands.push_back(std::move(operand));
            return e;
        }
        ExprPtr e = parsePostfix(parsePrimary());
        // Filters and tests apply to the whole postfix expression.
        while (true) {
            if (isOp("|")) {
                const int line = next().line;
                auto f = make(Expr::Kind::Filter, line);
                f->name = expectName();
                f->operands.push_back(std::move(e));
                if (isOp("("))
                    parseArguments(*f);
                e = std::move(f);
            } else if (isName("is")) {
                const int line = next().line;
                auto t = make(Expr::Kind::Test, line);
                if (isName("not")) {
                    next();
                    t->negated = true;
                }
                t->name = expectName();
                t->operands.push_back(std::move(e));
                if (isOp("("))
                    parseArguments(*t);
                e = std::move(t);
            } else {
                return e;
            }
        }
    }

    // Reads "( args )" into e's operands after those it has.
    void parseArguments(Expr& e)
    {
        expectOp("(");
        bool keywords = false;
        while (!isOp(")")) {
            if (peek().kind == Token::Kind::Name && isOp("=", 1)) {
                e.keywordNames.push_back(next().text);
                next();
                keywords = true;
            } else if (keywords) {
                fail(peek().line, "a positional argument follows a keyword argument");
            }
            e.operands.push_back(parseExpression());
            if (!isOp(","))
                break;
            next();
        }
        expectOp(")");
    }

    ExprPtr parsePostfix(ExprPtr e)
    {
        while (true) {
            if (isOp(".")) {
                const int line = next().line;
                auto a = make(Expr::Kind::Attribute, line);
                if (peek().kind == Token::Kind::Int)
                    fail(line, "numeric attributes are not supported");
                a->name = expectName();
                a->operands.push_back(std::move(e));
                e = std::move(a);
            } else if (isOp("[")) {
                const int line = next().line;
                e = parseSubscript(std::move(e), line);
            } else if (isOp("(")) {
                auto c = make(Expr::Kind::Call, peek().line);
                c->operands.push_back(std::move(e));
                parseArguments(*c);
                e = std::move(c);
            } else {
                return e;
            }
        }
    }

    ExprPtr parseSubscript(ExprPtr target, int line)
    {
        ExprPtr parts[3];
        int colons = 0;
        if (!isOp(":"))
            parts[0] = parseExpression();
        while (isOp(":") && colons < 2) {
            next();
            ++colons;
            if (!isOp(":") && !isOp("]"))
                parts[colons] = parseExpression();
        }
        expectOp("]");
        if (colons == 0) {
            auto e = make(Expr::Kind::Item, line);
            e->operands.push_back(std::move(target));
            e->operands.push_back(std::move(parts[0]));
            return e;
        }
        auto e = make(Expr::Kind::Slice, line);
        e->operands.push_back(std::move(target));
        for (auto& p : parts)
            e->operands.push_back(std::move(p));
        return e;
    }

    ExprPtr literal(TemplateValue value, int line)
    {
        auto e = make(Expr::Kind::Literal, line);
        e->value = std::move(value);
        return e;
    }

    ExprPtr parsePrimary()
    {
        const Token& t = peek();
        switch (t.kind) {
        case Token::Kind::Name: {
            next();
            if (t.text == "true" || t.text == "True")
                return literal(true, t.line);
            if (t.text == "false" || t.text == "False")
                return literal(false, t.line);
            if (t.text == "none" || t.text == "None")
                return literal(TemplateValue::none(), t.line);
            auto e = make(Expr::Kind::Name, t.line);
            e->name = t.text;
            return e;
        }
        case Token::Kind::String: {
            std::string text = next().text;
            while (peek().kind == Token::Kind::String)
                text += next().text;
            return literal(std::move(text), t.line);
        }
        case Token::Kind::Int:
            next();
            return literal(t.intValue, t.line);
        case Token::Kind::Float:
            next();
            return literal(t.floatValue, t.line);
        case Token::Kind::Op:
            if (t.text == "(") {
                next();
                if (isOp(")")) {
                    next();
                    return make(Expr::Kind::ListLiteral, t.line);
                }
                ExprPtr first = parseExpression();
                if (isOp(")")) {
                    next();
                    return first;
                }
                auto tuple = make(Expr::Kind::ListLiteral, t.line);
                tuple->operands.push_back(std::move(first));
                while (isOp(",")) {
                    next();
                    if (isOp(")"))
                        break;
                    tuple->operands.push_back(parseExpression());
                }
                expectOp(")");
                return tuple;
            }
            if (t.text == "[") {
                next();
                auto list = make(Expr::Kind::ListLiteral, t.line);
                while (!isOp("]")) {
                    list->operands.push_back(parseExpression());
                    if (!isOp(","))
                        break;
                    next();
                }
                expectOp("]");
                return list;
            }
            if (t.text == "{") {
                next();
                auto dict = make(Expr::Kind::DictLiteral, t.line);
                while (!isOp("}")) {
                    dict->operands.push_back(parseExpression());
                    expectOp(":");
                    dict->operands.push_back(parseExpression());
                    if (!isOp(","))
                        break;
                    next();
                }
                expectOp("}");
                return dict;
            }
            break;
        default:
            break;
        }
        fail(t.line, "expected a value but found " + describe(t));
    }

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    int m_depth = 0;
};

} // namespace

Body parseTemplate(std::string_view source)
{
    Lexer lexer(source);
    Parser parser(lexer.run());
    return parser.parseAll();
}

} // namespace velquin::templating
