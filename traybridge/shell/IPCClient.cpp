/*
 * Client side of the single-instance check: it connects to the local socket of a running copy and
 * reads one framed reply, a quint32 length followed by a QDataStream QString. A new reply reaches
 * the owner through the message callback. A failed connection goes to the no-server callback,
 * except when the server simply closes after replying. send() connects to the name from UserPaths;
 * the dialog's own field and Send button connect to a typed name. blockSize carries the length
 * across readyRead signals, so a reply split over several reads is taken only once it is complete.
 */
#include "shell/IPCClient.h"

#include "shell/IPCServer.h"
#include "support/DebugPrefix.h"
#include "support/UserPaths.h"

#include <QDataStream>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

namespace IPC {

Client::Client(QWidget* parent) : QDialog(parent)
{
    m_HostLineEdit = new QLineEdit(QStringLiteral("HostAddr"), this);
    m_SendButton = new QPushButton(tr("Send"), this);
    m_QuitButton = new QPushButton(tr("Quit"), this);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_HostLineEdit);
    layout->addWidget(m_SendButton);
    layout->addWidget(m_QuitButton);

    socket = new QLocalSocket(this);

    connect(m_HostLineEdit, &QLineEdit::textChanged, this, &Client::enableSendMessagesButton);
    connect(m_SendButton, &QPushButton::clicked, this, &Client::request);
    connect(m_QuitButton, &QPushButton::clicked, this, &Client::close);
    connect(socket, SIGNAL(readyRead()), this, SLOT(readMessages()));
    connect(socket, SIGNAL(error(QLocalSocket::LocalSocketError)), this,
            SLOT(displayError(QLocalSocket::LocalSocketError)));
}

void Client::setMessageCallback(std::function<void()> f)
{
    m_messageCallback = std::move(f);
}

void Client::setNoServerCallback(std::function<void()> f)
{
    m_noServerCallback = std::move(f);
}

void Client::send()
{
    // Resetting blockSize and aborting any earlier connection keeps a half-read reply from being
    // parsed as the start of the new one.
    blockSize = 0;
    socket->abort();
    const QString name = UserPaths::ipcName();
    socket->connectToServer(name, QIODevice::ReadWrite);
    // The log line always shows IPC_NAME; the name actually used is added only when it differs.
    tb::shortPrefix(qDebug(), "send", "] : connectToServer(IPC_NAME)") << IPC_NAME;
    if (name != QLatin1String(IPC_NAME))
        tb::shortPrefix(qDebug(), "send", "] : local socket") << name;
}

// The never-shown window's own knock, at the name typed in its field.
void Client::request()
{
    m_SendButton->setEnabled(false);
    blockSize = 0;
    socket->abort();
    socket->connectToServer(m_HostLineEdit->text(), QIODevice::ReadWrite);
}

void Client::readMessages()
{
    QDataStream in(socket);
    // Must match the Qt_4_0 version the server writes with, or the QString would be read in
    // another format.
    in.setVersion(QDataStream::Qt_4_0);

    // The length prefix is read once per reply; while blockSize is nonzero, later calls go
    // straight to the size check.
    if (blockSize == 0) {
        if (socket->bytesAvailable() < qint64(sizeof(quint32)))
            return;
        in >> blockSize;
    }
    // Waits for the whole body. E.g. the untranslated reply THE APPLICATION IS ALREADY RUNNING has
    // 34 characters and takes 4 + 68 = 72 bytes, so blockSize is 72; with fewer bytes available,
    // the call returns and waits for the next readyRead.
    if (socket->bytesAvailable() < qint64(blockSize) || in.atEnd())
        return;

    QString nextMessage;
    in >> nextMessage;
    // Cleared before the repeat check, so the next reply starts with a fresh length prefix.
    blockSize = 0;
    if (nextMessage == m_CurrentMessages) {
        // An empty or repeated text is no hand-over: the block is dropped and
        // no reaction runs (the running copy never sends one).
        qCritical() << "[Client::readMessages] : the answer repeats the last one and is not taken:"
                    << nextMessage;
        return;
    }
    m_CurrentMessages = nextMessage;
    // The message callback must be set before a reply arrives, since calling an empty
    // std::function throws std::bad_function_call.
    m_messageCallback();
}

void Client::displayError(QLocalSocket::LocalSocketError socketError)
{
    switch (socketError) {
    case QLocalSocket::ConnectionRefusedError:
        qCritical()
            << "[Client::displayError] : The connection was refused by the peer. Make sure the <Inter "
               "Process Communications Server> is running, and check that the host name and port settings "
               "are correct.";
        break;
    // The server disconnects right after its reply, so a peer close is expected and does not mean
    // that no server is running.
    case QLocalSocket::PeerClosedError:
        return;
    case QLocalSocket::ServerNotFoundError:
        qCritical() << "[Client::displayError] : The host was not found. Please check the host name and port "
                       "settings.";
        break;
    default:
        qCritical() << "[Client::displayError] : The following error occurred: " << socket->errorString();
        break;
    }
    // Every other error, including refused or not found, tells the owner that no running copy
    // answered.
    m_noServerCallback();
}

void Client::enableSendMessagesButton()
{
    // Re-enables the button that request() disabled, once the field holds text again.
    m_SendButton->setEnabled(!m_HostLineEdit->text().isEmpty());
}

} // namespace IPC
