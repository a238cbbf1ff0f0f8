#include "UI/Common/MenuBarRouter.h"
#include "UI/Common/PanelStyle.h"

#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QtTest>

using namespace velquin;

class TestPanelBasics : public QObject
{
    Q_OBJECT

private slots:
    void routerChangesOnlyOnANewRoute()
    {
        MenuBarRouter router;
        QSignalSpy changed(&router, &MenuBarRouter::routeChanged);
        QCOMPARE(router.route(), MenuBarRouter::Route::home());
        router.openRecording("R1");
        router.openRecording("R1");
        QCOMPARE(changed.size(), 1);
        QCOMPARE(router.screen(), MenuBarRouter::Screen::summary);
        QCOMPARE(router.recordingIDText(), QString("R1"));
        router.setRoute(MenuBarRouter::Route::summary(std::nullopt)); // absent id differs from "R1"
        QCOMPARE(changed.size(), 2);
        QVERIFY(!router.hasRecordingID());
        router.openSettings();
        router.goHome();
        QCOMPARE(changed.size(), 4);
        // Only the recording screen carries an id.
        router.setRoute({ MenuBarRouter::Screen::settings, QStringLiteral("X") });
        QVERIFY(!router.hasRecordingID());
    }

    void styleFollowsTheLightOrDarkPalette()
    {
        QCOMPARE(PanelStyle::clearGradient(), QList<QColor>({ QColor(Qt::transparent) }));
        QCOMPARE(PanelStyle::titleFont().pointSizeF(), 14.0);
        QCOMPARE(PanelStyle::titleFont().weight(), QFont::DemiBold);

        const QPalette saved = QGuiApplication::palette();
        QSignalSpy changed(&PanelStyle::instance(), &PanelStyle::paletteChanged);
        for (const bool dark : { false, true }) {
            QPalette palette;
            palette.setColor(QPalette::WindowText, dark ? QColor("#f0f0f0") : QColor("#101010"));
            palette.setColor(QPalette::Mid, dark ? QColor("#505050") : QColor("#b0b0b0"));
            palette.setColor(QPalette::PlaceholderText, dark ? QColor("#a0a0a0") : QColor("#606060"));
            QGuiApplication::setPalette(palette);
            QCOMPARE(PanelStyle::primaryText(), palette.color(QPalette::WindowText));
            QCOMPARE(PanelStyle::secondaryText(), palette.color(QPalette::PlaceholderText));
            const QList<QColor> separator = PanelStyle::separatorGradient();
            QCOMPARE(separator.size(), 2);
            QCOMPARE(separator[0].rgb(), palette.color(QPalette::Mid).rgb());
            QVERIFY(qAbs(separator[0].alphaF() - 0.4) < 0.01);
            QVERIFY(qAbs(separator[1].alphaF() - 0.2) < 0.01);
            QCOMPARE(PanelStyle::instance().separatorGradientStops().size(), 2);
        }
        QVERIFY(changed.size() >= 2); // the screens hear of each switch
        QGuiApplication::setPalette(saved);
    }
};

QTEST_MAIN(TestPanelBasics)
#include "TestPanelBasics.moc"
