#include "Platform/X11WindowList.h"

#include <QByteArrayList>

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace velquin {

namespace {

QString messageFor(WindowListError::Case c)
{
    switch (c) {
    case WindowListError::Case::noDisplay:
        return QStringLiteral(
            "Window titles cannot be read: there is no X11 display. Meeting detection needs an "
            "X11 or XWayland session.");
    case WindowListError::Case::noWindowList:
        return QStringLiteral("Window titles cannot be read: the window manager does not list its windows.");
    case WindowListError::Case::connectionLost:
        return QStringLiteral("Window titles cannot be read: the connection to the X11 display was lost.");
    }
    return {};
}

struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

QString propertyText(const xcb_get_property_reply_t* reply, xcb_atom_t utf8, xcb_atom_t compound)
{
    const int length = xcb_get_property_value_length(reply);
    const char* value = static_cast<const char*>(xcb_get_property_value(reply));
    QByteArray bytes(value, length);
    // Some programs end the title with a NUL.
    while (bytes.endsWith('\0'))
        bytes.chop(1);
    if (reply->type == utf8)
        return QString::fromUtf8(bytes);
    if (reply->type == compound)
        return decodeCompoundText(bytes);
    return QString::fromLatin1(bytes); // STRING is ISO 8859-1
}

} // namespace

WindowListError::WindowListError(Case c)
    : Error(messageFor(c))
    , m_case(c)
{
}

QString decodeCompoundText(const QByteArray& bytes)
{
    // Bytes per character of the set in each half; 0 marks a set we do not decode.
    enum : int { latin1 = -1 };
    int gl = latin1; // ASCII
    int gr = latin1; // the right half of ISO 8859-1
    QString out;
    QByteArray utf8Run;
    bool utf8Mode = false;
    int pending = 0; // bytes still belonging to an undecoded multi-byte character
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes.at(i));
        if (c == 0x1b) {
            // ESC, intermediate bytes 0x20-0x2F, a final byte 0x30-0x7E.
            qsizetype j = i + 1;
            QByteArray intermediates;
            while (j < bytes.size() && static_cast<unsigned char>(bytes.at(j)) >= 0x20
                && static_cast<unsigned char>(bytes.at(j)) <= 0x2f)
                intermediates.append(bytes.at(j++));
            if (j >= bytes.size())
                break;
            const char final = bytes.at(j);
            i = j;
            pending = 0;
            if (intermediates == "%") {
                if (!utf8Run.isEmpty())
                    out += QString::fromUtf8(utf8Run);
                utf8Run.clear();
                utf8Mode = final == 'G';
            } else if (intermediates == "(") {
                gl = final == 'B' ? latin1 : 1;
            } else if (intermediates == ")" || intermediates == "-") {
                gr = final == 'A' ? latin1 : 1;
            } else if (intermediates == "$(" || intermediates == "$") {
                gl = 2;
            } else if (intermediates == "$)" || intermediates == "$-") {
                gr = 2;
            }
            continue;
        }
        if (utf8Mode) {
            utf8Run.append(char(c));
            continue;
        }
        const int width = c < 0x80 ? gl : gr;
        if (c == '\n' || c == '\t' || width == latin1) {
            out.append(QChar(c));
        } else if (c >= 0x20) {
            if (pending == 0) {
                out.append(QChar(0xfffd));
                pending = width;
            }
            --pending;
        }
    }
    if (!utf8Run.isEmpty())
        out += QString::fromUtf8(utf8Run);
    return out;
}

struct X11WindowList::Connection
{
    xcb_connection_t* xcb = nullptr;
    xcb_ewmh_connection_t ewmh {};
    bool ewmhReady = false;
    bool hasXRes = false;
    xcb_atom_t wmNameAtom = XCB_ATOM_WM_NAME;
    xcb_atom_t compoundText = XCB_NONE;
    QByteArray hostName; // this machine's, as WM_CLIENT_MACHINE gives it
    int screen = 0;

    ~Connection()
    {
        if (ewmhReady)
            xcb_ewmh_connection_wipe(&ewmh);
        if (xcb)
            xcb_disconnect(xcb);
    }
};

X11WindowList::X11WindowList(QByteArray display)
    : m_display(std::move(display))
{
}

X11WindowList::~X11WindowList() = default;

void X11WindowList::connect()
{
    const QByteArray display = m_display.isEmpty() ? qgetenv("DISPLAY") : m_display;
    if (display.isEmpty())
        throw WindowListError(WindowListError::Case::noDisplay);
    auto connection = std::make_unique<Connection>();
    connection->xcb = xcb_connect(display.constData(), &connection->screen);
    if (xcb_connection_has_error(connection->xcb))
        throw WindowListError(WindowListError::Case::noDisplay);

    xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection->xcb, &connection->ewmh);
    if (!xcb_ewmh_init_atoms_replies(&connection->ewmh, cookies, nullptr))
        throw WindowListError(WindowListError::Case::noDisplay);
    connection->ewmhReady = true;

    const char compound[] = "COMPOUND_TEXT";
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection->xcb, xcb_intern_atom(connection->xcb, 0, sizeof(compound) - 1, compound), nullptr));
    if (atom)
        connection->compoundText = atom->atom;

    const xcb_query_extension_reply_t* res = xcb_get_extension_data(connection->xcb, &xcb_res_id);
    if (res && res->present) {
        Reply<xcb_res_query_version_reply_t> version(xcb_res_query_version_reply(
            connection->xcb, xcb_res_query_version(connection->xcb, 1, 2), nullptr));
        connection->hasXRes = version
            && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
    }
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0)
        connection->hostName = QByteArray(host);
    m_connection = std::move(connection);
}

std::vector<X11Window> X11WindowList::readWindows()
{
    if (m_connection && xcb_connection_has_error(m_connection->xcb))
        m_connection.reset();
    if (!m_connection)
        connect();
    Connection& c = *m_connection;
    xcb_ewmh_connection_t* ewmh = &c.ewmh;

    xcb_ewmh_get_windows_reply_t list;
    if (!xcb_ewmh_get_client_list_reply(ewmh, xcb_ewmh_get_client_list(ewmh, c.screen), &list, nullptr)) {
        if (xcb_connection_has_error(c.xcb)) {
            m_connection.reset();
            throw WindowListError(WindowListError::Case::connectionLost);
        }
        throw WindowListError(WindowListError::Case::noWindowList);
    }
    const std::vector<xcb_window_t> ids(list.windows, list.windows + list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);

    // Every request is sent before any answer is read, so a round costs one trip to the server
    // whatever the number of windows. The first round asks what today's programs all set (a UTF-8
    // title and the pid); the second only what older programs lack.
    struct FirstRound
    {
        xcb_get_property_cookie_t netName, pid, machine;
    };
    std::vector<FirstRound> first;
    first.reserve(ids.size());
    for (xcb_window_t w : ids) {
        first.push_back({ xcb_get_property(c.xcb, 0, w, ewmh->_NET_WM_NAME, ewmh->UTF8_STRING, 0, 1024),
            xcb_get_property(c.xcb, 0, w, ewmh->_NET_WM_PID, XCB_ATOM_CARDINAL, 0, 1),
            xcb_get_property(c.xcb, 0, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 0, 64) });
    }
    std::vector<X11Window> windows;
    windows.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        X11Window window;
        window.id = ids[i];
        // A window destroyed since the list was read answers with an error; it still gets an entry,
        // without title or pid, which the callers skip.
        Reply<xcb_get_property_reply_t> netName(xcb_get_property_reply(c.xcb, first[i].netName, nullptr));
        Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c.xcb, first[i].pid, nullptr));
        Reply<xcb_get_property_reply_t> machine(xcb_get_property_reply(c.xcb, first[i].machine, nullptr));
        if (netName && netName->type == ewmh->UTF8_STRING && xcb_get_property_value_length(netName.get()) > 0)
            window.title = propertyText(netName.get(), ewmh->UTF8_STRING, c.compoundText);
        if (pid && pid->type == XCB_ATOM_CARDINAL && pid->format == 32
            && xcb_get_property_value_length(pid.get()) >= 4) {
            quint32 value = 0;
            std::memcpy(&value, xcb_get_property_value(pid.get()), 4);
            if (value > 0 && value <= 0x7fffffff)
                window.pid = qint32(value);
        }
        // A program shown from another machine (ssh -X) gives its pid there, which names some other
        // process here: such a window is treated as one without a pid.
        if (window.pid && machine && machine->type == XCB_ATOM_STRING) {
            QByteArray host(static_cast<const char*>(xcb_get_property_value(machine.get())),
                xcb_get_property_value_length(machine.get()));
            while (host.endsWith('\0'))
                host.chop(1);
            if (!host.isEmpty() && host != c.hostName)
                window.pid.reset();
        }
        windows.push_back(std::move(window));
    }

    // Second round: the legacy title, and for windows without _NET_WM_PID the client that made them
    // (X-Resource) and their class, which may tell the program when no process can be read.
    struct SecondRound
    {
        size_t index;
        std::optional<xcb_get_property_cookie_t> wmName, wmClass;
        std::optional<xcb_res_query_client_ids_cookie_t> client;
    };
    std::vector<SecondRound> second;
    for (size_t i = 0; i < windows.size(); ++i) {
        SecondRound ask { i, {}, {}, {} };
        if (!windows[i].title)
            ask.wmName = xcb_get_property(
                c.xcb, 0, windows[i].id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
        if (!windows[i].pid) {
            ask.wmClass
                = xcb_get_property(c.xcb, 0, windows[i].id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
            if (c.hasXRes) {
                xcb_res_client_id_spec_t spec { windows[i].id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID };
                ask.client = xcb_res_query_client_ids(c.xcb, 1, &spec);
            }
        }
        if (ask.wmName || ask.wmClass)
            second.push_back(ask);
    }
    for (const SecondRound& ask : second) {
        X11Window& window = windows[ask.index];
        if (ask.wmName) {
            Reply<xcb_get_property_reply_t> wmName(xcb_get_property_reply(c.xcb, *ask.wmName, nullptr));
            if (wmName && wmName->type != XCB_NONE)
                window.title = propertyText(wmName.get(), ewmh->UTF8_STRING, c.compoundText);
        }
        if (ask.wmClass) {
            Reply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(c.xcb, *ask.wmClass, nullptr));
            if (wmClass && wmClass->type == XCB_ATOM_STRING) {
                const QByteArray bytes(static_cast<const char*>(xcb_get_property_value(wmClass.get())),
                    xcb_get_property_value_length(wmClass.get()));
                const QList<QByteArray> parts = bytes.split('\0');
                window.instanceName = parts.size() > 0 ? QString::fromLatin1(parts.at(0)) : QString();
                window.className = parts.size() > 1 ? QString::fromLatin1(parts.at(1)) : QString();
            }
        }
        if (ask.client) {
            Reply<xcb_res_query_client_ids_reply_t> reply(
                xcb_res_query_client_ids_reply(c.xcb, *ask.client, nullptr));
            if (!reply)
                continue;
            for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
                 xcb_res_client_id_value_next(&it)) {
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length >= 4) {
                    const quint32 value = *xcb_res_client_id_value_value(it.data);
                    if (value > 0 && value <= 0x7fffffff)
                        window.pid = qint32(value);
                    break;
                }
            }
        }
    }
    if (xcb_connection_has_error(c.xcb)) {
        m_connection.reset();
        throw WindowListError(WindowListError::Case::connectionLost);
    }
    return windows;
}

} // namespace velquin
