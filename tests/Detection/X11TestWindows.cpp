#include "X11TestWindows.h"

#include <QDeadlineTimer>
#include <QThread>

#include <cstdlib>
#include <cstring>

namespace velquin::test {

X11TestWindows::X11TestWindows()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    m_connection = c;
    m_screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

X11TestWindows::~X11TestWindows()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

xcb_atom_t X11TestWindows::atom(const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
}

xcb_window_t X11TestWindows::create(const Spec& spec)
{
    const xcb_window_t w = xcb_generate_id(m_connection);
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, w, m_screen->root, 10, 10, 200, 100, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual, 0, nullptr);
    if (spec.netWmName) {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"),
            8, spec.netWmName->size(), spec.netWmName->constData());
    }
    if (spec.wmName) {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME,
            atom(spec.wmNameType.constData()), 8, spec.wmName->size(), spec.wmName->constData());
    }
    if (spec.pid) {
        const quint32 pid = *spec.pid;
        xcb_change_property(
            m_connection, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }
    if (!spec.wmClass.isEmpty()) {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
            spec.wmClass.size(), spec.wmClass.constData());
    }
    if (!spec.clientMachine.isEmpty()) {
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLIENT_MACHINE,
            XCB_ATOM_STRING, 8, spec.clientMachine.size(), spec.clientMachine.constData());
    }
    xcb_map_window(m_connection, w);
    xcb_flush(m_connection);
    return w;
}

void X11TestWindows::setTitle(xcb_window_t window, const QByteArray& utf8Title)
{
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"),
        atom("UTF8_STRING"), 8, utf8Title.size(), utf8Title.constData());
    xcb_flush(m_connection);
}

void X11TestWindows::destroy(xcb_window_t window)
{
    xcb_destroy_window(m_connection, window);
    xcb_flush(m_connection);
}

bool X11TestWindows::waitListed(xcb_window_t window, bool listed, int timeoutMs)
{
    const xcb_atom_t clientList = atom("_NET_CLIENT_LIST");
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(m_connection,
            xcb_get_property(m_connection, 0, m_screen->root, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr);
        bool found = false;
        if (reply) {
            const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
            const int n = xcb_get_property_value_length(reply) / 4;
            for (int i = 0; i < n; ++i)
                found = found || ids[i] == window;
            std::free(reply);
        }
        if (found == listed)
            return true;
        QThread::msleep(20);
    }
    return false;
}

} // namespace velquin::test
