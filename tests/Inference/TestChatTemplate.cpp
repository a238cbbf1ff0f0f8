#include "Inference/ChatTemplate.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <random>

using namespace velquin;
using Messages = std::vector<ChatTemplate::Message>;

Q_DECLARE_METATYPE(Messages)
Q_DECLARE_METATYPE(std::string)

namespace {

// The chat template a model repository ships in its tokenizer configuration.
std::string shippedTemplate(const QString& model)
{
    QFile file(QStringLiteral(VELQUIN_TOKENIZER_DATA "/%1/tokenizer_config.json").arg(model));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing tokenizer data for %s", qPrintable(model));
    return QJsonDocument::fromJson(file.readAll()).object().value("chat_template").toString().toStdString();
}

std::string render(
    const std::string& source, const TemplateValue::Object& variables = {}, ChatTemplate::Limits limits = {})
{
    return ChatTemplate(source).render(variables, limits);
}

} // namespace

class TestChatTemplate : public QObject
{
    Q_OBJECT

private slots:
    void shippedTemplates_data();
    void shippedTemplates();
    void shippedTemplateRefuses();
    void language_data();
    void language();
    void errors_data();
    void errors();
    void limits_data();
    void limits();
    void damagedTemplatesFailCleanly();
};

void TestChatTemplate::shippedTemplates_data()
{
    QTest::addColumn<QString>("model");
    QTest::addColumn<Messages>("messages");
    QTest::addColumn<bool>("thinking");
    QTest::addColumn<std::string>("expected");

    const Messages minutes { { "system", "You write meeting minutes." }, { "user", "Summarise this." } };
    QTest::newRow("qwen3 system and user")
        << "qwen3" << minutes << true
        << std::string("<|im_start|>system\nYou write meeting minutes.<|im_end|>\n"
                       "<|im_start|>user\nSummarise this.<|im_end|>\n"
                       "<|im_start|>assistant\n");
    QTest::newRow("qwen3 without thinking") << "qwen3" << Messages { { "user", "Hi" } } << false
                                            << std::string("<|im_start|>user\nHi<|im_end|>\n"
                                                           "<|im_start|>assistant\n<think>\n\n</think>\n\n");
    // Reasoning of earlier turns is dropped; only the answer stays in the history.
    QTest::newRow("qwen3 history")
        << "qwen3"
        << Messages { { "system", "S" }, { "user", "U1" },
               { "assistant", "<think>\nplan\n</think>\n\nFirst answer" }, { "user", "U2" } }
        << true
        << std::string("<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU1<|im_end|>\n"
                       "<|im_start|>assistant\nFirst answer<|im_end|>\n<|im_start|>user\nU2<|im_end|>\n"
                       "<|im_start|>assistant\n");
    QTest::newRow("gemma3 system folded into user")
        << "gemma3" << minutes << true
        << std::string(
               "<bos><start_of_turn>user\nYou write meeting minutes.\n\nSummarise this.<end_of_turn>\n"
               "<start_of_turn>model\n");
    QTest::newRow("gemma3 turns trimmed, assistant is model")
        << "gemma3" << Messages { { "user", "  Hi \n" }, { "assistant", "Hello." }, { "user", "Minutes?" } }
        << true
        << std::string(
               "<bos><start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\nHello.<end_of_turn>\n"
               "<start_of_turn>user\nMinutes?<end_of_turn>\n<start_of_turn>model\n");
}

void TestChatTemplate::shippedTemplates()
{
    QFETCH(QString, model);
    QFETCH(Messages, messages);
    QFETCH(bool, thinking);
    QFETCH(std::string, expected);
    const ChatTemplate chat(shippedTemplate(model));
    TemplateValue::Object variables { { "bos_token", "<bos>" } };
    if (!thinking)
        variables.emplace_back("enable_thinking", false);
    QCOMPARE(chat.renderChat(messages, true, variables), expected);
}

void TestChatTemplate::shippedTemplateRefuses()
{
    // Gemma's template insists on alternating roles and says so through raise_exception().
    const ChatTemplate chat(shippedTemplate("gemma3"));
    try {
        chat.renderChat({ { "user", "a" }, { "user", "b" } }, true);
        QFAIL("the template accepted two user turns in a row");
    } catch (const TemplateError& e) {
        QCOMPARE(e.errorDescription(),
            QStringLiteral("The chat template refused the conversation: Conversation roles "
                           "must alternate user/assistant/user/assistant/..."));
    }
}

void TestChatTemplate::language_data()
{
    QTest::addColumn<std::string>("source");
    QTest::addColumn<std::string>("expected");
    const auto row = [](const char* name, const char* source, const char* expected) {
        QTest::newRow(name) << std::string(source) << std::string(expected);
    };
    row("whitespace control", "a  {%- if true -%}  b  {%- endif -%}  c", "abc");
    row("blocks trim their line", "{% if true %}\n    x\n{% endif %}\ny\n", "    x\ny");
    row("indented blocks", "  {% if true %}\n  x\n  {% endif %}\n", "  x\n");
    row("plus keeps indentation", "  {%+ if true %}x{% endif %}", "  x");
    row("comments", "a{# note #}b {#- gone -#} c", "abc");
    row("loop variables",
        "{% for x in [1, 2, 3] %}{{ loop.index0 }}{{ x }}{% if loop.first %}F{% endif %}"
        "{% if loop.last %}L{% endif %}{{ loop.length }},{% endfor %}",
        "01F3,123,23L3,");
    row("loop over pairs", "{% for k, v in {'a': 1, 'b': 2}|items %}{{ k }}={{ v }};{% endfor %}",
        "a=1;b=2;");
    row("loop over a mapping", "{% for k in {'x': 1, 'y': 2} %}{{ k }}{% endfor %}", "xy");
    row("loop over nothing", "{% for x in missing %}x{% endfor %}done", "done");
    row("namespace",
        "{% set ns = namespace(n=0) %}{% for x in [1, 2, 3] %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n "
        "}}",
        "6");
    row("loops have their own scope",
        "{% set a = 1 %}{% for x in [1] %}{% set a = 2 %}{{ a }}{% endfor %}{{ a }}", "21");
    row("if elif else",
        "{% for x in [1, 2, 3] %}{% if x == 1 %}a{% elif x == 2 %}b{% else %}c{% endif %}{% endfor %}",
        "abc");
    row("slices and negative indices",
        "{{ [1, 2, 3, 4][::-1] }}|{{ 'hello'[1:3] }}|{{ [1, 2, 3][-1] }}|{{ 'h\u00e9llo'[-4:] }}|{{ [1, 2, "
        "3, 4, 5][1::2] }}|{{ [1][5] }}",
        "[4, 3, 2, 1]|el|3|\u00e9llo|[2, 4]|");
    row("huge steps and empty repeats",
        "{{ [1, 2, 3][::9223372036854775807] }}|{{ 'abc'[::-9223372036854775807] }}|[{{ '' * 1000000000000 "
        "}}]|"
        "{{ [] * 1000000000000 }}|{{ [1, 2, 3][1::9223372036854775807] }}|{{ 'abc'[2::9223372036854775806] "
        "}}",
        "[1]|c|[]|[]|[2]|c");
    row("string methods",
        "{{ ' a b '.strip() }}|{{ 'x</think>y'.split('</think>')[-1] }}|{{ 'abc'.startswith('ab') }}|"
        "{{ 'abc'.endswith(('x', 'c')) }}|{{ '\\n\\nz\\n'.lstrip('\\n') }}|{{ 'a  b\\tc'.split() }}|{{ "
        "'a,b,c'.split(',', 1) }}|"
        "{{ 'xxhixx'.rstrip('x') }}",
        "a b|y|True|True|z\n|['a', 'b', 'c']|['a', 'b,c']|xxhi");
    row("tests",
        "{{ x is defined }}{{ none is none }}{{ 'a' is string }}{{ false is false }}{{ 1 is string }}"
        "{{ [] is iterable }}{{ {} is mapping }}{{ x is not defined }}{{ true is true }}",
        "FalseTrueTrueTrueFalseTrueTrueTrueTrue");
    row("filters",
        "{{ [1, 2]|length }}|{{ 'h\u00e9'|length }}|{{ '  t \\n'|trim }}|{{ {'a': [1, 'x\"y', 2.5], 'b': "
        "none, 'c': true}|tojson }}|"
        "{{ '\u00e9\\n'|tojson }}|{{ missing|length }}",
        "2|2|t|{\"a\": [1, \"x\\\"y\", 2.5], \"b\": null, \"c\": true}|\"\u00e9\\n\"|0");
    row("tojson indent", "{{ {'a': [1]}|tojson(indent=2) }}", "{\n  \"a\": [\n    1\n  ]\n}");
    row("arithmetic",
        "{{ 1 + 2 * 3 }}|{{ 7 // 2 }}|{{ -7 % 3 }}|{{ 10 / 4 }}|{{ (1 + 2) * 3 }}|{{ 2 - 5 }}|{{ 1.5 + 1 }}",
        "7|3|2|2.5|9|-3|2.5");
    row("concatenation", "{{ 'a' ~ 1 ~ none ~ missing }}|{{ 'a' + 'b' }}|{{ [1] + [2] }}|{{ 'ab' * 2 }}",
        "a1None|ab|[1, 2]|abab");
    row("membership and logic",
        "{{ 'b' in 'abc' }}|{{ 2 not in [1] }}|{{ 'k' in {'k': 1} }}|{{ 1 < 2 < 3 }}|{{ not (1 and 0) }}|{{ "
        "0 or 'x' }}",
        "True|True|True|True|True|x");
    row("conditional expression", "{{ 'y' if false else 'n' }}|{{ 'y' if true }}|{{ 'y' if false }}|",
        "n|y||");
    row("mapping access",
        "{% set m = {'role': 'user', 'n': {'x': 1}} %}{{ m.role }}{{ m['role'] }}{{ m.n.x }}{{ m.missing }}"
        "{{ m.get('role') }}{{ m.get('nope', 'd') }}",
        "useruser1userd");
    row("values print as Python does", "{{ [1, 'a', none, true, 1.0] }}|{{ {'k': \"it's\"} }}",
        "[1, 'a', None, True, 1.0]|{'k': \"it's\"}");
    row("nothing outside the sandbox", "[{{ self }}{{ config }}{{ ''.__class__ }}{{ cycler }}{{ lipsum }}]",
        "[]");
}

void TestChatTemplate::language()
{
    QFETCH(std::string, source);
    QFETCH(std::string, expected);
    QCOMPARE(render(source), expected);
}

void TestChatTemplate::errors_data()
{
    QTest::addColumn<std::string>("source");
    QTest::addColumn<QString>("fragment");
    const auto row = [](const char* name, std::string source, const char* fragment) {
        QTest::newRow(name) << source << QString::fromUtf8(fragment);
    };
    // Constructs outside the dialect are refused, never guessed at.
    row("macro", "{% macro m() %}x{% endmacro %}", "the tag 'macro' is not supported (line 1)");
    row("include", "a\n{% include 'secrets.txt' %}", "the tag 'include' is not supported (line 2)");
    row("import", "{% import 'os' as os %}", "the tag 'import' is not supported");
    row("unknown filter", "{{ 'x'|upper }}", "the filter 'upper' is not available");
    row("unknown test", "{{ 1 is odd }}", "the test 'odd' is not available");
    row("unknown method", "{{ 'a'.format(1) }}", "the method 'format' is not available");
    row("unknown function", "{{ range(3) }}", "the function 'range' is not available");
    row("power", "{{ 2 ** 3 }}", "'**' is not supported");
    row("loop filter", "{% for x in [1] if x %}{% endfor %}", "loop filters");
    row("unclosed if", "{% if true %}x", "never closed with 'endif'");
    row("unclosed for", "{% for x in [1] %}x", "never closed with 'endfor'");
    row("stray endif", "x{% endif %}", "without a matching opening tag");
    row("unclosed tag", "{{ x ", "never closed");
    row("unclosed string", "{{ 'abc }}", "string is never closed");
    row("bad character", "{{ a ; b }}", "unexpected character ';'");
    row("attribute of undefined", "{{ message.content }}", "'message' is undefined");
    row("undefined arithmetic", "{{ x + 1 }}", "undefined value cannot be used with '+'");
    row("mixed types", "{{ 1 + 'a' }}", "cannot use '+' with an integer and a string");
    row("division by zero", "{{ 1 // 0 }}", "division by zero");
    row("overflow", "{{ 9223372036854775807 + 1 }}", "out of range");
    row("set attribute of a mapping", "{% set m = {} %}{% set m.x = 1 %}", "only a namespace()");
    row("deeply nested value",
        "{% set ns = namespace(v=[]) %}{% for i in 'x' * 500 %}{% set ns.v = [ns.v] %}{% endfor %}{{ ns.v }}",
        "a value nests too deeply");
    row("namespace in a namespace", "{% set ns = namespace(a=1) %}{% set ns.a = [ns] %}{{ ns }}",
        "a namespace cannot hold another namespace");
    row("raise", "{{ raise_exception('No system role here') }}",
        "refused the conversation: No system role here");
    row("not UTF-8", "{{ 'caf\xC3' }}", "not UTF-8");
    row("deep nesting", "{{ " + std::string(500, '(') + "1" + std::string(500, ')') + " }}",
        "nests too deeply");
}

void TestChatTemplate::errors()
{
    QFETCH(std::string, source);
    QFETCH(QString, fragment);
    try {
        render(source);
        QFAIL("the template was rendered");
    } catch (const TemplateError& e) {
        QVERIFY2(e.errorDescription().contains(fragment), qPrintable(e.errorDescription()));
    }
}

void TestChatTemplate::limits_data()
{
    QTest::addColumn<std::string>("source");
    QTest::addColumn<QString>("fragment");
    // Nine million loop turns: stopped at the step limit, in well under a second.
    QTest::newRow("endless loops") << std::string(
        "{% set xs = [0] * 3000 %}{% for a in xs %}{% for b in xs %}{% endfor %}{% endfor %}")
                                   << "ran longer than its limit of 2000000 steps";
    QTest::newRow("output") << std::string(
        "{% set y = 'y' * 1000 %}{% for a in 'x' * 40000 %}{{ y }}{% endfor %}")
                            << "grew past the limit";
    QTest::newRow("doubling value") << std::string(
        "{% set s = namespace(v='ab') %}{% for i in 'x' * 64 %}{% set s.v = s.v + s.v %}{% endfor %}")
                                    << "grew past the limit";
    QTest::newRow("huge repeat") << std::string("{{ 'ab' * 1000000000000 }}") << "grew past the limit";
    QTest::newRow("huge list") << std::string("{{ [1, 2] * 1000000000000 }}") << "grew past the limit";
    // Far below the text limit, yet tens of megabytes of values.
    QTest::newRow("long list") << std::string("{% set x = [1] * 2000000 %}")
                               << "a list grew past the limit of 1048576 items";
}

void TestChatTemplate::limits()
{
    errors(); // the same check over the same columns
    // Smaller limits of the caller's own hold too.
    QVERIFY_THROWS_EXCEPTION(TemplateError, render("{{ 'x' * 100 }}", {}, { .maxOutputBytes = 50 }));
    QVERIFY_THROWS_EXCEPTION(
        TemplateError, render("{% for x in 'abc' %}{% endfor %}", {}, { .maxSteps = 3 }));
    QVERIFY_THROWS_EXCEPTION(
        TemplateError, render("{% set x = [1] * 60 %}{{ x + x }}", {}, { .maxListItems = 100 }));
    // Building lists is work: four small loop turns copying a hundred items each run out of steps.
    QVERIFY_THROWS_EXCEPTION(TemplateError,
        render("{% for i in 'abcd' %}{% set y = [1] * 100 %}{% endfor %}", {}, { .maxSteps = 300 }));
}

void TestChatTemplate::damagedTemplatesFailCleanly()
{
    // A real template cut, doubled and sprinkled with syntax in many ways: each either renders or
    // is a TemplateError, never a crash or a read out of bounds.
    const std::string original = shippedTemplate("qwen3");
    const Messages messages { { "system", "S" }, { "user", "U" }, { "assistant", "<think>r</think>A" },
        { "user", "V" } };
    std::mt19937 random(17);
    static const char syntax[] = "{}%#-+()[]'\"|.,~:= abinotfrlsed\n";
    int rendered = 0;
    for (int round = 0; round < 400; ++round) {
        std::string source = original;
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % (source.size() + 1);
            const std::size_t length = std::min<std::size_t>(random() % 12, source.size() - at);
            switch (random() % 3) {
            case 0:
                source.erase(at, length);
                break;
            case 1:
                source.insert(at, source.substr(at, length));
                break;
            default:
                source.insert(at, 1, syntax[random() % (sizeof syntax - 1)]);
                break;
            }
        }
        try {
            ChatTemplate(source).renderChat(
                messages, true, {}, { .maxOutputBytes = 1 << 20, .maxSteps = 100000 });
            ++rendered;
        } catch (const TemplateError&) {
        }
    }
    QVERIFY(rendered > 0);

    // Messages are the caller's: broken UTF-8 in them passes through as it is, and nothing reads past
    // their end (the tokenizer then refuses the text).
    const ChatTemplate gemma(shippedTemplate("gemma3"));
    QCOMPARE(gemma.renderChat({ { "user", "ok \xF0\x9F" } }, false),
        std::string("<start_of_turn>user\nok \xF0\x9F<end_of_turn>\n"));
}

QTEST_GUILESS_MAIN(TestChatTemplate)
#include "TestChatTemplate.moc"
