#pragma once

#include "Platform/Error.h"

#include <optional>

namespace velquin {

// The errors of the language-model layer, each with the text the user sees. It lives beside the
// store because the preferences and model-record repositories report their failures with it, and
// the store is built before the language-model layer.
class LLMError : public Error
{
public:
    enum class Case {
        modelNotFound,
        modelNotDownloaded,
        networkError,
        configurationError,
        unsupportedModel,
        dataAccessError,
        apiError,
        contextWindowExceeded,
        providerNotAvailable,
        invalidResponse,
        taskCancelled,
        invalidPrompt,
        tokenLimitExceeded,
        rateLimitExceeded,
        insufficientMemory,
    };

    static LLMError modelNotFound(const QString& modelId) { return { Case::modelNotFound, modelId }; }
    static LLMError modelNotDownloaded(const QString& displayName) { return { Case::modelNotDownloaded, displayName }; }
    // Carries the underlying error's own description.
    static LLMError networkError(const QString& underlyingDescription) { return { Case::networkError, underlyingDescription }; }
    static LLMError configurationError(const QString& message) { return { Case::configurationError, message }; }
    static LLMError unsupportedModel(const QString& model) { return { Case::unsupportedModel, model }; }
    static LLMError dataAccessError(const QString& message) { return { Case::dataAccessError, message }; }
    static LLMError apiError(const QString& message) { return { Case::apiError, message }; }
    static LLMError contextWindowExceeded(const QString& message) { return { Case::contextWindowExceeded, message }; }
    static LLMError providerNotAvailable() { return { Case::providerNotAvailable, {} }; }
    // A cloud provider that cannot be reached: the provider and the network are named, since there
    // is nothing to install or start.
    static LLMError cloudProviderUnreachable(const QString& provider)
    {
        return networkError(
            provider + QStringLiteral(" could not be reached. Check the internet connection and try again."));
    }
    static LLMError invalidResponse() { return { Case::invalidResponse, {} }; }
    static LLMError taskCancelled() { return { Case::taskCancelled, {} }; }
    static LLMError invalidPrompt() { return { Case::invalidPrompt, {} }; }
    static LLMError tokenLimitExceeded() { return { Case::tokenLimitExceeded, {} }; }
    static LLMError rateLimitExceeded() { return { Case::rateLimitExceeded, {} }; }
    // With the wait the service asked for; the payload is that wait in whole seconds.
    static LLMError rateLimitExceeded(std::optional<qint64> retryAfterSeconds)
    {
        return { Case::rateLimitExceeded, retryAfterSeconds ? QString::number(*retryAfterSeconds) : QString() };
    }
    static LLMError insufficientMemory() { return { Case::insufficientMemory, {} }; }

    Case errorCase() const { return m_case; }
    QString payload() const { return m_payload; }

    static QString describe(Case c, const QString& payload);

private:
    LLMError(Case c, QString payload)
        : Error(describe(c, payload))
        , m_case(c)
        , m_payload(std::move(payload))
    {
    }

    Case m_case;
    QString m_payload;
};

inline QString LLMError::describe(Case c, const QString& p)
{
    switch (c) {
    case Case::modelNotFound: return QStringLiteral("Model '") + p + QStringLiteral("' not found.");
    case Case::modelNotDownloaded:
        return QStringLiteral("Model '") + p
            + QStringLiteral("' is not downloaded locally. Download it in Settings \u2192 Summary Model, or choose another model.");
    case Case::networkError: return QStringLiteral("Network error: ") + p;
    case Case::configurationError: return QStringLiteral("Configuration error: ") + p;
    case Case::unsupportedModel: return QStringLiteral("Model '") + p + QStringLiteral("' is not supported by this provider.");
    case Case::dataAccessError: return QStringLiteral("Data access error: ") + p;
    case Case::apiError: return QStringLiteral("API error: ") + p;
    case Case::contextWindowExceeded: return p;
    case Case::providerNotAvailable:
        return QStringLiteral("LLM provider is not available. Please ensure it is installed and running.");
    case Case::invalidResponse: return QStringLiteral("Received invalid response from LLM provider.");
    case Case::taskCancelled: return QStringLiteral("Task was cancelled.");
    case Case::invalidPrompt: return QStringLiteral("Invalid prompt provided.");
    case Case::tokenLimitExceeded: return QStringLiteral("Token limit exceeded for this request.");
    case Case::rateLimitExceeded: {
        bool known = false;
        const qint64 seconds = p.toLongLong(&known);
        if (!known)
            return QStringLiteral("Rate limit exceeded. Please try again later.");
        if (seconds <= 1)
            return QStringLiteral("Rate limit exceeded. Please try again in a moment.");
        if (seconds < 120)
            return QStringLiteral("Rate limit exceeded. Please try again in %1 seconds.").arg(seconds);
        return QStringLiteral("Rate limit exceeded. Please try again in %1 minutes.").arg((seconds + 59) / 60);
    }
    case Case::insufficientMemory: return QStringLiteral("Insufficient memory to load model.");
    }
    return {};
}

} // namespace velquin
