#include "LLM/LLMTypes.h"

namespace velquin {

QString LLMMessage::rawValue(Role role)
{
    switch (role) {
    case Role::system:
        return QStringLiteral("system");
    case Role::user:
        return QStringLiteral("user");
    case Role::assistant:
        return QStringLiteral("assistant");
    }
    return {};
}

std::optional<LLMMessage::Role> LLMMessage::roleFromRaw(const QString& raw)
{
    for (Role role : { Role::system, Role::user, Role::assistant }) {
        if (raw == rawValue(role))
            return role;
    }
    return std::nullopt;
}

} // namespace velquin
