#pragma once

#include "Detection/MeetingDetectors.h"
#include "Detection/ProcessInspector.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace velquin {

class X11WindowList;
struct X11Window;

// A window of the current window list, with the bundle identifier of the program that owns it.
struct ContentWindow : WindowTitleProviding
{
    ContentWindow() = default;
    ContentWindow(std::optional<QString> title, std::optional<QString> bundleID)
        : windowTitle(std::move(title))
        , owningBundleID(std::move(bundleID))
    {
    }
    std::optional<QString> title() const override { return windowTitle; }

    std::optional<QString> windowTitle;
    std::optional<QString> owningBundleID; // absent: no owning application could be told
};

class ShareableContentProviding
{
public:
    virtual ~ShareableContentProviding() = default;
    // Every window, in the window manager's order. Throws an Error when the list cannot be read.
    virtual std::vector<ContentWindow> currentWindows() = 0;
};

// Joins each window with the program that owns it: by its process, else by its window class.
std::vector<ContentWindow> contentWindows(
    const std::vector<X11Window>& windows, const ApplicationResolver& resolver);

// The X11 window list, each window joined with its program through /proc and the identity table.
class X11ShareableContent : public ShareableContentProviding
{
public:
    X11ShareableContent(std::shared_ptr<const ApplicationResolver> resolver, QByteArray display = {});
    ~X11ShareableContent() override;

    std::vector<ContentWindow> currentWindows() override;

private:
    std::shared_ptr<const ApplicationResolver> m_resolver;
    std::unique_ptr<X11WindowList> m_windowList;
};

} // namespace velquin
