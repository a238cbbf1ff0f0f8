// Records system audio and the microphone from the sound server until it is killed, for the crash
// test: the pipeline is started on the base path given, and "recording" is printed once it runs.

#include "Audio/MicrophoneAudioSource.h"
#include "Audio/PipelineRecordingCoordinator.h"
#include "Audio/SystemAudioSource.h"
#include "Platform/Async.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString base = QString::fromLocal8Bit(argv[1]);
    auto pipeline = std::make_shared<velquin::PipelineRecordingCoordinator>(base + ".caf",
        base + ".partial.caf", std::make_shared<velquin::SystemAudioSource>(),
        std::make_shared<velquin::MicrophoneAudioSource>());
    try {
        velquin::async::waitFor(pipeline->start());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "start failed: %s\n", error.what());
        return 1;
    }
    std::printf("recording\n");
    std::fflush(stdout);
    return app.exec();
}
