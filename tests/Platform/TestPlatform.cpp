#include "Platform/Async.h"
#include "Platform/Defaults.h"
#include "Platform/NotificationHub.h"
#include "Platform/Paths.h"

#include "LogCapture.h"
#include "TestEnvironment.h"

#include <QtTest>

using namespace velquin;

class TestPlatform : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() { QVERIFY(true); }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "TestPlatform.moc"
