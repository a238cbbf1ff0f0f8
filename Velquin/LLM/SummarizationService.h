#pragma once

#include "LLM/LLMServiceType.h"
#include "LLM/SummarizationTypes.h"

#include <QObject>

#include <QCoroTask>

#include <functional>

namespace velquin {

class SummarizationServiceType
{
public:
    virtual ~SummarizationServiceType() = default;
    virtual QCoro::Task<SummarizationResult> summarize(SummarizationRequest request) = 0;
    virtual std::optional<QString> modelDisplayLabel() const = 0;
    virtual std::optional<LLMModelInfo> currentModel() const = 0;
};

// Turns one transcript with its recording metadata into Markdown minutes through the
// language-model service. Main thread only.
class SummarizationService : public QObject, public SummarizationServiceType
{
    Q_OBJECT
public:
    explicit SummarizationService(LLMServiceType& llmService, QObject* parent = nullptr);

    QCoro::Task<SummarizationResult> summarize(SummarizationRequest request) override;
    // "<name> via OpenRouter" or "<name> on this computer"; none before a model was found.
    std::optional<QString> modelDisplayLabel() const override;
    std::optional<LLMModelInfo> currentModel() const override { return m_currentModel; }

    QCoro::Task<void> refreshCurrentModel();

    // "Context:" block (when there is metadata) and the transcript.
    static QString buildUserPrompt(const SummarizationRequest& request);
    // Hours, minutes and seconds, abbreviated, zero units left out ("1h 2m 5s").
    static QString formatDuration(double seconds);

private:
    LLMServiceType& m_llmService;
    std::optional<LLMModelInfo> m_currentModel;
};

} // namespace velquin
