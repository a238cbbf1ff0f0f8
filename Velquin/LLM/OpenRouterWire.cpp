#include "LLM/OpenRouterWire.h"

#include "Platform/JsonDecoding.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace velquin {

using namespace json;

OpenRouterChatRequest OpenRouterChatRequest::from(
    const QString& model, const QList<LLMMessage>& messages, const LLMOptions& options)
{
    OpenRouterChatRequest request;
    request.model = model;
    request.messages.reserve(messages.size());
    for (const LLMMessage& message : messages)
        request.messages.append({ LLMMessage::rawValue(message.role), message.content });
    request.temperature = options.temperature;
    request.maxTokens = options.maxTokens;
    request.topP = options.topP;
    request.stop = options.stopSequences;
    return request;
}

QByteArray OpenRouterChatRequest::encode() const
{
    QJsonArray messageArray;
    for (const OpenRouterMessage& message : messages)
        messageArray.append(QJsonObject {
            { QStringLiteral("role"), message.role }, { QStringLiteral("content"), message.content } });
    QJsonObject body;
    body.insert(QStringLiteral("model"), model);
    body.insert(QStringLiteral("messages"), messageArray);
    if (temperature)
        body.insert(QStringLiteral("temperature"), *temperature);
    if (maxTokens)
        body.insert(QStringLiteral("max_tokens"), *maxTokens);
    if (topP)
        body.insert(QStringLiteral("top_p"), *topP);
    if (stop)
        body.insert(QStringLiteral("stop"), QJsonArray::fromStringList(*stop));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

namespace {

OpenRouterMessage decodeMessage(const QJsonObject& object, const QString& path)
{
    return { requiredString(object, QStringLiteral("role"), path),
        requiredString(object, QStringLiteral("content"), path) };
}

} // namespace

OpenRouterChatResponse OpenRouterChatResponse::decode(const QByteArray& body)
{
    const QJsonObject root = parseObject(body);
    OpenRouterChatResponse response;
    const QJsonArray choices = requiredArray(root, QStringLiteral("choices"), {});
    for (int i = 0; i < choices.size(); ++i) {
        const QString path = QStringLiteral("choices[%1]").arg(i);
        const QJsonObject choice = elementObject(choices.at(i), path);
        response.choices.append({ decodeMessage(
            requiredObject(choice, QStringLiteral("message"), path), path + QStringLiteral(".message")) });
    }
    return response;
}

OpenRouterModelsResponse OpenRouterModelsResponse::decode(const QByteArray& body)
{
    const QJsonObject root = parseObject(body);
    OpenRouterModelsResponse response;
    const QJsonArray data = requiredArray(root, QStringLiteral("data"), {});
    response.data.reserve(data.size());
    for (int i = 0; i < data.size(); ++i) {
        const QString path = QStringLiteral("data[%1]").arg(i);
        const QJsonObject entry = elementObject(data.at(i), path);
        OpenRouterAPIModel model;
        model.id = requiredString(entry, QStringLiteral("id"), path);
        model.name = requiredString(entry, QStringLiteral("name"), path);
        model.description = optionalString(entry, QStringLiteral("description"), path);
        if (auto pricing = optionalObject(entry, QStringLiteral("pricing"), path)) {
            const QString p = path + QStringLiteral(".pricing");
            model.pricing = OpenRouterPricing { optionalString(*pricing, QStringLiteral("prompt"), p),
                optionalString(*pricing, QStringLiteral("completion"), p) };
        }
        model.contextLength = optionalInteger(entry, QStringLiteral("context_length"), path);
        if (auto architecture = optionalObject(entry, QStringLiteral("architecture"), path)) {
            const QString p = path + QStringLiteral(".architecture");
            model.architecture
                = OpenRouterArchitecture { optionalString(*architecture, QStringLiteral("modality"), p),
                      optionalString(*architecture, QStringLiteral("tokenizer"), p),
                      optionalString(*architecture, QStringLiteral("instruct_type"), p) };
        }
        if (auto top = optionalObject(entry, QStringLiteral("top_provider"), path)) {
            const QString p = path + QStringLiteral(".top_provider");
            model.topProvider
                = OpenRouterTopProvider { optionalInteger(*top, QStringLiteral("max_completion_tokens"), p),
                      optionalBool(*top, QStringLiteral("is_moderated"), p) };
        }
        response.data.append(std::move(model));
    }
    return response;
}

OpenRouterErrorResponse OpenRouterErrorResponse::decode(const QByteArray& body)
{
    const QJsonObject root = parseObject(body);
    const QJsonObject error = requiredObject(root, QStringLiteral("error"), {});
    const QString path = QStringLiteral("error");
    // The service sends its code as a number (401, 429, 502); other services of this shape send
    // a string. Both are kept, as text.
    std::optional<QString> code;
    if (error.value(QStringLiteral("code")).isDouble()) {
        if (std::optional<qint64> number = optionalInteger(error, QStringLiteral("code"), path))
            code = QString::number(*number);
    } else {
        code = optionalString(error, QStringLiteral("code"), path);
    }
    return { OpenRouterError { requiredString(error, QStringLiteral("message"), path),
        optionalString(error, QStringLiteral("type"), path), code } };
}

} // namespace velquin
