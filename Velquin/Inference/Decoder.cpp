#include "Inference/Decoder.h"

#include "Inference/InferenceError.h"
#include "Inference/ModelConfig.h"
#include "Inference/Models/Gemma4.h"
#include "Inference/Models/Qwen3.h"

namespace velquin::inference {

std::unique_ptr<Decoder> loadDecoder(const QString& folder, const DecoderOptions& options)
{
    const ModelConfig config = ModelConfig::load(folder);
    const QString type = config.root().value(QLatin1String("model_type")).toString();
    if (type == QLatin1String("qwen3"))
        return loadQwen3(folder, config, options);
    if (type == QLatin1String("gemma4") || type == QLatin1String("gemma4_text"))
        return loadGemma4(folder, config, options);
    throw InferenceError(QStringLiteral("config.json: model type \"%1\" is not supported on this computer").arg(type));
}

} // namespace velquin::inference
