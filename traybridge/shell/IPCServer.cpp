/*
 * Serves the running copy's side of the single-instance check. start() claims the local socket
 * name. Each incoming connection first runs the callback, then gets one framed text, and is then
 * closed.
 */
#include "shell/IPCServer.h"

#include "support/ModalBox.h"
#include "support/UserPaths.h"

#include <QByteArray>
#include <QDataStream>
#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRandomGenerator>

namespace IPC {

Server::Server(QWidget* parent) : QDialog(parent) {}

Server::~Server()
{
    qCritical() << "[Server::~Server] : ";
}

void Server::setCallback(std::function<void()> f)
{
    m_callback = std::move(f);
}

void Server::start()
{
    m_server = new QLocalServer(this);
    const QString name = UserPaths::ipcName();
    // Clears a socket name left by a copy that ended without closing its server; a stale name
    // would make listen() fail.
    QLocalServer::removeServer(name);
    if (!m_server->listen(name)) {
        ModalBox::critical(tr("Inter Process Communications Server"),
                           tr("Unable to start the server: %1.").arg(m_server->errorString()));
        close();
        return;
    }
    // The list holds one entry, so the random choice below always picks it.
    messages << tr("THE APPLICATION IS ALREADY RUNNING");
    connect(m_server, &QLocalServer::newConnection, this, &Server::sendMessages);
}

void Server::sendMessages()
{
    // Runs before the pending connection is taken, so the callback fires even when
    // nextPendingConnection() returns null.
    m_callback();

    QByteArray block;
    QDataStream out(&block, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    // A zero placeholder holds the length slot. After the text is written, the stream seeks back
    // and overwrites it with the block size minus these 4 bytes; e.g. 76 - 4 = 72 for the
    // untranslated text.
    out << quint32(0);
    out << messages.at(int(QRandomGenerator::global()->bounded(quint32(messages.size()))));
    out.device()->seek(0);
    out << quint32(block.size() - int(sizeof(quint32)));

    QLocalSocket* clientConnection = m_server->nextPendingConnection();
    if (!clientConnection)
        return;
    // The socket deletes itself once the disconnect below completes.
    connect(clientConnection, &QLocalSocket::disconnected, clientConnection, &QLocalSocket::deleteLater);
    clientConnection->write(block);
    clientConnection->flush();
    clientConnection->disconnectFromServer();
}

} // namespace IPC
