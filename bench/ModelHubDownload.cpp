// Model-hub download from a loopback peer of a 2 GB file set: throughput and peak memory.
// The peer generates the bytes on the fly (nothing is held whole on either side); the client
// streams them to files in a temporary folder. The aim is a peak resident size under 64 MB
// whatever the size of the download.

#include "ModelHub/ModelHubClient.h"
#include "support/QtBenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace velquin;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kShards = 4;
constexpr qint64 kShardBytes = 512 * kMiB; // 4 x 512 MiB = 2 GiB
constexpr qint64 kBlock = kMiB;

const std::vector<char>& pattern()
{
    static const std::vector<char> block = [] {
        std::vector<char> bytes(kBlock);
        for (qint64 i = 0; i < kBlock; ++i)
            bytes[i] = char((i * 131 + 7) & 0xff);
        return bytes;
    }();
    return block;
}

// Peak resident set (VmHWM) in bytes; writing "5" to clear_refs resets it first.
qint64 peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

void resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A minimal HTTP/1.1 peer on 127.0.0.1 answering like the hub, one connection at a time.
class StreamingHubPeer
{
public:
    explicit StreamingHubPeer(bool announceSha256)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);

        QByteArray sha;
        if (announceSha256) {
            QCryptographicHash hash(QCryptographicHash::Sha256);
            for (qint64 done = 0; done < kShardBytes; done += kBlock)
                hash.addData(QByteArrayView(pattern().data(), kBlock));
            sha = hash.result().toHex();
        }
        QJsonArray entries;
        entries.append(QJsonObject { { "type", "file" }, { "path", "config.json" }, { "size", 2 } });
        for (int i = 1; i <= kShards; ++i) {
            QJsonObject entry { { "type", "file" },
                { "path",
                    QStringLiteral("model-%1-of-%2.safetensors")
                        .arg(i, 5, 10, QChar('0'))
                        .arg(kShards, 5, 10, QChar('0')) },
                { "size", double(kShardBytes) } };
            if (announceSha256)
                entry.insert("lfs",
                    QJsonObject { { "oid", QString::fromLatin1(sha) }, { "size", double(kShardBytes) } });
            entries.append(entry);
        }
        m_listing = QJsonDocument(entries).toJson(QJsonDocument::Compact).toStdString();
        m_thread = std::thread([this] { serve(); });
    }

    ~StreamingHubPeer()
    {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }

    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    static bool sendAll(int fd, const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    void serve()
    {
        while (!m_stopping) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
            }
            const size_t pathStart = request.find(' ') + 1;
            const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
            if (path.find("/api/models/") == 0) {
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
                                         "close\r\nContent-Length: "
                    + std::to_string(m_listing.size()) + "\r\n\r\n";
                sendAll(fd, head.data(), head.size()) && sendAll(fd, m_listing.data(), m_listing.size());
            } else if (path.find("config.json") != std::string::npos) {
                const std::string answer
                    = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}";
                sendAll(fd, answer.data(), answer.size());
            } else {
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: "
                                         "application/octet-stream\r\nConnection: close\r\nContent-Length: "
                    + std::to_string(kShardBytes) + "\r\n\r\n";
                bool ok = sendAll(fd, head.data(), head.size());
                for (qint64 sent = 0; ok && sent < kShardBytes; sent += kBlock)
                    ok = sendAll(fd, pattern().data(), size_t(kBlock));
            }
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::string m_listing;
    std::thread m_thread;
    std::atomic<bool> m_stopping { false };
};

void runDownload(benchmark::State& state, bool announceSha256)
{
    StreamingHubPeer peer(announceSha256);
    qint64 peak = 0;
    for (auto _ : state) {
        QTemporaryDir cache(QDir::tempPath() + "/velquin-bench-hub-XXXXXX");
        ModelHubClient::Configuration configuration;
        configuration.endpoint = peer.endpoint();
        configuration.cacheDirectory = cache.path();
        ModelHubClient hub(configuration);

        resetPeakResident();
        QEventLoop loop;
        QString error;
        auto task = [](ModelHubClient& client, QEventLoop& done, QString& failure) -> QCoro::Task<void> {
            try {
                auto pending
                    = client.downloadSnapshot("bench/model", "main", { "*.safetensors", "*.json" }, {});
                co_await std::move(pending);
            } catch (const Error& e) {
                failure = e.errorDescription();
            }
            done.quit();
        }(hub, loop, error);
        loop.exec();
        peak = std::max(peak, peakResidentBytes());
        if (!error.isEmpty()) {
            state.SkipWithError(error.toUtf8().constData());
            break;
        }
        state.PauseTiming();
        cache.remove();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (kShards * kShardBytes + 2));
    state.counters["total_GiB"] = double(kShards * kShardBytes) / double(1024 * kMiB);
    state.counters["peak_RSS_MiB"] = double(peak) / double(kMiB);
}

void BM_HubDownload2GiB(benchmark::State& state)
{
    runDownload(state, false);
}
void BM_HubDownload2GiBWithChecksum(benchmark::State& state)
{
    runDownload(state, true);
}

BENCHMARK(BM_HubDownload2GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubDownload2GiBWithChecksum)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

VELQUIN_QT_BENCHMARK_MAIN()
