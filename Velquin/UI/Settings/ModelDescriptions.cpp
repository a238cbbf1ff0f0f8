#include "UI/Settings/ModelDescriptions.h"

#include "ModelHub/ModelHubClient.h"
#include "Transcription/OnDeviceWhisper.h"
#include "Transcription/TranscriptionEngine.h"
#include "Transcription/TranscriptionEngines.h"

#include <QStringList>

namespace velquin {

QString modeldescriptions::helpText(const ModelInfo& info)
{
    if (info.note)
        return info.displayName + QLatin1Char('\n') + *info.note;
    return info.displayName + QStringLiteral("\nSize: ") + info.parameters
        + QStringLiteral(" parameters\nRequired VRAM: ") + info.vram + QStringLiteral("\nRelative Speed: ")
        + info.relativeSpeed;
}

const QHash<QString, ModelInfo>& modeldescriptions::whisperTable()
{
    static const QHash<QString, ModelInfo> table = [] {
        const ModelInfo turbo { QStringLiteral("Large v3 Turbo"), QStringLiteral("809M"),
            QStringLiteral("~6 GB"), QStringLiteral("~8x"), std::nullopt };
        QHash<QString, ModelInfo> t;
        t.insert(QStringLiteral("tiny"),
            { QStringLiteral("Tiny Model"), QStringLiteral("39M"), QStringLiteral("~1 GB"),
                QStringLiteral("~10x"), std::nullopt });
        t.insert(QStringLiteral("base"),
            { QStringLiteral("Base Model"), QStringLiteral("74M"), QStringLiteral("~1 GB"),
                QStringLiteral("~7x"), std::nullopt });
        t.insert(QStringLiteral("small"),
            { QStringLiteral("Small Model"), QStringLiteral("244M"), QStringLiteral("~2 GB"),
                QStringLiteral("~4x"), std::nullopt });
        t.insert(QStringLiteral("medium"),
            { QStringLiteral("Medium Model"), QStringLiteral("769M"), QStringLiteral("~5 GB"),
                QStringLiteral("~2x"), std::nullopt });
        t.insert(QStringLiteral("large"),
            { QStringLiteral("Large Model"), QStringLiteral("1550M"), QStringLiteral("~10 GB"),
                QStringLiteral("1x (baseline)"), std::nullopt });
        t.insert(QStringLiteral("large-v3-turbo"), turbo);
        t.insert(QStringLiteral("openai_whisper-large-v3_turbo"), turbo);
        t.insert(QStringLiteral("openai_whisper-large-v3-v20240930_turbo"), turbo);
        t.insert(QStringLiteral("distil-whisper_distil-large-v3_turbo"),
            { QStringLiteral("Distil Large v3 Turbo"), QStringLiteral("756M"), QStringLiteral("~6 GB"),
                QStringLiteral("~8x"), std::nullopt });
        return t;
    }();
    return table;
}

QString modeldescriptions::displayName(const QString& modelName)
{
    if (TranscriptionEngine* engine = TranscriptionEngines::engine(modelName))
        return engine->displayName();
    static const QHash<QString, QString> fixed {
        { QStringLiteral("large-v2"), QStringLiteral("Whisper Large v2") },
        { QStringLiteral("large-v3"), QStringLiteral("Whisper Large v3") },
        { QStringLiteral("distil-whisper_distil-large-v3_turbo"),
            QStringLiteral("Whisper Distil Large v3 Turbo") },
        { QStringLiteral("openai_whisper-large-v3-v20240930_turbo"),
            QStringLiteral("Whisper Large v3 Turbo") },
    };
    if (auto it = fixed.constFind(modelName); it != fixed.constEnd())
        return *it;
    // Each word's first letter upper case, the rest lower case; words end at anything not a letter
    // or digit, as "large-v2" gives "Large-V2".
    QString capitalised = modelName.toLower();
    bool wordStart = true;
    for (QChar& c : capitalised) {
        if (c.isLetterOrNumber()) {
            if (wordStart)
                c = c.toUpper();
            wordStart = false;
        } else {
            wordStart = true;
        }
    }
    return QStringLiteral("Whisper ") + capitalised;
}

const QHash<QString, double>& ModelSizeInfo::fallbackSizes()
{
    static const QHash<QString, double> sizes {
        { QStringLiteral("tiny"), 218 },
        { QStringLiteral("base"), 279 },
        { QStringLiteral("small"), 1342 },
        { QStringLiteral("medium"), 2917 },
        { QStringLiteral("large-v2"), 7812 },
        { QStringLiteral("large-v3"), 16793 },
        { QStringLiteral("distil-whisper_distil-large-v3_turbo"), 2035 },
        { QStringLiteral("openai_whisper-large-v3-v20240930_turbo"), 1600 },
    };
    return sizes;
}

ModelSizeInfo ModelSizeInfo::estimate(const QString& variant)
{
    return { variant, fallbackSizes().value(variant, 500.0), 6, true };
}

QCoro::Task<ModelSizeInfo> ModelSizeInfo::fetch(QString variant, QString endpoint)
{
    // Each Whisper model lives in a repository of its own, so its files are exactly the ones a
    // recogniser reads there: no pattern over several models' folders can take another's files.
    const QString repository = whisperModelRepository(variant);
    if (repository.isEmpty())
        co_return estimate(variant);
    // The client checks every listed name against the folder the model would download to: it
    // needs that folder, though the listing itself writes nothing there.
    auto hub = std::make_unique<ModelHubClient>(
        ModelHubClient::configurationFor(OnDeviceWhisperBackend::cacheDirectory(), endpoint));
    try {
        auto listing = hub->listFiles(repository, QStringLiteral("main"), whisperModelFiles());
        const QList<HubFile> files = co_await std::move(listing);
        qint64 bytes = 0;
        for (const HubFile& file : files)
            bytes += file.size.value_or(0);
        co_return ModelSizeInfo { variant, double(bytes) / 1048576.0, qint64(files.size()), false };
    } catch (const std::exception&) {
        co_return estimate(variant);
    }
}

} // namespace velquin
