#pragma once

#include <QByteArray>
#include <QString>

#include <xcb/xcb.h>

#include <optional>

namespace velquin::test {

// Creates real top-level windows on the test display with chosen properties, the way other programs
// would: a UTF-8 _NET_WM_NAME, a legacy WM_NAME of any type, _NET_WM_PID or none.
class X11TestWindows
{
public:
    X11TestWindows();
    ~X11TestWindows();

    bool connected() const { return m_connection != nullptr; }

    struct Spec
    {
        std::optional<QByteArray> netWmName; // UTF-8
        std::optional<QByteArray> wmName;
        QByteArray wmNameType = "STRING"; // or "COMPOUND_TEXT", "UTF8_STRING"
        std::optional<quint32> pid;
        QByteArray wmClass; // "instance\0class\0"
        QByteArray clientMachine; // WM_CLIENT_MACHINE, when not empty
    };
    xcb_window_t create(const Spec& spec);
    void setTitle(xcb_window_t window, const QByteArray& utf8Title);
    void destroy(xcb_window_t window);
    // Waits until the window manager lists (or no longer lists) the window.
    bool waitListed(xcb_window_t window, bool listed, int timeoutMs = 5000);

private:
    xcb_atom_t atom(const char* name);
    xcb_connection_t* m_connection = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

// Fails the calling test with a clear message when the test display is missing.
#define VELQUIN_REQUIRE_DISPLAY()                                                                            \
    do {                                                                                                     \
        if (qEnvironmentVariableIsEmpty("DISPLAY"))                                                          \
            QFAIL("No X11 display: run this test through scripts/services.sh (start_test_services), which "  \
                  "starts Xvfb with openbox.");                                                              \
    } while (false)

} // namespace velquin::test
