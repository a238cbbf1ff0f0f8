#pragma once

// A loopback peer shaped like the cloud transcription providers: GET /v1/models/<id> checks the
// key, POST /v1/audio/transcriptions takes a multipart upload and answers like the provider's
// style (OpenAI: "speaker"; Mistral: "speaker_id"), or with scripted answers (errors, Retry-After,
// malformed bodies) taken in order.

#include "HttpTestPeer.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velquin::test {

class CloudTestPeer : public HttpTestPeer
{
public:
    enum class Style { openAI, mistral, textOnly };

    struct Scripted
    {
        int status = 200;
        std::string body;
        std::string retryAfter;
    };

    struct Upload
    {
        std::string authorization;
        std::string contentType;
        std::vector<std::pair<std::string, std::string>> fields; // text fields
        std::string fileName;
        std::string fileContentType;
        std::string audio;
    };

    explicit CloudTestPeer(Style style = Style::openAI)
        : m_style(style)
    {
        server().Get(R"(/v1/models/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++requestCount;
            std::lock_guard lock(m_lock);
            checkAuthorizations.push_back(req.get_header_value("Authorization"));
            res.status = modelCheckStatus;
            res.set_content(modelCheckBody, "application/json");
        });
        server().Post(
            "/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
                ++requestCount;
                const int now = ++m_inFlight;
                {
                    std::lock_guard lock(m_lock);
                    maxInFlight = std::max(maxInFlight, now);
                }
                if (holdUploads)
                    holdAnswer();
                if (holdEachUploadMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(holdEachUploadMs));
                Upload upload;
                upload.authorization = req.get_header_value("Authorization");
                upload.contentType = req.get_header_value("Content-Type");
                for (const auto& [name, part] : req.files) {
                    if (name == "file") {
                        upload.fileName = part.filename;
                        upload.fileContentType = part.content_type;
                        upload.audio = part.content;
                    } else {
                        upload.fields.emplace_back(name, part.content);
                    }
                }
                std::optional<Scripted> scripted;
                {
                    std::lock_guard lock(m_lock);
                    uploads.push_back(upload);
                    if (!script.empty()) {
                        scripted = script.front();
                        script.pop_front();
                    }
                }
                --m_inFlight;
                if (scripted) {
                    res.status = scripted->status;
                    if (!scripted->retryAfter.empty())
                        res.set_header("Retry-After", scripted->retryAfter);
                    res.set_content(scripted->body, "application/json");
                    return;
                }
                res.set_content(answerFor(upload.fileName), "application/json");
            });
    }
    ~CloudTestPeer() { stop(); }

    // Two labelled segments per block (one more in block 1 whose text is blank), or text only.
    std::string answerFor(const std::string& fileName) const
    {
        const std::string index = fileName.substr(5, fileName.size() - 9); // block<i>.m4a
        if (m_style == Style::textOnly)
            return R"({"text": " words of block )" + index + R"( "})";
        const char* key = m_style == Style::openAI ? "speaker" : "speaker_id";
        std::string segments
            = R"([{"start": 0.5, "end": 2.0, "text": " first of )" + index + R"(", ")" + key + R"(": "A"}, )";
        if (index == "1")
            segments += R"({"start": 2.0, "end": 2.5, "text": "   ", ")" + std::string(key) + R"(": "A"}, )";
        segments
            += R"({"start": 3.0, "end": 4.5, "text": "second of )" + index + R"( ", ")" + key + R"(": "B"}])";
        return R"({"segments": )" + segments + "}";
    }

    std::vector<Upload> uploadsSnapshot()
    {
        std::lock_guard lock(m_lock);
        return uploads;
    }

    std::mutex m_lock;
    std::deque<Scripted> script;
    std::vector<Upload> uploads;
    std::vector<std::string> checkAuthorizations;
    int modelCheckStatus = 200;
    std::string modelCheckBody = R"({"id": "model"})";
    int maxInFlight = 0;
    int holdEachUploadMs = 0;
    std::atomic<bool> holdUploads { false }; // answers wait until released

private:
    Style m_style;
    std::atomic<int> m_inFlight { 0 };
};

} // namespace velquin::test
