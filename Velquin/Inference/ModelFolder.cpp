#include "Inference/ModelFolder.h"

#include "Inference/InferenceError.h"
#include "Inference/Safetensors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <optional>
#include <sys/stat.h>

namespace velquin::inference {

namespace {

const QString kConfigFile = QStringLiteral("config.json");
const QString kIndexFile = QStringLiteral("model.safetensors.index.json");

bool isRegularFile(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The files the index's "weight_map" names; none when the index is one the runtime would refuse.
std::optional<QSet<QString>> indexedParts(const QString& indexPath)
{
    try {
        const QHash<QString, QString> shardOf = inference::readSafetensorsIndex(indexPath);
        return QSet<QString>(shardOf.cbegin(), shardOf.cend());
    } catch (const inference::InferenceError&) {
        return std::nullopt;
    }
}

} // namespace

bool isCompleteModelFolder(const QString& folder)
{
    if (folder.isEmpty() || !isRegularFile(folder + QLatin1Char('/') + kConfigFile))
        return false;
    // Files reach their final names only when complete, so a name that exists is a whole file.
    if (QFileInfo::exists(folder + QLatin1Char('/') + kIndexFile)) {
        const std::optional<QSet<QString>> parts = indexedParts(folder + QLatin1Char('/') + kIndexFile);
        if (!parts)
            return false;
        return std::all_of(parts->begin(), parts->end(),
            [&](const QString& part) { return isRegularFile(folder + QLatin1Char('/') + part); });
    }
    // No index (it may simply not have arrived yet): a sharded name says how many parts there are.
    static const QRegularExpression sharded(QStringLiteral("^(.+)-(\\d{5})-of-(\\d{5})\\.safetensors$"));
    const QStringList weights = QDir(folder).entryList({ QStringLiteral("*.safetensors") }, QDir::Files);
    if (weights.isEmpty())
        return false;
    for (const QString& name : weights) {
        const QRegularExpressionMatch match = sharded.match(name);
        if (!match.hasMatch())
            continue;
        const int count = match.captured(3).toInt();
        if (count < 1)
            return false;
        for (int part = 1; part <= count; ++part) {
            const QString sibling = QStringLiteral("%1-%2-of-%3.safetensors")
                                        .arg(match.captured(1))
                                        .arg(part, 5, 10, QLatin1Char('0'))
                                        .arg(match.captured(3));
            if (!weights.contains(sibling))
                return false;
        }
    }
    return true;
}

} // namespace velquin::inference
