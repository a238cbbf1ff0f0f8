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
//
// An instance that is quitting (finishing a long recording can take a while) takes no requests:
// it answers that it is quitting, and the later start waits until it has let go and then runs
// itself, so the user's start is never lost in a program about to end.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class HandOver {
        handed,
        quitting, // the running instance is quitting and takes no requests
        noAnswer, // it took the connection but did not answer
        unreachable, // nothing listens (the instance is ending, or has not started listening)
    };
    enum class Outcome {
        claimed, // this process is the one instance now
        handedOver, // the running instance took the request
        stillQuitting, // the running instance is still finishing after the wait
        noAnswer, // an instance holds the lock but does not answer
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the one instance (it then listens for later starts).
    bool claim();
    // claim(), else the request handed to the running instance; when that one is quitting or no
    // longer listens, waits up to `quitWaitMs` for it to let go and claims then. Blocks the
    // calling thread.
    Outcome claimOrHandOver(const QByteArray& request, int quitWaitMs);
    // From now on later starts are told to wait for this one to end.
    void setQuitting();
    // Once the event loop has ended nothing can answer: later starts then find no one listening
    // and wait for the lock.
    void stopListening();

    // Asks the running instance to show its panel.
    static HandOver handOver(const QByteArray& request, int timeoutMs = 5000);

    static QString lockPath();
    static QString socketPath();

signals:
    void requestReceived(const QByteArray& request);

private:
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
    bool m_quitting = false;
};

} // namespace velquin
