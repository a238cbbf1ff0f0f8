#include "Detection/AppSelection.h"
#include "Detection/AudioProcessController.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace velquin;

namespace {

// A controller whose list arrives when it is activated, as the real one's does.
class FillingController : public AudioProcessControllerType
{
public:
    const QList<AudioProcess>& processes() const override { return list; }
    const QList<AudioProcessGroup>& processGroups() const override { return groups; }
    const QList<AudioProcess>& meetingApps() const override { return list; }
    void activate() override { list = pending; }
    QList<AudioProcess> pending;
    QList<AudioProcess> list;
    QList<AudioProcessGroup> groups;
};

AudioProcess process(std::int32_t pid, const char* name, const char* bundleID, bool active,
    AudioProcess::Kind kind = AudioProcess::Kind::app, std::optional<QUrl> bundleURL = std::nullopt)
{
    AudioProcess p;
    p.id = pid;
    p.kind = kind;
    p.name = QString::fromUtf8(name);
    p.audioActive = active;
    if (bundleID)
        p.bundleID = QString::fromLatin1(bundleID);
    p.bundleURL = bundleURL;
    return p;
}

QStringList names(const QList<SelectableApp>& rows)
{
    QStringList out;
    for (const SelectableApp& r : rows)
        out.append(r.name);
    return out;
}

class RecordingDelegate : public AppSelectionCoordinatorDelegate
{
public:
    void didSelectApp(const AudioProcess& p) override { selected = p; }
    void didClearSelection() override { selected.reset(); }
    std::optional<AudioProcess> selected;
};

} // namespace

class TestAppSelection : public QObject
{
    Q_OBJECT

private slots:
    void rowsAreSortedAndSplit();
    void iconsComeFromDesktopEntries();
    void coordinatorPassesSelectionsOn();
};

void TestAppSelection::rowsAreSortedAndSplit()
{
    FillingController controller;
    controller.pending = { process(1, "Safari", "com.apple.Safari", true),
        process(2, "iMovie", nullptr, true), process(3, "Audacity", "audacity", true),
        process(4, "Chrome", "com.google.Chrome", true), process(5, "Muted", nullptr, false) };
    AppSelectionViewModel model(&controller, nullptr);
    // The first refresh ran on the list as it was before activation.
    QVERIFY(model.availableApps().isEmpty());
    QVERIFY(model.meetingApps().isEmpty());
    QVERIFY(model.otherApps().isEmpty());
    QVERIFY(std::holds_alternative<AppSelectionState::NoSelection>(model.state().value));

    model.refreshApps();
    QCOMPARE(names(model.availableApps()), QStringList({ "Chrome", "Audacity", "iMovie", "Safari" }));
    QCOMPARE(names(model.meetingApps()), QStringList({ "Chrome" }));
    QCOMPARE(names(model.otherApps()), QStringList({ "Audacity", "iMovie", "Safari" }));
    QVERIFY(model.availableApps().first().isMeetingApp);

    model.setAudioFilterEnabled(false);
    model.refreshApps();
    QCOMPARE(names(model.otherApps()), QStringList({ "Audacity", "iMovie", "Muted", "Safari" }));
    QVERIFY(!model.otherApps().at(2).isAudioActive);
}

void TestAppSelection::iconsComeFromDesktopEntries()
{
    QTemporaryDir dir;
    QFile entry(dir.path() + "/org.audacityteam.Audacity.desktop");
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Audacity\nExec=audacity %F\nIcon=audacity\n");
    entry.close();
    auto index = std::make_shared<const DesktopEntryIndex>(DesktopEntryIndex::load({ dir.path() }));

    FillingController controller;
    AppSelectionViewModel model(&controller, index);
    QCOMPARE(model.iconNameFor(process(1, "Audacity", "org.audacityteam.Audacity", true,
                 AudioProcess::Kind::app, QUrl::fromLocalFile(entry.fileName()))),
        QStringLiteral("audacity"));
    QCOMPARE(model.iconNameFor(process(2, "sox", nullptr, true, AudioProcess::Kind::process)),
        QStringLiteral("application-x-executable"));
    QCOMPARE(model.iconNameFor(process(3, "Odd", nullptr, true, AudioProcess::Kind::app)),
        QStringLiteral("applications-other"));
}

void TestAppSelection::coordinatorPassesSelectionsOn()
{
    FillingController controller;
    controller.pending = { process(4, "Chrome", "com.google.Chrome", true) };
    AppSelectionViewModel model(&controller, nullptr);
    model.refreshApps();
    AppSelectionCoordinator coordinator(&model);
    model.delegate = &coordinator;
    RecordingDelegate main;
    coordinator.delegate = &main;
    model.delegate->didSelectApp(model.availableApps().first());
    QCOMPARE(main.selected->id, 4);
    model.delegate->didClearSelection();
    QVERIFY(!main.selected);
}

QTEST_GUILESS_MAIN(TestAppSelection)
#include "TestAppSelection.moc"
