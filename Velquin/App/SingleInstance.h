#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace velquin {

// One running Velquin per user: two would recover, transcode and process the same files at once.
// The first start holds a lock in the private temporary folder and listens on a local socket
// there; a later start hands its request over to it ("show") and ends.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the one instance (it then listens for later starts).
    bool claim();
    // Asks the running instance to show its panel; true when it answered.
    static bool handOver(const QByteArray& request, int timeoutMs = 5000);

    static QString lockPath();
    static QString socketPath();

signals:
    void requestReceived(const QByteArray& request);

private:
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};

} // namespace velquin
