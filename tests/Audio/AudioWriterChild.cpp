// Writes a recording until it is killed, for the crash tests: sample i of the stream is
// ((i % 20000) - 10000) / 32768, exact in 16 bits. Prints "opened" once the file exists and
// "written N" whenever N more samples have reached the file.

#include "Audio/PCMRecordingWriter.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    velquin::PCMRecordingWriter writer(QString::fromLocal8Bit(argv[1]));
    std::printf("opened\n");
    std::fflush(stdout);
    std::vector<float> block(320);
    std::int64_t next = 0;
    std::int64_t reported = 0;
    for (;;) {
        for (float& v : block) {
            v = static_cast<float>(next % 20000 - 10000) / 32768.0f;
            ++next;
        }
        writer.consume(block.data(), static_cast<int>(block.size()));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const std::int64_t written = writer.framesWritten();
        if (written != reported) {
            reported = written;
            std::printf("written %lld\n", static_cast<long long>(written));
            std::fflush(stdout);
        }
    }
}
