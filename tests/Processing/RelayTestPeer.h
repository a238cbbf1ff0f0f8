#pragma once

// A scripted cloud relay on 127.0.0.1: job creation answers one scripted reply, each status
// request takes the next scripted reply (the last one repeats). A reply with status 0 hangs until
// the peer is released.

#include "HttpTestPeer.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <mutex>

namespace velquin::test {

class RelayTestPeer : public HttpTestPeer
{
public:
    struct Reply
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        QByteArray retryAfter; // the "Retry-After" header, when not empty
    };
    struct Upload
    {
        QMap<QString, QByteArray> fields;
        QString audioFileName;
        QByteArray audio;
        QByteArray installationID;
        QByteArray contentType;
    };

    RelayTestPeer()
    {
        server().Post("/velquin/api/job_create.php",
            [this](const httplib::Request& request, httplib::Response& response) {
                ++requestCount;
                Upload upload;
                upload.installationID = QByteArray::fromStdString(request.get_header_value("X-Velquin-IID"));
                upload.contentType = QByteArray::fromStdString(request.get_header_value("Content-Type"));
                for (const auto& [name, part] : request.files) {
                    if (name == "audio") {
                        upload.audioFileName = QString::fromStdString(part.filename);
                        upload.audio = QByteArray::fromStdString(part.content);
                    } else {
                        upload.fields.insert(
                            QString::fromStdString(name), QByteArray::fromStdString(part.content));
                    }
                }
                Reply reply;
                {
                    std::lock_guard lock(m_lock);
                    m_uploads << upload;
                    reply = m_create;
                }
                answer(reply, response);
            });
        server().Get("/velquin/api/job_status.php",
            [this](const httplib::Request& request, httplib::Response& response) {
                ++requestCount;
                Reply reply;
                {
                    std::lock_guard lock(m_lock);
                    m_statusIDs << QString::fromStdString(request.get_param_value("id"));
                    m_statusIIDs << QByteArray::fromStdString(request.get_header_value("X-Velquin-IID"));
                    reply = m_status.size() > 1 ? m_status.takeFirst() : m_status.value(0);
                }
                answer(reply, response);
            });
    }
    ~RelayTestPeer() { stop(); }

    QString relayUrl() const { return baseUrl() + QStringLiteral("/velquin"); }

    void script(Reply create, QList<Reply> status)
    {
        std::lock_guard lock(m_lock);
        m_create = std::move(create);
        m_status = std::move(status);
    }
    QList<Upload> uploads()
    {
        std::lock_guard lock(m_lock);
        return m_uploads;
    }
    QStringList statusIDs()
    {
        std::lock_guard lock(m_lock);
        return m_statusIDs;
    }
    QList<QByteArray> statusInstallationIDs()
    {
        std::lock_guard lock(m_lock);
        return m_statusIIDs;
    }

    static Reply json(const char* body, int status = 200) { return Reply { status, body }; }

private:
    void answer(const Reply& reply, httplib::Response& response)
    {
        if (reply.status == 0) {
            holdAnswer(std::chrono::seconds(60)); // tests release it; a safety net only
            response.status = 200;
            response.set_content("{}", "application/json");
            return;
        }
        response.status = reply.status;
        if (!reply.retryAfter.isEmpty())
            response.set_header("Retry-After", reply.retryAfter.toStdString());
        response.set_content(reply.body.toStdString(), reply.contentType.toStdString());
    }

    std::mutex m_lock;
    Reply m_create { 200, "{\"ok\": true, \"job_id\": \"job-1\"}" };
    QList<Reply> m_status { Reply {
        200, "{\"ok\": true, \"status\": \"done\", \"transcript\": \"T\", \"summary\": \"# S\"}" } };
    QList<Upload> m_uploads;
    QStringList m_statusIDs;
    QList<QByteArray> m_statusIIDs;
};

} // namespace velquin::test

Q_DECLARE_METATYPE(velquin::test::RelayTestPeer::Reply)
