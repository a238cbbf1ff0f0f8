#include "Detection/AppIdentity.h"

#include <QHash>

namespace velquin {

namespace {

LinuxAppIdentity identity(const char* bundleID, QStringList executables = {}, QStringList desktopIds = {},
    QStringList sandboxIds = {})
{
    return { QString::fromLatin1(bundleID), std::move(executables), std::move(desktopIds),
        std::move(sandboxIds) };
}

} // namespace

const std::vector<LinuxAppIdentity>& linuxAppIdentities()
{
    static const std::vector<LinuxAppIdentity> table {
        // Conferencing applications.
        identity("us.zoom.xos", { "zoom", "ZoomLauncher", "zoom.real" },
            { "Zoom", "zoom", "us.zoom.Zoom", "zoom-client_zoom-client" }, { "us.zoom.Zoom", "zoom-client" }),
        identity("us.zoom.video"),
        identity("us.zoom.videomeeting"),
        // The retired Microsoft client was "teams"; today's Linux client is Teams for Linux.
        identity("com.microsoft.teams", { "teams" }, { "teams" }),
        identity("com.microsoft.teams2", { "teams-for-linux" },
            { "teams-for-linux", "com.github.IsmaelMartinez.teams_for_linux",
                "teams-for-linux_teams-for-linux" },
            { "com.github.IsmaelMartinez.teams_for_linux", "teams-for-linux" }),
        identity("com.tinyspeck.slackmacgap", { "slack" }, { "slack", "com.slack.Slack", "slack_slack" },
            { "com.slack.Slack", "slack" }),
        identity("com.hnc.Discord", { "Discord", "discord" },
            { "discord", "com.discordapp.Discord", "discord_discord" },
            { "com.discordapp.Discord", "discord" }),
        identity("com.discord.discord"),
        identity(
            "Cisco-Systems.Spark", { "CiscoCollabHost", "webex" }, { "webex", "Webex", "com.cisco.webex" }),
        identity("com.cisco.webex.meetings"),
        identity("com.cisco.webexmeetingsapp"),
        identity("com.webex.meetingmanager"),
        identity("com.skype.skype", { "skypeforlinux", "skype" },
            { "skypeforlinux", "com.skype.Client", "skype_skypeforlinux" }, { "com.skype.Client", "skype" }),
        identity("com.microsoft.SkypeForBusiness"),
        identity("com.gotomeeting.GoToMeeting"),
        identity("com.citrixonline.GoToMeeting"),
        identity("com.logmein.GoToMeeting"),
        identity("com.ringcentral.ringcentral", { "ringcentral" }, { "ringcentral", "RingCentral" }),
        identity("com.ringcentral.glip"),
        identity("com.apple.FaceTime"),
        identity("app.around.desktop"),
        identity("us.bluejeans.BlueJeans"),
        identity("com.bluejeansnet.BlueJeans"),
        // Browsers. Chromium counts as Chrome, as the two share a profile format and meeting pages.
        identity("com.google.Chrome",
            { "google-chrome", "google-chrome-stable", "chrome", "chromium", "chromium-browser" },
            { "google-chrome", "chromium", "com.google.Chrome", "org.chromium.Chromium",
                "chromium_chromium" },
            { "com.google.Chrome", "org.chromium.Chromium", "chromium" }),
        identity("com.google.Chrome.canary", { "google-chrome-unstable", "google-chrome-beta" },
            { "google-chrome-unstable", "google-chrome-beta", "com.google.ChromeDev" },
            { "com.google.ChromeDev" }),
        identity("com.apple.Safari"),
        identity("com.apple.SafariTechnologyPreview"),
        identity("org.mozilla.firefox", { "firefox", "firefox-esr", "firefox-bin" },
            { "firefox", "firefox-esr", "org.mozilla.firefox", "firefox_firefox" },
            { "org.mozilla.firefox", "firefox" }),
        identity("com.microsoft.edgemac", { "microsoft-edge", "microsoft-edge-stable", "msedge" },
            { "microsoft-edge", "com.microsoft.Edge" }, { "com.microsoft.Edge" }),
        identity("company.thebrowser.Browser"),
        identity("com.brave.Browser", { "brave", "brave-browser", "brave-browser-stable" },
            { "brave-browser", "com.brave.Browser", "brave_brave" }, { "com.brave.Browser", "brave" }),
        identity("com.operasoftware.Opera", { "opera" }, { "opera", "com.opera.Opera", "opera_opera" },
            { "com.opera.Opera", "opera" }),
        identity("com.vivaldi.Vivaldi", { "vivaldi", "vivaldi-bin", "vivaldi-stable" },
            { "vivaldi-stable", "com.vivaldi.Vivaldi", "vivaldi_vivaldi-stable" },
            { "com.vivaldi.Vivaldi", "vivaldi" }),
    };
    return table;
}

namespace {

struct Index
{
    QHash<QString, QString> byExecutable;
    QHash<QString, QString> byDesktopId;
    QHash<QString, QString> bySandboxId;
};

const Index& index()
{
    static const Index built = [] {
        Index idx;
        // Earlier rows win: insert only names not yet claimed.
        for (const LinuxAppIdentity& row : linuxAppIdentities()) {
            for (const QString& e : row.executables) {
                if (!idx.byExecutable.contains(e))
                    idx.byExecutable.insert(e, row.bundleID);
            }
            for (const QString& d : row.desktopIds) {
                if (!idx.byDesktopId.contains(d))
                    idx.byDesktopId.insert(d, row.bundleID);
            }
            for (const QString& s : row.sandboxIds) {
                if (!idx.bySandboxId.contains(s))
                    idx.bySandboxId.insert(s, row.bundleID);
            }
        }
        return idx;
    }();
    return built;
}

} // namespace

std::optional<QString> bundleIDForFacts(const ProcessFacts& facts)
{
    const Index& idx = index();
    if (!facts.sandboxId.isEmpty()) {
        if (auto it = idx.bySandboxId.constFind(facts.sandboxId); it != idx.bySandboxId.cend())
            return it.value();
    }
    if (!facts.desktopId.isEmpty()) {
        if (auto it = idx.byDesktopId.constFind(facts.desktopId); it != idx.byDesktopId.cend())
            return it.value();
    }
    for (const QString& e : facts.executables) {
        if (e.isEmpty())
            continue;
        if (auto it = idx.byExecutable.constFind(e); it != idx.byExecutable.cend())
            return it.value();
    }
    return std::nullopt;
}

} // namespace velquin
