#include "App/SingleInstance.h"

#include "Platform/Log.h"
#include "Platform/Paths.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>

namespace velquin {

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine())
                    return;
                const QByteArray request = socket->readLine(256).trimmed();
                if (m_quitting) {
                    qCInfo(logCategory("AppDelegate")).noquote()
                        << "A later start asked for" << request
                        << "while quitting; it waits for this one to end";
                    socket->write("quitting\n");
                    socket->flush();
                    return;
                }
                socket->write("ok\n");
                socket->flush();
                emit requestReceived(request);
            });
        }
    });
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::lockPath()
{
    return paths::privateTemporaryDirectory() + QStringLiteral("/velquin.lock");
}

QString SingleInstance::socketPath()
{
    return paths::privateTemporaryDirectory() + QStringLiteral("/velquin.socket");
}

bool SingleInstance::claim()
{
    if (paths::privateTemporaryDirectory().isEmpty())
        return true; // no private folder: nowhere safe for a lock; the folder's problem is logged
    m_lock = std::make_unique<QLockFile>(lockPath());
    m_lock->setStaleLockTime(0); // stale only when its process is gone
    if (!m_lock->tryLock(0)) {
        m_lock.reset();
        return false;
    }
    QLocalServer::removeServer(socketPath()); // left by a program that ended without cleaning up
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(socketPath()))
        qCWarning(logCategory("AppDelegate"))
            << "Later starts cannot reach this one:" << m_server.errorString();
    return true;
}

void SingleInstance::setQuitting()
{
    m_quitting = true;
}

void SingleInstance::stopListening()
{
    m_server.close();
}

SingleInstance::Outcome SingleInstance::claimOrHandOver(const QByteArray& request, int quitWaitMs)
{
    if (claim())
        return Outcome::claimed;
    const HandOver answer = handOver(request);
    if (answer == HandOver::handed)
        return Outcome::handedOver;
    if (claim())
        return Outcome::claimed; // it ended meanwhile
    if (answer == HandOver::noAnswer)
        return Outcome::noAnswer;
    // It is quitting, or no longer listens because it is ending: the lock goes with its process.
    qCInfo(logCategory("AppDelegate")) << "Waiting for the running Velquin to end";
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < quitWaitMs) {
        if (claim())
            return Outcome::claimed;
        QThread::msleep(100);
    }
    return Outcome::stillQuitting;
}

SingleInstance::HandOver SingleInstance::handOver(const QByteArray& request, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // The first instance may still be starting: try again until the time is up.
    while (clock.elapsed() < timeoutMs) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(500)) {
            socket.write(request + '\n');
            socket.flush();
            if (!socket.waitForReadyRead(std::max<qint64>(100, timeoutMs - clock.elapsed())))
                return HandOver::noAnswer;
            const QByteArray answer = socket.readLine(16).trimmed();
            if (answer == "ok")
                return HandOver::handed;
            if (answer == "quitting")
                return HandOver::quitting;
            return HandOver::noAnswer;
        }
        QThread::msleep(100);
    }
    return HandOver::unreachable;
}

} // namespace velquin
