#include "Transcription/RemoteTranscription.h"

#include "Platform/HttpTransfer.h"
#include "Platform/Log.h"
#include "Platform/SecretStore.h"
#include "Store/KeychainService.h"

#include <QMutex>

namespace velquin {

namespace {

KeychainServiceType* g_keychain = nullptr;

QMutex& overrideMutex()
{
    static QMutex mutex;
    return mutex;
}

RemoteTranscriptionProvider& openAIValue()
{
    static RemoteTranscriptionProvider provider { QStringLiteral("openai"), QStringLiteral("OpenAI"),
        QUrl(QStringLiteral("https://api.openai.com/v1")), QStringLiteral("sk-..."),
        QUrl(QStringLiteral("https://platform.openai.com/api-keys")) };
    return provider;
}

RemoteTranscriptionProvider& mistralValue()
{
    static RemoteTranscriptionProvider provider { QStringLiteral("mistral"), QStringLiteral("Mistral"),
        QUrl(QStringLiteral("https://api.mistral.ai/v1")), QStringLiteral("Key from the Mistral console"),
        QUrl(QStringLiteral("https://console.mistral.ai/api-keys")) };
    return provider;
}

} // namespace

const RemoteTranscriptionProvider& RemoteTranscriptionProvider::openAI()
{
    return openAIValue();
}

const RemoteTranscriptionProvider& RemoteTranscriptionProvider::mistral()
{
    return mistralValue();
}

QString RemoteTranscriptionProvider::keychainAccount() const
{
    return QStringLiteral("com.velquin.transcription.") + id + QStringLiteral("_api_key");
}

std::optional<QString> RemoteTranscriptionProvider::storedAPIKey() const
{
    // A locked or unreachable keychain is its own error, never "no key": the user would be asked
    // for a key they already stored.
    const std::optional<QString> stored = keychain().retrieve(keychainAccount());
    if (!stored)
        return std::nullopt;
    const QString trimmed = stored->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

KeychainServiceType& RemoteTranscriptionProvider::keychain()
{
    if (g_keychain)
        return *g_keychain;
    static std::unique_ptr<SecretStore> store = makeSystemSecretStore();
    static KeychainService service(kDefaultKeychainService, *store);
    return service;
}

void RemoteTranscriptionProvider::setKeychain(KeychainServiceType* keychain)
{
    g_keychain = keychain;
}

bool RemoteTranscriptionProvider::overrideBaseURLForTesting(const QString& providerId, const QUrl& url)
{
    RemoteTranscriptionProvider* provider = providerId == QLatin1String("openai") ? &openAIValue()
        : providerId == QLatin1String("mistral")                                  ? &mistralValue()
                                                                                  : nullptr;
    if (!provider)
        return false;
    QMutexLocker locker(&overrideMutex());
    if (url.isEmpty()) {
        provider->baseURL = providerId == QLatin1String("openai")
            ? QUrl(QStringLiteral("https://api.openai.com/v1"))
            : QUrl(QStringLiteral("https://api.mistral.ai/v1"));
        return true;
    }
    if (!url.isValid() || !http::isLoopbackUrl(url)) {
        qCWarning(logCategory("Cloud")) << "[Cloud] refused a provider address that is not on this computer";
        return false;
    }
    provider->baseURL = url;
    return true;
}

const RemoteTranscriptionModel& RemoteTranscriptionModel::voxtralSmallTranscribe()
{
    static const RemoteTranscriptionModel model { &RemoteTranscriptionProvider::mistral(),
        QStringLiteral("voxtral-small-transcribe-3"),
        QStringLiteral("Mistral Voxtral Transcribe 3 (speakers)"), Output::speakerSegments, 3600, 4,
        { { QStringLiteral("diarize"), QStringLiteral("true") },
            { QStringLiteral("timestamp_granularities"), QStringLiteral("segment") } },
        QStringLiteral(
            "Runs on Mistral's servers and labels speakers. The speaker labels are matched to "
            "on-device diarization, so names and voice recall work as with on-device models. Audio "
            "is uploaded for each recording and billed to your Mistral account.") };
    return model;
}

const RemoteTranscriptionModel& RemoteTranscriptionModel::gpt4oTranscribeDiarize()
{
    static const RemoteTranscriptionModel model { &RemoteTranscriptionProvider::openAI(),
        QStringLiteral("gpt-4o-transcribe-diarize"), QStringLiteral("OpenAI GPT-4o Transcribe (speakers)"),
        Output::speakerSegments, 600, 4,
        { { QStringLiteral("response_format"), QStringLiteral("diarized_json") },
            { QStringLiteral("chunking_strategy"), QStringLiteral("auto") } },
        QStringLiteral(
            "Runs on OpenAI's servers and labels speakers. The speaker labels are matched to "
            "on-device diarization, so names and voice recall work as with on-device models. Audio "
            "is uploaded for each recording and billed to your OpenAI account. OpenAI retires this "
            "model on February 26, 2027.") };
    return model;
}

const RemoteTranscriptionModel& RemoteTranscriptionModel::gptTranscribe()
{
    static const RemoteTranscriptionModel model { &RemoteTranscriptionProvider::openAI(),
        QStringLiteral("gpt-transcribe"), QStringLiteral("OpenAI GPT Transcribe (text only)"), Output::text,
        600, 4, { { QStringLiteral("response_format"), QStringLiteral("json") } },
        QStringLiteral("Runs on OpenAI's servers. Returns text without timestamps, so the transcript has no "
                       "speaker labels. Audio is uploaded for each recording and billed to your OpenAI "
                       "account.") };
    return model;
}

RemoteTranscriptionError RemoteTranscriptionError::missingAPIKey(const QString& p)
{
    return { Case::missingAPIKey, 0,
        QStringLiteral("No ") + p + QStringLiteral(" API key. Add one in Settings \u2192 Transcription.") };
}

RemoteTranscriptionError RemoteTranscriptionError::unauthorized(const QString& p, const QString& message)
{
    return { Case::unauthorized, 0, p + QStringLiteral(" rejected the API key: ") + message };
}

RemoteTranscriptionError RemoteTranscriptionError::modelUnavailable(const QString& p, const QString& model)
{
    return { Case::modelUnavailable, 0,
        p + QStringLiteral(" does not offer ") + model + QStringLiteral(" to this API key.") };
}

RemoteTranscriptionError RemoteTranscriptionError::quotaExhausted(const QString& p, const QString& message)
{
    return { Case::quotaExhausted, 0,
        p + QStringLiteral(" refused the request for lack of credit: ") + message };
}

RemoteTranscriptionError RemoteTranscriptionError::rejected(
    const QString& p, int status, const QString& message)
{
    return { Case::rejected, status,
        p + QStringLiteral(" returned HTTP ") + QString::number(status) + QStringLiteral(": ") + message };
}

RemoteTranscriptionError RemoteTranscriptionError::invalidResponse(const QString& p, const QString& detail)
{
    return { Case::invalidResponse, 0,
        QStringLiteral("Unexpected response from ") + p + QStringLiteral(": ") + detail };
}

RemoteTranscriptionError RemoteTranscriptionError::uploadTooLarge(qint64 bytes)
{
    return { Case::uploadTooLarge, 0,
        QStringLiteral("An audio block came to ") + QString::number(bytes / 1000000)
            + QStringLiteral(" MB, over the 25 MB upload limit.") };
}

} // namespace velquin
