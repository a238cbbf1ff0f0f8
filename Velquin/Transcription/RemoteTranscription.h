#pragma once

#include "Platform/Error.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

namespace velquin {

class KeychainServiceType;

// A cloud transcription service the user brings an API key for.
struct RemoteTranscriptionProvider
{
    QString id; // part of the model key and of the keychain account
    QString displayName;
    QUrl baseURL; // ends in "/v1"
    QString keyPlaceholder;
    QUrl keyHelpURL;

    static const RemoteTranscriptionProvider& openAI();
    static const RemoteTranscriptionProvider& mistral();

    // "com.velquin.transcription.<id>_api_key"
    QString keychainAccount() const;
    // The stored key, trimmed; none when absent or blank. Throws KeychainError when the keychain
    // cannot be read. It may wait on the secret service: callers on the main thread run it in the
    // background.
    std::optional<QString> storedAPIKey() const;

    // The keychain that holds the provider keys (the application's one service).
    static KeychainServiceType& keychain();
    // Tests put an in-memory keychain in place; null restores the real one.
    static void setKeychain(KeychainServiceType* keychain);

    // Points a provider at a test peer. Only a loopback address is accepted: keys never go anywhere
    // but the real service or this computer. Returns false (and changes nothing) otherwise; an
    // empty URL restores the real address.
    static bool overrideBaseURLForTesting(const QString& providerId, const QUrl& url);

    friend bool operator==(const RemoteTranscriptionProvider& a, const RemoteTranscriptionProvider& b)
    {
        return a.id == b.id;
    }
};

struct RemoteTranscriptionModel
{
    enum class Output {
        speakerSegments,
        text,
    };

    const RemoteTranscriptionProvider* provider = nullptr;
    QString modelID;
    QString displayName;
    Output output = Output::text;
    double maxRequestSeconds = 600;
    int maxConcurrentRequests = 4;
    QList<QPair<QString, QString>> formFields; // sent after "model", in order
    QString summary;

    // "<provider id>:<model id>"
    QString key() const { return provider->id + QLatin1Char(':') + modelID; }

    static const RemoteTranscriptionModel& voxtralSmallTranscribe();
    static const RemoteTranscriptionModel& gpt4oTranscribeDiarize();
    static const RemoteTranscriptionModel& gptTranscribe();
};

class RemoteTranscriptionError : public Error
{
public:
    enum class Case {
        missingAPIKey,
        unauthorized,
        modelUnavailable,
        quotaExhausted,
        rejected,
        invalidResponse,
        uploadTooLarge,
    };

    static RemoteTranscriptionError missingAPIKey(const QString& provider);
    static RemoteTranscriptionError unauthorized(const QString& provider, const QString& message);
    static RemoteTranscriptionError modelUnavailable(const QString& provider, const QString& model);
    static RemoteTranscriptionError quotaExhausted(const QString& provider, const QString& message);
    static RemoteTranscriptionError rejected(const QString& provider, int status, const QString& message);
    static RemoteTranscriptionError invalidResponse(const QString& provider, const QString& detail);
    static RemoteTranscriptionError uploadTooLarge(qint64 bytes);

    Case errorCase() const { return m_case; }
    int status() const { return m_status; }

private:
    RemoteTranscriptionError(Case c, int status, QString text)
        : Error(std::move(text))
        , m_case(c)
        , m_status(status)
    {
    }
    Case m_case;
    int m_status;
};

} // namespace velquin
