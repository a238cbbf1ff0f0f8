#include "LLM/LLMRuntime.h"

#include "Store/LLMError.h"

namespace velquin {

QString UnavailableLLMRuntime::unavailableText()
{
    return QStringLiteral("On-device models are not available in this build.");
}

QCoro::Task<std::shared_ptr<LLMRuntime::Model>> UnavailableLLMRuntime::loadModel(
    ModelConfiguration, ModelSnapshotDownloader&)
{
    throw LLMError::configurationError(unavailableText());
    co_return std::shared_ptr<Model>();
}

} // namespace velquin
