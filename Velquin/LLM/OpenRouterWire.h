#pragma once

#include "LLM/LLMTypes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace velquin {

// The JSON bodies exchanged with OpenRouter. Decoders throw JSONDecodingError.

struct OpenRouterMessage
{
    QString role;
    QString content;
};

struct OpenRouterChatRequest
{
    QString model;
    QList<OpenRouterMessage> messages;
    std::optional<double> temperature;
    std::optional<int> maxTokens;
    std::optional<double> topP;
    std::optional<QStringList> stop;

    static OpenRouterChatRequest from(
        const QString& model, const QList<LLMMessage>& messages, const LLMOptions& options);
    // Snake-case keys; absent fields are left out.
    QByteArray encode() const;
};

struct OpenRouterChoice
{
    OpenRouterMessage message;
};

struct OpenRouterChatResponse
{
    QList<OpenRouterChoice> choices;
    static OpenRouterChatResponse decode(const QByteArray& body);
};

struct OpenRouterPricing
{
    std::optional<QString> prompt;
    std::optional<QString> completion;
};

struct OpenRouterArchitecture
{
    std::optional<QString> modality;
    std::optional<QString> tokenizer;
    std::optional<QString> instructType;
};

struct OpenRouterTopProvider
{
    std::optional<qint64> maxCompletionTokens;
    std::optional<bool> isModerated;
};

struct OpenRouterAPIModel
{
    QString id;
    QString name;
    std::optional<QString> description;
    std::optional<OpenRouterPricing> pricing;
    std::optional<qint64> contextLength;
    std::optional<OpenRouterArchitecture> architecture;
    std::optional<OpenRouterTopProvider> topProvider;
};

struct OpenRouterModelsResponse
{
    QList<OpenRouterAPIModel> data;
    static OpenRouterModelsResponse decode(const QByteArray& body);
};

struct OpenRouterError
{
    QString message;
    std::optional<QString> type;
    std::optional<QString> code; // a number on the wire reads as its decimal text
};

struct OpenRouterErrorResponse
{
    OpenRouterError error;
    static OpenRouterErrorResponse decode(const QByteArray& body);
};

} // namespace velquin
