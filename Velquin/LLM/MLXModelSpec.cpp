#include "LLM/MLXModelSpec.h"

namespace velquin {

const QList<MLXModelSpec>& MLXModelSpec::all()
{
    static const QList<MLXModelSpec> catalogue {
        { QStringLiteral("mlx-community/gemma-4-e2b-it-OptiQ-4bit"), QStringLiteral("Gemma 4 E2B (4-bit)"),
            5200, 8, QStringLiteral("Fast, ~5.2 GB to download. Runs with 8 GB of memory."), true },
        { QStringLiteral("lmstudio-community/Qwen3-8B-MLX-4bit"), QStringLiteral("Qwen3 8B (4-bit)"), 4500,
            24, QStringLiteral("Higher quality, ~4.5 GB. Needs 24 GB+ RAM; slower."), false },
    };
    return catalogue;
}

std::optional<MLXModelSpec> MLXModelSpec::spec(const QString& forID)
{
    for (const MLXModelSpec& entry : all()) {
        if (entry.id == forID)
            return entry;
    }
    return std::nullopt;
}

QString MLXModelSpec::resolveID(const QString& idOrName)
{
    for (const MLXModelSpec& entry : all()) {
        if (entry.id == idOrName)
            return entry.id;
    }
    for (const MLXModelSpec& entry : all()) {
        if (entry.displayName == idOrName)
            return entry.id;
    }
    return idOrName;
}

} // namespace velquin
