#include "Detection/ShareableContent.h"

#include "Platform/X11WindowList.h"

#include <QHash>

namespace velquin {

X11ShareableContent::X11ShareableContent(
    std::shared_ptr<const ApplicationResolver> resolver, QByteArray display)
    : m_resolver(std::move(resolver))
    , m_windowList(std::make_unique<X11WindowList>(std::move(display)))
{
}

X11ShareableContent::~X11ShareableContent() = default;

std::vector<ContentWindow> X11ShareableContent::currentWindows()
{
    return contentWindows(m_windowList->readWindows(), *m_resolver);
}

std::vector<ContentWindow> contentWindows(
    const std::vector<X11Window>& windows, const ApplicationResolver& resolver)
{
    std::vector<ContentWindow> content;
    content.reserve(windows.size());
    // Programs own many windows: look each process up once per read.
    QHash<qint32, std::optional<QString>> byPid;
    for (const X11Window& w : windows) {
        std::optional<QString> owner;
        if (w.pid) {
            auto it = byPid.constFind(*w.pid);
            if (it == byPid.cend())
                it = byPid.insert(*w.pid, resolver.bundleIDForPid(*w.pid));
            owner = it.value();
        }
        // A window whose process we cannot read (another machine's, or one that just exited) may
        // still tell its program by its class.
        if (!owner && (!w.instanceName.isEmpty() || !w.className.isEmpty()))
            owner = resolver.bundleIDForWindowClass(w.instanceName, w.className);
        content.emplace_back(w.title, std::move(owner));
    }
    return content;
}

} // namespace velquin
