#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velquin {

// A value inside a chat template: the JSON-like data a template reads (messages, flags, special
// tokens) and what it computes from them. Lists and mappings are shared and never change once made;
// only a namespace() object can be assigned to, which is what templates use it for.
class TemplateValue
{
public:
    using List = std::vector<TemplateValue>;
    // Insertion-ordered, as the mappings templates iterate over are.
    using Object = std::vector<std::pair<std::string, TemplateValue>>;

    enum class Kind { Undefined, None, Bool, Int, Float, String, List, Object, Namespace };

    TemplateValue() = default; // undefined
    static TemplateValue none();
    TemplateValue(bool value);
    TemplateValue(int value);
    TemplateValue(std::int64_t value);
    TemplateValue(double value);
    TemplateValue(std::string value);
    TemplateValue(std::string_view value);
    TemplateValue(const char* value);
    TemplateValue(List value);
    TemplateValue(Object value);
    static TemplateValue makeNamespace(Object attributes);

    Kind kind() const;
    bool isDefined() const { return kind() != Kind::Undefined; }

    bool asBool() const;
    std::int64_t asInt() const;
    double asFloat() const;
    const std::string& asString() const;
    const List& asList() const;
    const Object& asObject() const; // the attributes, for a namespace

    // A mapping's member (a namespace's attribute), or undefined.
    TemplateValue member(std::string_view key) const;
    // Assigns a namespace's attribute.
    void setAttribute(const std::string& key, TemplateValue value) const;

private:
    struct NamespaceBox
    {
        Object attributes;
    };
    using Storage = std::variant<std::monostate, std::nullptr_t, bool, std::int64_t, double,
        std::shared_ptr<const std::string>, std::shared_ptr<const List>, std::shared_ptr<const Object>,
        std::shared_ptr<NamespaceBox>>;
    Storage m_value;
};

} // namespace velquin
