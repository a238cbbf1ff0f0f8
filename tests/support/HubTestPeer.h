#pragma once

// A loopback peer that answers like the model hub: a file listing per repository and revision,
// and the files themselves, with ways to misbehave per file.

#include "HttpTestPeer.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velquin::test {

class HubTestPeer : public HttpTestPeer
{
public:
    // chunked: the whole file with no Content-Length (as a CDN may send it).
    enum class Mode { normal, dropMidBody, stallMidBody, notFound, chunked };

    struct File
    {
        std::string content;
        std::optional<qint64> announcedSize; // default: the content's size; nullopt in `omitSize`
        bool omitSize = false;
        bool announceSha256 = false;
        std::string sha256Override;
        Mode mode = Mode::normal;
    };

    explicit HubTestPeer(std::string repo = "owner/model", std::string revision = "main")
        : m_repo(std::move(repo))
        , m_revision(std::move(revision))
    {
        server().Get("/api/models/" + m_repo + "/tree/" + m_revision,
            [this](const httplib::Request& request, httplib::Response& response) {
                ++requestCount;
                std::lock_guard lock(m_mutex);
                if (listingStatus != 200) {
                    response.status = listingStatus;
                    return;
                }
                response.set_content(listing().toStdString(), "application/json");
            });
        server().Get("/" + m_repo + "/resolve/" + m_revision + "/(.*)",
            [this](const httplib::Request& request, httplib::Response& response) {
                ++requestCount;
                const std::string path = request.matches[1];
                if (!redirectFilesTo.empty()) {
                    // As the hub sends large files to its content delivery host.
                    response.set_redirect(
                        redirectFilesTo + "/" + m_repo + "/resolve/" + m_revision + "/" + path, 302);
                    return;
                }
                File file;
                {
                    std::lock_guard lock(m_mutex);
                    downloadOrder.push_back(path);
                    auto it = files.find(path);
                    if (it == files.end()) {
                        response.status = 404;
                        return;
                    }
                    file = it->second;
                }
                if (file.mode == Mode::notFound) {
                    response.status = 404;
                    return;
                }
                if (file.mode == Mode::normal) {
                    response.set_content(file.content, "application/octet-stream");
                    return;
                }
                if (file.mode == Mode::chunked) {
                    const std::string content = file.content;
                    response.set_chunked_content_provider(
                        "application/octet-stream", [content](size_t offset, httplib::DataSink& sink) {
                            if (offset < content.size())
                                sink.write(
                                    content.data() + offset, std::min<size_t>(content.size() - offset, 4096));
                            else
                                sink.done();
                            return true;
                        });
                    return;
                }
                // Announce the whole length, send half, then drop or stall.
                const std::string content = file.content;
                const bool stall = file.mode == Mode::stallMidBody;
                response.set_content_provider(content.size(), "application/octet-stream",
                    [this, content, stall](size_t offset, size_t, httplib::DataSink& sink) {
                        if (offset == 0) {
                            sink.write(content.data(), content.size() / 2);
                            return true;
                        }
                        if (stall)
                            holdAnswer();
                        return false;
                    });
            });
    }

    ~HubTestPeer() { stop(); }

    QString endpoint() const { return baseUrl(); }

    void addFile(const std::string& path, File file)
    {
        std::lock_guard lock(m_mutex);
        files[path] = std::move(file);
        order.push_back(path);
    }

    // Extra raw listing entries (unsafe names and the like).
    void addRawEntry(QJsonObject entry)
    {
        std::lock_guard lock(m_mutex);
        rawEntries.append(entry);
    }

    std::vector<std::string> downloads()
    {
        std::lock_guard lock(m_mutex);
        return downloadOrder;
    }

    int listingStatus = 200;
    // Set: every file is answered with a redirect to this base address (another peer).
    std::string redirectFilesTo;

private:
    QByteArray listing() const
    {
        QJsonArray entries;
        entries.append(
            QJsonObject { { "type", "directory" }, { "path", "sub" }, { "oid", "abc" }, { "size", 0 } });
        for (const std::string& path : order) {
            const File& file = files.at(path);
            QJsonObject entry { { "type", "file" }, { "path", QString::fromStdString(path) },
                { "oid", "0123" } };
            const qint64 size = file.announcedSize.value_or(qint64(file.content.size()));
            if (!file.omitSize)
                entry.insert("size", size);
            if (file.announceSha256) {
                const std::string sha = file.sha256Override.empty()
                    ? QCryptographicHash::hash(
                        QByteArray::fromStdString(file.content), QCryptographicHash::Sha256)
                          .toHex()
                          .toStdString()
                    : file.sha256Override;
                entry.insert("lfs",
                    QJsonObject {
                        { "oid", QString::fromStdString(sha) }, { "size", size }, { "pointerSize", 130 } });
            }
            entries.append(entry);
        }
        for (const QJsonObject& raw : rawEntries)
            entries.append(raw);
        return QJsonDocument(entries).toJson(QJsonDocument::Compact);
    }

    std::string m_repo;
    std::string m_revision;
    std::mutex m_mutex;
    std::map<std::string, File> files;
    std::vector<std::string> order;
    QList<QJsonObject> rawEntries;
    std::vector<std::string> downloadOrder;
};

} // namespace velquin::test
