// A stand-in for a conferencing program in the live detection tests: it shows one X11 window with
// the given title and records from the default input, like a program in a call. Started through a
// link named after the program it plays ("zoom", "chromium"). Reads commands on stdin:
//   title <text>   retitle the window       close          close the window
//   stop-capture   stop recording           quit           end
// and answers each with "ok". Prints "ready" once the window is up and recording runs.
#include "Platform/SoundServer.h"

#include "X11TestWindows.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

using namespace velquin;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <window title>\n", argv[0]);
        return 2;
    }
    test::X11TestWindows windows;
    if (!windows.connected()) {
        std::fprintf(stderr, "no X11 display\n");
        return 3;
    }
    const QByteArray title(argv[1]);
    const xcb_window_t window = windows.create({ title, title, "STRING", quint32(getpid()), {} });
    if (!windows.waitListed(window, true)) {
        std::fprintf(stderr, "the window manager did not list the window\n");
        return 4;
    }

    std::shared_ptr<SoundServerConnection> server;
    std::unique_ptr<SoundRecordStream> stream;
    std::atomic<long> frames { 0 };
    try {
        server = SoundServerConnection::connect(QStringLiteral("Meeting child"));
        stream = server->openRecordStream({}, [&](const float*, std::size_t n) { frames += long(n); }, {});
    } catch (const SoundServerError& e) {
        std::fprintf(stderr, "cannot record: %s\n", e.what());
        return 5;
    }
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("title ", 0) == 0) {
            windows.setTitle(window, QByteArray::fromStdString(line.substr(6)));
        } else if (line == "close") {
            windows.destroy(window);
            windows.waitListed(window, false);
        } else if (line == "stop-capture") {
            stream.reset();
        } else if (line == "quit") {
            break;
        }
        std::cout << "ok" << std::endl;
    }
    return 0;
}
