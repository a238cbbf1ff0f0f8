#include "Platform/X11WindowList.h"

#include "X11TestWindows.h"

#include <QtTest>

#include <unistd.h>

using namespace velquin;
using velquin::test::X11TestWindows;

class TestX11WindowList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsTitlesAndOwners();
    void followsTitleChangesAndClosedWindows();
    void noDisplayIsAClearError();
    void compoundText_data();
    void compoundText();

private:
    // One connection for the whole run: a new connection may be handed the ids of windows that an
    // earlier, closed one made and that the window manager still lists for a moment.
    std::unique_ptr<X11TestWindows> m_windows;
};

namespace {

const X11Window* find(const std::vector<X11Window>& windows, xcb_window_t id)
{
    for (const X11Window& w : windows) {
        if (w.id == id)
            return &w;
    }
    return nullptr;
}

} // namespace

void TestX11WindowList::initTestCase()
{
    m_windows = std::make_unique<X11TestWindows>();
}

void TestX11WindowList::readsTitlesAndOwners()
{
    VELQUIN_REQUIRE_DISPLAY();
    X11TestWindows& x = *m_windows;
    QVERIFY(x.connected());
    const quint32 fakePid = 424242;
    const xcb_window_t zoom = x.create({ QByteArray("Zoom Meeting"), QByteArray("Zoom Meeting"), "STRING",
        fakePid, QByteArray("zoom\0zoom\0", 10) });
    const xcb_window_t japanese
        = x.create({ QStringLiteral("定例会議 — 東京").toUtf8(), std::nullopt, "STRING", getpid(), {} });
    // A legacy program: Latin-1 WM_NAME only, no _NET_WM_PID.
    const xcb_window_t legacy = x.create(
        { std::nullopt, QByteArray("R\xe9union"), "STRING", std::nullopt, QByteArray("zoom\0Zoom\0", 10) });
    // COMPOUND_TEXT with an embedded UTF-8 segment, no pid.
    const xcb_window_t compound = x.create(
        { std::nullopt, QByteArray("Call \x1b%G\xd0\x97\xd0\xb2\xd0\xbe\xd0\xbd\xd0\xbe\xd0\xba\x1b%@"),
            "COMPOUND_TEXT", std::nullopt, {} });
    const xcb_window_t untitled = x.create({ std::nullopt, std::nullopt, "STRING", std::nullopt, {} });
    // A program shown from another machine: its pid means nothing here.
    const xcb_window_t remote = x.create(
        { QByteArray("Daily"), std::nullopt, "STRING", 4242, {}, QByteArray("far-away-host.example") });
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    const xcb_window_t local
        = x.create({ QByteArray("Daily"), std::nullopt, "STRING", 4243, {}, QByteArray(host) });
    for (xcb_window_t w : { zoom, japanese, legacy, compound, untitled, remote, local })
        QVERIFY(x.waitListed(w, true));

    X11WindowList list;
    const std::vector<X11Window> windows = list.readWindows();
    const X11Window* z = find(windows, zoom);
    QVERIFY(z);
    QCOMPARE(z->title, std::optional<QString>("Zoom Meeting"));
    QCOMPARE(z->pid, std::optional<qint32>(fakePid));

    QCOMPARE(find(windows, japanese)->title, std::optional<QString>(QStringLiteral("定例会議 — 東京")));
    QCOMPARE(find(windows, legacy)->title, std::optional<QString>(QStringLiteral("Réunion")));
    QCOMPARE(find(windows, compound)->title, std::optional<QString>(QStringLiteral("Call Звонок")));
    QCOMPARE(find(windows, untitled)->title, std::nullopt);
    // Windows that do not say their process: the X server knows which local client made them.
    QCOMPARE(find(windows, legacy)->pid, std::optional<qint32>(getpid()));
    QCOMPARE(find(windows, legacy)->instanceName, QStringLiteral("zoom"));
    QCOMPARE(find(windows, legacy)->className, QStringLiteral("Zoom"));
    QCOMPARE(find(windows, untitled)->pid, std::optional<qint32>(getpid()));
    QCOMPARE(find(windows, local)->pid, std::optional<qint32>(4243));
    // The remote window's own pid is dropped; the X server knows only the local client that drew it.
    QCOMPARE(find(windows, remote)->pid, std::optional<qint32>(getpid()));

    // The window manager's order: oldest first.
    const auto indexOf = [&](xcb_window_t id) { return find(windows, id) - windows.data(); };
    QVERIFY(indexOf(zoom) < indexOf(japanese));
    QVERIFY(indexOf(japanese) < indexOf(untitled));
}

void TestX11WindowList::followsTitleChangesAndClosedWindows()
{
    VELQUIN_REQUIRE_DISPLAY();
    X11TestWindows& x = *m_windows;
    const xcb_window_t w = x.create({ QByteArray("Lobby"), std::nullopt, "STRING", getpid(), {} });
    QVERIFY(x.waitListed(w, true));
    X11WindowList list;
    QCOMPARE(find(list.readWindows(), w)->title, std::optional<QString>("Lobby"));
    x.setTitle(w, "Weekly sync | Microsoft Teams");
    QTRY_COMPARE_WITH_TIMEOUT(
        find(list.readWindows(), w)->title, std::optional<QString>("Weekly sync | Microsoft Teams"), 5000);
    x.destroy(w);
    QVERIFY(x.waitListed(w, false));
    QVERIFY(!find(list.readWindows(), w));
}

void TestX11WindowList::noDisplayIsAClearError()
{
    X11WindowList list(":9876");
    try {
        list.readWindows();
        QFAIL("reading without a display succeeded");
    } catch (const WindowListError& e) {
        QCOMPARE(e.errorCase(), WindowListError::Case::noDisplay);
        QVERIFY(e.errorDescription().contains(QStringLiteral("X11 or XWayland")));
    }
}

void TestX11WindowList::compoundText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QByteArray("Daily standup") << QStringLiteral("Daily standup");
    QTest::newRow("latin-1 right half") << QByteArray("Caf\xe9") << QStringLiteral("Café");
    QTest::newRow("utf-8 segment") << QByteArray("a\x1b%G\xe4\xbc\x9a\x1b%@b") << QStringLiteral("a会b");
    // One two-byte character of a set we do not decode.
    QTest::newRow("unknown set") << QByteArray("x\x1b$)B\xb2\xf1y") << QStringLiteral("x\ufffdy");
    QTest::newRow("cut escape") << QByteArray("abc\x1b%") << QStringLiteral("abc");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestX11WindowList::compoundText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(decodeCompoundText(bytes), text);
}

QTEST_GUILESS_MAIN(TestX11WindowList)
#include "TestX11WindowList.moc"
