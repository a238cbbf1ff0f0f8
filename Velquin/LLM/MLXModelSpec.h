#pragma once

#include "LLM/LLMTypes.h"

#include <QList>
#include <QString>

#include <optional>

namespace velquin {

// One entry of the on-device model catalogue.
struct MLXModelSpec
{
    QString id; // model-hub repository id; the model's identifier everywhere
    QString displayName; // shown to the user; also the descriptor's name
    int approxSizeMB = 0;
    int minRAMGB = 0;
    QString blurb;
    bool isRecommended = false;

    static const QList<MLXModelSpec>& all();
    // Exact, case-sensitive match on the id.
    static std::optional<MLXModelSpec> spec(const QString& forID);
    // A catalogue id stays as it is, a catalogue display name becomes its id, anything else is
    // returned unchanged.
    static QString resolveID(const QString& idOrName);

    friend bool operator==(const MLXModelSpec&, const MLXModelSpec&) = default;
};

// The on-device model descriptor handed to the language-model service.
struct MLXModel : LLMModelType
{
    QString modelId;
    QString modelName;
    QString modelProvider = QStringLiteral("MLX");
    std::optional<qint32> modelContextLength;

    QString id() const override { return modelId; }
    QString name() const override { return modelName; }
    QString provider() const override { return modelProvider; }
    std::optional<qint32> contextLength() const override { return modelContextLength; }

    friend bool operator==(const MLXModel& a, const MLXModel& b)
    {
        return a.modelId == b.modelId && a.modelName == b.modelName && a.modelProvider == b.modelProvider
            && a.modelContextLength == b.modelContextLength;
    }
};

} // namespace velquin
