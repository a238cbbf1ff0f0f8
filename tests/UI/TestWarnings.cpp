#include "FakeUserPreferencesRepository.h"
#include "LLM/LLMProviderType.h"
#include "LLM/LLMServiceType.h"
#include "Platform/Defaults.h"
#include "Processing/CloudProcessingService.h"
#include "TestEnvironment.h"
#include "UI/Common/ProviderWarningCoordinator.h"
#include "UI/Common/WarningManager.h"

#include <QtTest>

using namespace velquin;

namespace {

class FakeProvider : public LLMProviderType
{
    Q_OBJECT
public:
    FakeProvider(QString name, bool available)
        : m_name(std::move(name))
        , m_available(available)
    {
    }
    QString name() const override { return m_name; }
    bool isAvailable() const override { return m_available; }
    QMetaObject::Connection subscribeAvailability(
        QObject* context, std::function<void(bool)> handler) override
    {
        handler(m_available);
        return connect(this, &FakeProvider::published, context, [handler](bool value) { handler(value); });
    }
    QCoro::Task<bool> checkAvailability() override { co_return m_available; }
    QCoro::Task<QList<LLMModelRef>> availableModels() override { co_return {}; }
    QCoro::Task<QString> generate(QString, QList<LLMMessage>, LLMOptions) override { co_return {}; }

    void publish(bool available)
    {
        m_available = available;
        emit published(available);
    }

signals:
    void published(bool available);

private:
    QString m_name;
    bool m_available;
};

class FakeLLMService : public LLMServiceType
{
public:
    QList<LLMProviderType*> providers;
    bool isProviderAvailable() const override { return false; }
    QList<LLMProviderType*> availableProviders() const override { return providers; }
    LLMProviderType* currentProvider() const override { return nullptr; }
    void setCurrentProvider(LLMProviderType*) override { }
    LLMProviderType* provider(const QString&) const override { return nullptr; }
    QCoro::Task<void> refreshModels() override { co_return; }
    QCoro::Task<QList<LLMModelInfo>> availableModels() override { co_return {}; }
    QCoro::Task<std::optional<LLMModelInfo>> selectedModel() override { co_return std::nullopt; }
    QCoro::Task<void> selectModel(QString) override { co_return; }
    QCoro::Task<bool> isReadyToSummarize() override { co_return false; }
    QCoro::Task<void> setProvider(LLMProvider) override { co_return; }
    QCoro::Task<QString> generateSummary(QString, std::optional<QString>, std::optional<LLMOptions>) override
    {
        co_return {};
    }
};

WarningItem item(const QString& id, const QString& title)
{
    return { id, title, QStringLiteral("m"), QStringLiteral("i"), WarningSeverity::warning };
}

QStringList titles(const QList<WarningItem>& items)
{
    QStringList list;
    for (const WarningItem& w : items)
        list << w.id + QLatin1Char(':') + w.title;
    return list;
}

// Waits for the evaluations the coordinator started to land.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QTest::qWait(20);
}

// The settings name a relay: the cloud switch can be turned on.
Defaults& withRelay(Defaults& defaults)
{
    defaults.setString(
        CloudProcessingService::kRelayURLKey, QStringLiteral("https://relay.example.com/velquin"));
    return defaults;
}

struct Rig
{
    test::TestEnvironment env;
    Defaults defaults { env.configHome() + QStringLiteral("/d.json") };
    WarningManager warnings;
    FakeProvider mlx { QStringLiteral("MLX"), false };
    FakeProvider openRouter { QStringLiteral("OpenRouter"), true };
    FakeLLMService llm;
    test::FakeUserPreferencesRepository preferences;
    CloudPreferences cloud { withRelay(defaults) };
    ProviderWarningCoordinator coordinator { warnings, llm, preferences, cloud };
    Rig() { llm.providers = { &mlx, &openRouter }; }
};

} // namespace

class TestWarnings : public QObject
{
    Q_OBJECT

private slots:
    void listKeepsOneItemPerIdInOrder()
    {
        WarningManager manager;
        QList<QList<WarningItem>> published;
        QObject context;
        manager.subscribeWarnings(&context, [&](const QList<WarningItem>& list) { published << list; });
        QCOMPARE(published.size(), 1); // the current (empty) list at once

        manager.addWarning(item("a", "A"));
        manager.addWarning(item("b", "B"));
        manager.addWarning(item("a", "A2")); // kept: the existing item wins
        QCOMPARE(titles(manager.activeWarnings()), QStringList({ "a:A", "b:B" }));
        manager.updateWarning(item("a", "A3")); // replaced in place
        QCOMPARE(titles(manager.activeWarnings()), QStringList({ "a:A3", "b:B" }));
        manager.updateWarning(item("c", "C")); // appended
        manager.removeWarning("b");
        manager.removeWarning("missing");
        QCOMPARE(titles(manager.activeWarnings()), QStringList({ "a:A3", "c:C" }));
        QCOMPARE(titles(published.last()), QStringList({ "a:A3", "c:C" }));
        QCOMPARE(published.size(), 6); // the no-op add and remove published nothing
    }

    void providerWarningFollowsSelectionAvailabilityAndCloudSwitch()
    {
        Rig rig;
        // On-device selected, no model downloaded.
        rig.coordinator.start();
        settle();
        QCOMPARE(titles(rig.warnings.activeWarnings()),
            QStringList({ "llm_provider_unavailable:No Local Model" }));

        // A download: the next on-device value removes it.
        rig.mlx.publish(true);
        settle();
        QVERIFY(rig.warnings.activeWarnings().isEmpty());

        // The cloud provider selected and unreachable.
        rig.preferences.preferences.selectedProvider = LLMProvider::openRouter;
        rig.openRouter.publish(false);
        settle();
        QCOMPARE(titles(rig.warnings.activeWarnings()),
            QStringList({ "llm_provider_unavailable:OpenRouter Unavailable" }));

        // Cloud processing on: no warning whatever the providers say; off again evaluates at once.
        rig.cloud.setUseCloud(true);
        settle();
        QVERIFY(rig.warnings.activeWarnings().isEmpty());
        rig.mlx.publish(false);
        settle();
        QVERIFY(rig.warnings.activeWarnings().isEmpty());
        rig.cloud.setUseCloud(false);
        settle();
        QCOMPARE(rig.warnings.activeWarnings().size(), 1);
    }

    void unreadablePreferencesWithdrawTheWarning()
    {
        Rig rig;
        rig.coordinator.start();
        settle();
        QCOMPARE(rig.warnings.activeWarnings().size(), 1);
        rig.preferences.failReads = true;
        rig.mlx.publish(false);
        settle();
        QVERIFY(rig.warnings.activeWarnings().isEmpty());
    }

    void startWaitsForProviders()
    {
        Rig rig;
        rig.llm.providers.clear();
        rig.coordinator.retryDelay = std::chrono::milliseconds(10);
        rig.coordinator.start();
        settle();
        QVERIFY(rig.warnings.activeWarnings().isEmpty());
        rig.llm.providers = { &rig.mlx, &rig.openRouter };
        QTRY_COMPARE(rig.warnings.activeWarnings().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestWarnings)
#include "TestWarnings.moc"
