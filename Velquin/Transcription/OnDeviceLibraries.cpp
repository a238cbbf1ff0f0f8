#include "Transcription/OnDeviceParakeet.h"
#include "Transcription/ParakeetLibrary.h"
#include "Transcription/OnDeviceSpeech.h"
#include "Transcription/SpeechLibrary.h"

#include "Platform/Error.h"

#ifndef VELQUIN_SPEECH_MODEL_ACCOUNT
#define VELQUIN_SPEECH_MODEL_ACCOUNT "aufklarer"
#endif

namespace velquin {

namespace {

ParakeetLibrary* g_parakeet = nullptr;
SpeechLibrary* g_speech = nullptr;

} // namespace

QList<ParakeetWordTiming> mergeParakeetTokens(const QList<ParakeetTokenTiming>& tokens)
{
    QList<ParakeetWordTiming> words;
    bool open = false;
    auto close = [&] {
        if (open && words.last().word.trimmed().isEmpty())
            words.removeLast();
        open = false;
    };
    for (const ParakeetTokenTiming& token : tokens) {
        if (token.token.isEmpty() || token.token == QLatin1String("<blank>")
            || token.token == QLatin1String("<pad>"))
            continue;
        const QChar first = token.token.front();
        if (first == QChar(0x2581) || first == QLatin1Char(' ')) {
            close();
            words.append({ token.token.mid(1), token.start, token.end });
            open = true;
        } else if (open) {
            words.last().word += token.token;
            words.last().end = token.end;
        } else {
            words.append({ token.token, token.start, token.end });
            open = true;
        }
    }
    close();
    return words;
}

ParakeetLibrary& ParakeetLibrary::shared()
{
    static OnDeviceParakeetLibrary onDevice;
    return g_parakeet ? *g_parakeet : onDevice;
}

void ParakeetLibrary::setShared(ParakeetLibrary* library)
{
    g_parakeet = library;
}

QString SpeechLibrary::modelAccount()
{
    return QStringLiteral(VELQUIN_SPEECH_MODEL_ACCOUNT);
}

SpeechLibrary& SpeechLibrary::shared()
{
    static OnDeviceSpeechLibrary onDevice;
    return g_speech ? *g_speech : onDevice;
}

void SpeechLibrary::setShared(SpeechLibrary* library)
{
    g_speech = library;
}

} // namespace velquin
