#pragma once

#include "Inference/TemplateValue.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The parsed form of a chat template: statements holding expressions. Only the chat template's
// parser and renderer use it.
namespace velquin::templating {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr
{
    enum class Kind {
        Literal, // value
        Name, // name
        Attribute, // operands[0] . name
        Item, // operands[0] [ operands[1] ]
        Slice, // operands[0] [ operands[1] : operands[2] : operands[3] ] (null operands are omitted parts)
        Call, // operands[0] ( operands[1..] ), the last keywordNames.size() of them by keyword
        Filter, // operands[0] | name ( operands[1..] )
        Test, // operands[0] is [not] name ( operands[1..] )
        Negate, // - operands[0]
        Not, // not operands[0]
        And,
        Or,
        Binary, // operands[0] op operands[1]: + - * / // % ~
        Compare, // operands[0] op operands[1] (op: == != < > <= >= in notin), chained through operands[2..]
        Conditional, // operands[0] if operands[1] else operands[2] (may be null)
        ListLiteral,
        DictLiteral, // key, value, key, value ...
    };
    Kind kind;
    int line = 0;
    TemplateValue value;
    std::string name;
    std::vector<std::string> ops; // Compare: one per link of the chain
    std::vector<ExprPtr> operands;
    std::vector<std::string> keywordNames;
    bool negated = false;
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct Node
{
    enum class Kind { Text, Output, If, For, Set };
    Kind kind;
    int line = 0;
    std::string text; // Text
    ExprPtr expr; // Output, For (iterable), Set (value)
    std::vector<ExprPtr> conditions; // If: one per branch
    std::vector<Body> branches; // If: one per condition, then the else branch
    std::vector<std::string> targets; // For: loop names; Set: name, or namespace and attribute
    Body body; // For
};

// Parses a template; throws TemplateError.
Body parseTemplate(std::string_view source);

} // namespace velquin::templating
