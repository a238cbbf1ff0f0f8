#pragma once

#include "Platform/Error.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace velquin {

// Why the list of windows could not be read.
class WindowListError : public Error
{
public:
    enum class Case { noDisplay, noWindowList, connectionLost };
    explicit WindowListError(Case c);
    Case errorCase() const { return m_case; }

private:
    Case m_case;
};

// One top-level window as the window manager lists it.
struct X11Window
{
    quint32 id = 0;
    std::optional<QString> title; // _NET_WM_NAME, else WM_NAME; absent when the window has neither
    std::optional<qint32> pid; // _NET_WM_PID, else the X-Resource extension's answer
    // WM_CLASS, read only for windows without _NET_WM_PID: it may tell their program.
    QString instanceName;
    QString className;
};

// Reads the window manager's list of client windows (EWMH) with their titles and owning processes.
// Needs an X11 display (an X11 session, or XWayland in a Wayland session) and a window manager that
// publishes _NET_CLIENT_LIST. Not thread-safe: use one instance from one thread.
class X11WindowList
{
public:
    // `display` empty means $DISPLAY. Connecting happens on the first read and again after the
    // connection broke, so an instance can be built before the display exists.
    explicit X11WindowList(QByteArray display = {});
    ~X11WindowList();
    X11WindowList(const X11WindowList&) = delete;
    X11WindowList& operator=(const X11WindowList&) = delete;

    // The windows in the window manager's order (oldest first). Throws WindowListError.
    std::vector<X11Window> readWindows();

private:
    struct Connection;
    void connect();

    QByteArray m_display;
    std::unique_ptr<Connection> m_connection;
};

// Decodes an X11 COMPOUND_TEXT property value (ISO 2022): ASCII and Latin-1 sets and embedded UTF-8
// segments are decoded; characters of other sets come out as U+FFFD.
QString decodeCompoundText(const QByteArray& bytes);

} // namespace velquin
