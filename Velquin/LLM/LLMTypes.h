#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stop_token>

namespace velquin {

// Generation options. An absent optional field means the provider uses its own default; each
// provider reads only the fields it supports.
struct LLMOptions
{
    double temperature = 0.7;
    std::optional<int> maxTokens;
    std::optional<double> topP;
    std::optional<int> topK; // read by neither provider
    std::optional<double> repeatPenalty;
    std::optional<int> keepAliveMinutes; // read by neither provider
    std::optional<int> seed; // read by neither provider
    std::optional<QStringList> stopSequences;
    // The caller's cancellation: the on-device provider stops loading, counting or writing the reply
    // when a stop is requested, and fails with LLMError::taskCancelled.
    std::stop_token stop;

    friend bool operator==(const LLMOptions&, const LLMOptions&) = default;
};

struct LLMMessage
{
    enum class Role { system, user, assistant };

    Role role = Role::user;
    QString content;

    static QString rawValue(Role role);
    // The role of a raw value ("system", "user", "assistant"); any other text gives none.
    static std::optional<Role> roleFromRaw(const QString& raw);

    friend bool operator==(const LLMMessage&, const LLMMessage&) = default;
};

// A provider's model descriptor.
class LLMModelType
{
public:
    virtual ~LLMModelType() = default;

    virtual QString id() const = 0; // the identifier the provider uses for the model
    virtual QString name() const = 0; // shown to the user and passed back to generate()
    virtual QString provider() const = 0; // compared with provider names ignoring case
    virtual std::optional<qint32> contextLength() const = 0;
};

using LLMModelRef = std::shared_ptr<const LLMModelType>;

} // namespace velquin
