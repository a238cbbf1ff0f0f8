#pragma once

#include "LLM/MLXLLMEngine.h"
#include "LLM/MonitoredLLMProvider.h"

namespace velquin {

// The provider of the models run on this machine. Available when the runtime is part of this build
// and at least one catalogue model is downloaded (checked every 5 seconds).
class MLXProvider : public MonitoredLLMProvider
{
    Q_OBJECT
public:
    explicit MLXProvider(MLXLLMEngine& engine, double checkIntervalSeconds = 5.0, QObject* parent = nullptr);

    QString name() const override { return QStringLiteral("MLX"); }
    QCoro::Task<QList<LLMModelRef>> availableModels() override;
    QCoro::Task<QString> generate(QString model, QList<LLMMessage> messages, LLMOptions options) override;

    QList<MLXModel> downloadedModels() const;
    MLXLLMEngine& engine() { return m_engine; }

private:
    bool availabilityAnswer() const;

    MLXLLMEngine& m_engine;
};

} // namespace velquin
