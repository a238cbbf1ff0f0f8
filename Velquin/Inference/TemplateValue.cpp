#include "Inference/TemplateValue.h"

namespace velquin {

TemplateValue TemplateValue::none()
{
    TemplateValue v;
    v.m_value = nullptr;
    return v;
}

TemplateValue::TemplateValue(bool value)
    : m_value(value)
{
}
TemplateValue::TemplateValue(int value)
    : m_value(std::int64_t(value))
{
}
TemplateValue::TemplateValue(std::int64_t value)
    : m_value(value)
{
}
TemplateValue::TemplateValue(double value)
    : m_value(value)
{
}
TemplateValue::TemplateValue(std::string value)
    : m_value(std::make_shared<const std::string>(std::move(value)))
{
}
TemplateValue::TemplateValue(std::string_view value)
    : TemplateValue(std::string(value))
{
}
TemplateValue::TemplateValue(const char* value)
    : TemplateValue(std::string(value))
{
}
TemplateValue::TemplateValue(List value)
    : m_value(std::make_shared<const List>(std::move(value)))
{
}
TemplateValue::TemplateValue(Object value)
    : m_value(std::make_shared<const Object>(std::move(value)))
{
}

TemplateValue TemplateValue::makeNamespace(Object attributes)
{
    TemplateValue v;
    v.m_value = std::make_shared<NamespaceBox>(NamespaceBox { std::move(attributes) });
    return v;
}

TemplateValue::Kind TemplateValue::kind() const
{
    return static_cast<Kind>(m_value.index());
}

bool TemplateValue::asBool() const
{
    return std::get<bool>(m_value);
}

std::int64_t TemplateValue::asInt() const
{
    return std::get<std::int64_t>(m_value);
}

double TemplateValue::asFloat() const
{
    if (kind() == Kind::Int)
        return double(asInt());
    return std::get<double>(m_value);
}

const std::string& TemplateValue::asString() const
{
    return *std::get<std::shared_ptr<const std::string>>(m_value);
}

const TemplateValue::List& TemplateValue::asList() const
{
    return *std::get<std::shared_ptr<const List>>(m_value);
}

const TemplateValue::Object& TemplateValue::asObject() const
{
    if (kind() == Kind::Namespace)
        return std::get<std::shared_ptr<NamespaceBox>>(m_value)->attributes;
    return *std::get<std::shared_ptr<const Object>>(m_value);
}

TemplateValue TemplateValue::member(std::string_view key) const
{
    if (kind() != Kind::Object && kind() != Kind::Namespace)
        return {};
    for (const auto& [name, value] : asObject()) {
        if (name == key)
            return value;
    }
    return {};
}

void TemplateValue::setAttribute(const std::string& key, TemplateValue value) const
{
    auto& attributes = std::get<std::shared_ptr<NamespaceBox>>(m_value)->attributes;
    for (auto& [name, existing] : attributes) {
        if (name == key) {
            existing = std::move(value);
            return;
        }
    }
    attributes.emplace_back(key, std::move(value));
}

} // namespace velquin
