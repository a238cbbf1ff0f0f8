#include "Transcription/TranscriptionEngines.h"

#include "Platform/Defaults.h"
#include "Platform/Paths.h"

namespace velquin {

bool diarizeSpeakersEnabled()
{
    const QJsonValue value = Defaults::standard().value(QString::fromLatin1(kDiarizeSpeakersKey));
    if (value.isBool())
        return value.toBool();
    // A number converts to a Boolean as well; anything else means the default.
    if (value.isDouble())
        return value.toDouble() != 0;
    return true;
}

QString TranscriptionEngines::modelsDirectory(const QString& name)
{
    return paths::applicationSupportDirectory() + QStringLiteral("/Velquin/Models/") + name;
}

} // namespace velquin
