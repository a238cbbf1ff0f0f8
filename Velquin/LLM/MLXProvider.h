#pragma once

#include "LLM/LLMProviderType.h"
#include "LLM/MLXLLMEngine.h"
#include "Platform/AvailabilityHelper.h"

namespace velquin {

// The provider of the models run on this machine. Available when the runtime is part of this build
// and at least one catalogue model is downloaded (checked every 5 seconds).
class MLXProvider : public LLMProviderType
{
    Q_OBJECT
public:
    explicit MLXProvider(MLXLLMEngine& engine, double checkIntervalSeconds = 5.0, QObject* parent = nullptr);
    ~MLXProvider() override;

    QString name() const override { return QStringLiteral("MLX"); }
    bool isAvailable() const override { return m_availabilityHelper->isAvailable(); }
    QMetaObject::Connection subscribeAvailability(
        QObject* context, std::function<void(bool)> handler) override;
    QCoro::Task<bool> checkAvailability() override;
    QCoro::Task<QList<LLMModelRef>> availableModels() override;
    QCoro::Task<QString> generate(QString model, QList<LLMMessage> messages, LLMOptions options) override;

    QList<MLXModel> downloadedModels() const;
    MLXLLMEngine& engine() { return m_engine; }
    AvailabilityHelper& availabilityHelper() { return *m_availabilityHelper; }

private:
    bool availabilityAnswer() const;

    MLXLLMEngine& m_engine;
    AvailabilityHelper* m_availabilityHelper;
};

} // namespace velquin
