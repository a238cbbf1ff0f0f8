// One pass of meeting detection while a meeting is on: 50 capture streams from the sound server turned
// into the set of capturing programs, 200 windows joined with their programs through /proc, and the
// detectors run over them. The sound-server and X11 answers are prepared once, so the figure is our own
// work per pass; BM_X11WindowListRead adds the real X11 read of 200 windows (one in ten from an old program
// without a UTF-8 title or pid) when $DISPLAY is set.

#include "Detection/AudioProcessController.h"
#include "Detection/AudioProcessDiscovery.h"
#include "Detection/MeetingDetectionService.h"
#include "Detection/ShareableContent.h"
#include "Platform/Async.h"
#include "Platform/SoundServer.h"
#include "Platform/X11WindowList.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "support/AllocationCounter.h"
#include "support/QtBenchmarkMain.h"

using namespace velquin;

namespace {

constexpr int kWindows = 200;
constexpr int kStreams = 50;
constexpr int kPrograms = 12;

// Real processes for /proc to describe, ended when the benchmark ends.
struct Programs
{
    Programs()
    {
        for (int i = 0; i < kPrograms; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
                _exit(127);
            }
            pids.push_back(pid);
        }
    }
    ~Programs()
    {
        for (pid_t pid : pids) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::vector<pid_t> pids;
};

const char* kBinaries[] = { "zoom", "chromium", "firefox-esr", "slack", "teams-for-linux", "audacity" };
const char* kTitles[] = { "Inbox (3) - Mail", "Zoom Meeting", "Weekly sync | Microsoft Teams",
    "Chat | Microsoft Teams", "Google Meet - abc-defg-hij - Chromium", "Réunion d’équipe", "定例会議", "",
    "Terminal", "notes.md - Editor" };

class PreparedActivity : public AudioCaptureActivityProviding
{
public:
    PreparedActivity(QList<SoundStream> streams, std::shared_ptr<const ApplicationResolver> resolver)
        : m_streams(std::move(streams))
        , m_resolver(std::move(resolver))
    {
    }
    QSet<QString> bundleIDsCapturingAudio() override
    {
        return bundleIDsCapturing(m_streams, *m_resolver, SoundServerConnection::ownProcessID());
    }

private:
    QList<SoundStream> m_streams;
    std::shared_ptr<const ApplicationResolver> m_resolver;
};

class PreparedContent : public ShareableContentProviding
{
public:
    PreparedContent(std::vector<X11Window> windows, std::shared_ptr<const ApplicationResolver> resolver)
        : m_windows(std::move(windows))
        , m_resolver(std::move(resolver))
    {
    }
    std::vector<ContentWindow> currentWindows() override { return contentWindows(m_windows, *m_resolver); }

private:
    std::vector<X11Window> m_windows;
    std::shared_ptr<const ApplicationResolver> m_resolver;
};

class EmptyController : public AudioProcessControllerType
{
public:
    const QList<AudioProcess>& processes() const override { return list; }
    const QList<AudioProcessGroup>& processGroups() const override { return groups; }
    const QList<AudioProcess>& meetingApps() const override { return list; }
    void activate() override { }
    QList<AudioProcess> list;
    QList<AudioProcessGroup> groups;
};

void BM_DetectionPass(benchmark::State& state)
{
    Programs programs;
    auto resolver = std::make_shared<const ApplicationResolver>(
        std::make_shared<const DesktopEntryIndex>(DesktopEntryIndex::load()));

    QList<SoundStream> streams;
    for (int i = 0; i < kStreams; ++i) {
        SoundStream s;
        s.index = quint32(i);
        s.direction = SoundStream::Direction::capture;
        s.processID = programs.pids[size_t(i % kPrograms)];
        s.processBinary = QString::fromLatin1(kBinaries[i % 6]);
        s.deviceIsMonitor = i % 5 == 0;
        s.corked = i % 7 == 0;
        streams.append(s);
    }
    std::vector<X11Window> windows;
    for (int i = 0; i < kWindows; ++i) {
        X11Window w;
        w.id = quint32(0x400000 + i);
        if (i % 13 != 0)
            w.title = QString::fromUtf8(kTitles[i % 10]);
        if (i % 17 != 0)
            w.pid = programs.pids[size_t(i % kPrograms)];
        else
            w.className = QStringLiteral("Chromium");
        windows.push_back(w);
    }

    EmptyController controller;
    MeetingDetectionService service(&controller, nullptr,
        std::make_shared<PreparedActivity>(streams, resolver),
        std::make_shared<PreparedContent>(windows, resolver));
    QDateTime clock = QDateTime::currentDateTimeUtc();
    service.now = [&clock] { return clock; };

    long long allocations = 0;
    for (auto _ : state) {
        clock = clock.addSecs(10); // every pass reads the windows again
        const long long before = bench::g_allocations.load();
        async::waitFor(service.checkForMeetings());
        allocations += bench::g_allocations.load() - before;
    }
    if (!service.isMeetingActive())
        state.SkipWithError("no meeting was found");
    state.counters["allocations/pass"] = benchmark::Counter(double(allocations) / double(state.iterations()));
}
BENCHMARK(BM_DetectionPass)->Unit(benchmark::kMillisecond);

void BM_X11WindowListRead(benchmark::State& state)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        state.SkipWithError("no X11 display");
        return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply
            = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        free(reply);
        return a;
    };
    const xcb_atom_t netWmName = atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    const xcb_atom_t netWmPid = atom("_NET_WM_PID");
    const char* name = "Weekly sync | Microsoft Teams";
    const quint32 pid = quint32(getpid());
    for (int i = 0; i < kWindows; ++i) {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 50, 50, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        // Most programs set a UTF-8 title and their pid; one window in ten is an old program's, with
        // only a legacy title.
        if (i % 10 == 0) {
            xcb_change_property(
                c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, strlen(name), name);
        } else {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netWmName, utf8, 8, strlen(name), name);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netWmPid, XCB_ATOM_CARDINAL, 32, 1, &pid);
        }
        xcb_map_window(c, w);
    }
    xcb_flush(c);
    X11WindowList list;
    while (list.readWindows().size() < size_t(kWindows))
        usleep(20000);
    auto resolver = std::make_shared<const ApplicationResolver>(std::make_shared<const DesktopEntryIndex>());
    long long allocations = 0;
    for (auto _ : state) {
        const long long before = bench::g_allocations.load();
        benchmark::DoNotOptimize(contentWindows(list.readWindows(), *resolver));
        allocations += bench::g_allocations.load() - before;
    }
    state.counters["allocations/read"] = benchmark::Counter(double(allocations) / double(state.iterations()));
    xcb_disconnect(c);
}
BENCHMARK(BM_X11WindowListRead)->Unit(benchmark::kMillisecond);

} // namespace

VELQUIN_QT_BENCHMARK_MAIN()
