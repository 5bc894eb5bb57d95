// Drives CTcpServer with real TCP clients on loopback, and the fatal paths in a
// child process (bridge_test_host).

#include "Binary.h"
#include "DebugLines.h"
#include "MessageCapture.h"
#include "SettingsStore.h"
#include "backend/CStableDiffusionManger.h"
#include "bridge/CTcpServer.h"
#include "bridge/OpenFilesLimit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// The read handler's signature as it appears in the server's debug lines. Most patterns below are
// built from it.
const QString kRead = QStringLiteral("void CTcpServer::handleReadyRead(QTcpSocket*)");
using DebugLines::kAddr;
using DebugLines::kTime;
using DebugLines::shortLine;
using DebugLines::timedLine;

// How QDebug writes a text value (quoted, escaped).
QString quoted(const QString& text)
{
    QString out;
    // QDebug quotes and escapes the text, so the patterns expect it in the same form the server's
    // debug lines give.
    QDebug(&out).nospace() << text;
    return out;
}

QString quoted(const QByteArray& bytes)
{
    QString out;
    // The byte-array form is used for the decoded payload, which the server writes as bytes.
    QDebug(&out).nospace() << bytes;
    return out;
}

QString plain(double value)
{
    QString out;
    // QDebug writes a double with at most six significant digits, for example 0.35 as "0.35" and
    // 1.0 as "1". The Start line expects the value in this form.
    QDebug(&out).nospace() << value;
    return out;
}

// Captured lines that match the pattern.
QStringList linesMatching(const MessageCapture& capture, const QString& pattern)
{
    // Each pattern is tested against every captured line. Tests either count the matches or
    // require exactly one.
    return DebugLines::matching(capture.lines(), pattern);
}

// A plug-in stand-in: connects, sends its request in one write and collects
// everything the server sends back.
class Client : public QObject
{
public:
    // A null request sends nothing, which makes a silent connection. When `from` is set, the local
    // end is bound to it first, so the server sees that address as the peer.
    explicit Client(const QByteArray& request = QByteArray(),
                    const QHostAddress& host = QHostAddress::LocalHost,
                    const QHostAddress& from = QHostAddress())
    {
        // Every byte the server sends piles up in data. Tests therefore compare the reply and any
        // later notifications as one run of bytes.
        connect(&socket, &QTcpSocket::readyRead, this, [this] { data += socket.readAll(); });
        connect(&socket, &QTcpSocket::connected, this, [this] { connected = true; });
        connect(&socket, &QTcpSocket::disconnected, this, [this] { closed = true; });
        // A close by the server counts only as closed. Only other socket errors set failed.
        connect(&socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                failed = true;
        });
        if (!from.isNull())
            socket.bind(from);
        socket.connectToHost(host, CTcpServer::port);
        // The request is written before the connection is up. QTcpSocket keeps it buffered and
        // sends it once connected, all in one write.
        if (!request.isNull())
            socket.write(request);
    }

    QTcpSocket socket;
    QByteArray data;
    bool connected = false;
    bool closed = false;
    bool failed = false;
};

// 15 s is the bound for each wait on the event loop in these tests.
constexpr int kWait = 15000;

// Runs the event loop until done() holds or the time is up; true if it holds.
template <typename Done> bool serveUntil(Done done, int ms = kWait)
{
    // Each pass blocks for at most 50 ms waiting for events, so done() is checked often without a
    // busy loop.
    const QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// A bridge_test_host child under an open-files limit, its diagnostic lines in a file.
class LimitedHost
{
public:
    // prlimit starts the host under the limits given as soft:hard, for example "128:128". The
    // host's standard error goes to errFile, so its lines can be counted while it runs.
    LimitedHost(const QString& host, const QString& limits, const QStringList& args, const QString& errFile)
        : m_errFile(errFile)
    {
        process.setStandardErrorFile(errFile);
        process.start(QStringLiteral("prlimit"),
                      QStringList{QStringLiteral("--nofile=") + limits, host} + args);
    }
    // Killing and waiting here means a failed check never leaves a host holding the port for the
    // next test.
    ~LimitedHost()
    {
        process.kill();
        process.waitForFinished(kWait);
    }

    // Waits for a line of its standard output.
    bool waitFor(const QByteArray& line)
    {
        // Output read so far stays in m_out, so a line split across reads is still found. A host
        // that has ended also stops the wait, and the final check tells the two cases apart.
        return serveUntil([&] {
                   m_out += process.readAllStandardOutput();
                   return m_out.contains(line + '\n') || process.state() == QProcess::NotRunning;
               }) &&
               m_out.contains(line + '\n');
    }

    // Reads the whole file again on each call and counts every occurrence. Returns 0 while the
    // file can't be opened.
    int countInErr(const QByteArray& text) const
    {
        QFile file(m_errFile);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return file.readAll().count(text);
    }

    // The soft and hard open-files limits in force, as /proc shows them.
    QString openFilesLimits() const
    {
        QFile limits(QStringLiteral("/proc/%1/limits").arg(process.processId()));
        if (!limits.open(QIODevice::ReadOnly))
            return QString();
        for (const QByteArray& line : limits.readAll().split('\n')) {
            // mid(26) skips the name column, leaving the soft value, the hard value and the unit,
            // for example "1024 1024 files".
            if (line.startsWith("Max open files"))
                return QString::fromLatin1(line.mid(26).simplified());
        }
        return QString();
    }

    QProcess process;

private:
    QString m_errFile;
    QByteArray m_out;
};

} // namespace

// init gives each test a new capture. cleanup restores the request wait that some tests shorten,
// and waits until every connection has gone before destroying the server.
class TestCTcpServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loopbackRule_data();
    void loopbackRule();
    void requestReplies_data();
    void requestReplies();
    void promptPayloads_data();
    void promptPayloads();
    void runBatchFileRequestStartsTheBatchFile();
    void loopbackPeersAreServed_data();
    void loopbackPeersAreServed();
    void badRequestsCloseOnlyTheirConnection_data();
    void badRequestsCloseOnlyTheirConnection();
    void notificationsReachEveryOpenConnection_data();
    void notificationsReachEveryOpenConnection();
    void closedConnectionLeavesTheList();
    void notificationWithoutConnectionsGoesNowhere();
    void connectionLifecycleLines();
    void destructionClosesOpenConnections();
    void nonLoopbackPeerIsRefused_data();
    void nonLoopbackPeerIsRefused();
    void notificationsWaitForTheReply();
    void connectionCapFollowsOpenFilesLimit_data();
    void connectionCapFollowsOpenFilesLimit();
    void connectionCapClosesOldestWaitingFirst();
    void floodsUnderOpenFilesLimitLeaveTheServerUp();
    void descriptorExhaustion_data();
    void descriptorExhaustion();
    void peerThatNeverReadsIsClosed();
    void progressReachesTwoHundredConnections();
    void portTakenEndsWithBoxAndExitCode1();
    void runBatchFileWithoutSettingEndsWithExitCode1();

private:
    void startServer();
    QString hostPath() const;
    QProcessEnvironment hostEnvironment(const QString& boxLog) const;

    QTemporaryDir m_home;
    QTemporaryDir m_registry;
    QString m_boxLog;
    std::unique_ptr<MessageCapture> m_capture;
    std::unique_ptr<CTcpServer> m_server;
};

void TestCTcpServer::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(m_registry.isValid());
    // HOME, the settings root and the box log point into temporary directories. The child hosts
    // inherit them through the system environment.
    qputenv("HOME", m_home.path().toLocal8Bit());
    qputenv("TRAYBRIDGE_REGISTRY_ROOT", m_registry.path().toLocal8Bit());
    m_boxLog = m_home.filePath(QStringLiteral("boxes.log"));
    qputenv("TRAYBRIDGE_BOX_LOG", m_boxLog.toLocal8Bit());
    // The floods below hold hundreds of client sockets in this process.
    QVERIFY(tb::raiseOpenFilesLimit());
}

void TestCTcpServer::init()
{
    // A new capture per test, so line counts never include an earlier test's lines.
    m_capture = std::make_unique<MessageCapture>();
}

void TestCTcpServer::cleanup()
{
    // Puts back the default after tests that shorten it, such as the 300 ms of the silent row.
    CTcpServer::setRequestWaitForTests(CTcpServer::requestWaitMs);
    if (m_server) {
        // The test's clients are gone; let their connections leave before the server does.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 0, kWait);
        m_server.reset();
    }
    m_capture.reset();
}

void TestCTcpServer::startServer()
{
    m_server = std::make_unique<CTcpServer>();
    // Each test that talks to the server starts it here. A server not listening on
    // CTcpServer::port ends the test at once.
    QVERIFY(m_server->isListening());
}

QString TestCTcpServer::hostPath() const
{
    return binary(QStringLiteral("bridge_test_host"));
}

QProcessEnvironment TestCTcpServer::hostEnvironment(const QString& boxLog) const
{
    // Starts from this process's environment, so HOME and the settings root set in initTestCase
    // carry over. Only the box log is replaced with the test's own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TRAYBRIDGE_BOX_LOG"), boxLog);
    return env;
}

void TestCTcpServer::loopbackRule_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("served");

    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("bottom of 127/8") << "127.0.0.0" << true;
    QTest::newRow("top of 127/8") << "127.255.255.255" << true;
    QTest::newRow("127.10.20.30") << "127.10.20.30" << true;
    QTest::newRow("just below 127/8") << "126.255.255.255" << false;
    QTest::newRow("just above 127/8") << "128.0.0.0" << false;
    QTest::newRow("private LAN") << "192.168.1.20" << false;
    QTest::newRow("10/8") << "10.0.0.1" << false;
    QTest::newRow("IPv4 any") << "0.0.0.0" << false;
    QTest::newRow("IPv6 loopback") << "::1" << true;
    QTest::newRow("IPv6 loopback, long form") << "0:0:0:0:0:0:0:1" << true;
    QTest::newRow("IPv4-mapped loopback") << "::ffff:127.0.0.1" << true;
    QTest::newRow("IPv4-mapped 127/8") << "::ffff:127.200.0.9" << true;
    QTest::newRow("IPv4-mapped LAN") << "::ffff:192.168.1.20" << false;
    QTest::newRow("IPv4-compatible 127.0.0.1 is not loopback") << "::127.0.0.1" << false;
    QTest::newRow("IPv6 any") << "::" << false;
    QTest::newRow("::2") << "::2" << false;
    QTest::newRow("1::1") << "1::1" << false;
    QTest::newRow("link-local") << "fe80::1" << false;
    QTest::newRow("unique local") << "fd00::1" << false;
    QTest::newRow("null address") << "" << false;
}

void TestCTcpServer::loopbackRule()
{
    QFETCH(QString, address);
    QFETCH(bool, served);
    const QHostAddress parsed(address);
    // Confirms each row really parsed. Only the empty row may give a null address.
    QCOMPARE(parsed.isNull(), address.isEmpty());
    QCOMPARE(CTcpServer::isLoopbackPeer(parsed), served);
}

void TestCTcpServer::requestReplies_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    // Patterns of lines the dispatch must write, besides "Received message:".
    QTest::addColumn<QStringList>("lines");

    // A read-handler line with nothing after "] : ".
    const QString noStatusLine = shortLine(kRead, QStringLiteral("] : "));
    // The AHTUNG form of the Received message line, expected for the batch-status and skip
    // requests.
    auto ahtung = [](const QString& message) {
        return shortLine(kRead, QStringLiteral("] : AHTUNG "),
                         {QStringLiteral("Received message:"), quoted(message)});
    };

    QTest::newRow("ping") << QByteArray("MSG_PING_SYSTRAY_GUI") << QByteArray("MSG_PING_SYSTRAY_GUI")
                          << QStringList{noStatusLine};
    // Leading and trailing white space is trimmed before the command is matched, whether ASCII or
    // Unicode, and a zero byte ends the request. Each of these rows is therefore answered as a
    // plain ping.
    QTest::newRow("ping, blanks before, CR LF after")
        << QByteArray("   MSG_PING_SYSTRAY_GUI\r\n") << QByteArray("MSG_PING_SYSTRAY_GUI")
        << QStringList{noStatusLine};
    QTest::newRow("ping, tab, vertical tab, form feed")
        << QByteArray("\t\v\fMSG_PING_SYSTRAY_GUI \n") << QByteArray("MSG_PING_SYSTRAY_GUI")
        << QStringList{noStatusLine};
    QTest::newRow("ping, Unicode spaces")
        << QString(QChar(0x00A0) + QStringLiteral("MSG_PING_SYSTRAY_GUI") + QChar(0x3000) + QChar(0x2003))
               .toUtf8()
        << QByteArray("MSG_PING_SYSTRAY_GUI") << QStringList{noStatusLine};
    // The explicit length of 28 (20 command bytes, the zero and "garbage") keeps the bytes after
    // the zero in the request.
    QTest::newRow("ping, text after a zero byte is cut")
        << QByteArray("MSG_PING_SYSTRAY_GUI\0garbage", 28) << QByteArray("MSG_PING_SYSTRAY_GUI")
        << QStringList{noStatusLine};
    QTest::newRow("load status, refreshed record")
        << QByteArray("get_load_status") << QByteArray("STABLE_DIFFUSION_NOT_WORK")
        << QStringList{noStatusLine};
    // No batch file has been started in this process, so its status reads as not initialised.
    QTest::newRow("batch file status")
        << QByteArray("REQUEST_STATUS_RUNBAT") << QByteArray("m_stablediffusion_status->don't INIT")
        << QStringList{ahtung(QStringLiteral("REQUEST_STATUS_RUNBAT"))};
    QTest::newRow("skip") << QByteArray(" REQUEST_SKIP_GENERATION\n") << QByteArray("OK_SKIP_GENERATION")
                          << QStringList{ahtung(QStringLiteral(" REQUEST_SKIP_GENERATION\n"))};
    QTest::newRow("is running") << QByteArray("MSG_IS_STABLEDIFFUSION_RUNNING")
                                << QByteArray("STABLE_DIFFUSION_NOT_WORK")
                                << QStringList{timedLine(
                                       kRead, {QStringLiteral("[step 2] send: "),
                                               quoted(QStringLiteral("STABLE_DIFFUSION_NOT_WORK"))})};
    // The reply is the fixed prefix with the status appended directly, with no separator.
    QTest::newRow("load status with prefix, no separator")
        << QByteArray("MSG_GET_STATUS_LOAD_STABLEDIFFUSION\r\n")
        << QByteArray("RESPONSE_STATUS_LOADSTABLE_DIFFUSION_NOT_WORK")
        << QStringList{timedLine(
               kRead, {QStringLiteral("send: "), quoted(QStringLiteral("STABLE_DIFFUSION_NOT_WORK"))})};
}

void TestCTcpServer::requestReplies()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, lines);
    startServer();

    Client client(request);
    QTRY_COMPARE_WITH_TIMEOUT(client.data, reply, kWait);
    QVERIFY(!client.closed);

    // constData() ends at the first zero byte. The zero-byte row therefore expects the Received
    // line to show only the command.
    const QString received = QString::fromUtf8(request.constData());
    QCOMPARE(linesMatching(*m_capture, shortLine(kRead, QStringLiteral("] : "),
                                                 {QStringLiteral("Received message:"), quoted(received)}))
                 .size(),
             1);
    // Each extra pattern must appear exactly once. The retry lets lines written after the reply
    // come in.
    for (const QString& pattern : qAsConst(lines))
        QTRY_COMPARE_WITH_TIMEOUT(linesMatching(*m_capture, pattern).size(), 1, kWait);
    QVERIFY(!m_capture->contains(QStringLiteral("AHTUNG UNKNOW MSG")));
    QCOMPARE(m_server->clientCount(), 1); // answered connections stay open
}

void TestCTcpServer::promptPayloads_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("payload");

    const QByteArray json = QByteArray(R"({"prompt":"a red brick wall, seamless","steps":20,"width":512,)"
                                       R"("height":512,"negative_prompt":"blurry, text"})");
    const QByteArray base64 = json.toBase64();
    QByteArray wrapped; // as a mail encoder would send it: 76 characters per line
    for (int i = 0; i < base64.size(); i += 76)
        wrapped += base64.mid(i, 76) + "\n";
    // The JSON must be long enough that the wrapped form has more than one line, otherwise the
    // line-feed rows would test nothing.
    QVERIFY(base64.size() > 76);

    QTest::newRow("plain") << "prompt:" + base64 << json;
    QTest::newRow("line feeds every 76 characters") << "prompt:" + wrapped << json;
    QTest::newRow("CR LF line ends") << "prompt:" + QByteArray(wrapped).replace("\n", "\r\n") << json;
    QTest::newRow("trailing line feed") << "prompt:" + base64 + "\n" << json;
    // Blanks anywhere in the payload are ignored when it is decoded.
    QTest::newRow("blanks inside") << "prompt: " + base64.left(8) + " " + base64.mid(8) + " " << json;
    // Only what follows "prompt:" is decoded, whatever comes before the mark.
    QTest::newRow("text before the mark is ignored") << "plug-in v2 prompt:" + base64 << json;
    QTest::newRow("empty payload") << QByteArray("prompt:") << QByteArray();
    QTest::newRow("empty payload, line feed") << QByteArray("prompt:\n") << QByteArray();
    QTest::newRow("empty object") << QByteArray("prompt:e30=") << QByteArray("{}");
    // Missing "=" padding still decodes, so "e30" gives "{}" like "e30=".
    QTest::newRow("padding left out") << QByteArray("prompt:e30") << QByteArray("{}");
    QTest::newRow("non-ASCII text") << "prompt:" +
                                           QStringLiteral(u"{\"prompt\":\"кирпич\"}").toUtf8().toBase64()
                                    << QStringLiteral(u"{\"prompt\":\"кирпич\"}").toUtf8();
    QTest::newRow("command name before the mark is a prompt")
        << "MSG_PING_SYSTRAY_GUI prompt:" + base64 << json;
    // A second "prompt:" does not start anything new. The whole remainder, mark included, is
    // decoded as one payload, giving the bytes in the row.
    QTest::newRow("only the first mark counts")
        << QByteArray("prompt:e30=prompt:") << QByteArray("{})\xae\x89\xa9");
}

void TestCTcpServer::promptPayloads()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, payload);
    startServer();

    // The payload must reach the server's GUI-thread slot, not just be emitted.
    QList<QByteArray> onGuiThread;
    // The lambda appends each payload delivered on this thread. Exactly one must arrive per
    // request.
    connect(m_server.get(), &CTcpServer::signal_start_post_request, this,
            [&onGuiThread](const QByteArray& p) { onGuiThread << p; });

    Client client(request);
    // The reply to a prompt request is this fixed text, not an echo of the payload.
    const QByteArray started("IMAGE_GENERATION_PROCESS_STARTED");
    // Notifications may follow the reply on the same connection.
    QTRY_VERIFY_WITH_TIMEOUT(client.data.size() >= started.size(), kWait);
    QCOMPARE(client.data.left(started.size()), started);
    QTRY_COMPARE_WITH_TIMEOUT(onGuiThread.size(), 1, kWait);
    QCOMPARE(onGuiThread.first(), payload);

    // The read handler must write three lines once each: the payload as QDebug shows bytes, the
    // same payload as plain text cut at a zero byte, and the socket's address.
    QCOMPARE(linesMatching(*m_capture, shortLine(kRead, QStringLiteral("] : decodedPayload.QByteArray="),
                                                 {quoted(payload)}))
                 .size(),
             1);
    QCOMPARE(linesMatching(*m_capture,
                           shortLine(kRead, QStringLiteral("] : decodedPayload.toStdString().c_str()="),
                                     {QString::fromUtf8(payload.constData())}))
                 .size(),
             1);
    QCOMPARE(linesMatching(*m_capture, shortLine(kRead, QStringLiteral("] : clientSocket="), {kAddr})).size(),
             1);
    // start_post_request is the slot the signal leads to. Its timed line shows the slot actually
    // ran.
    QTRY_COMPARE_WITH_TIMEOUT(
        linesMatching(*m_capture,
                      timedLine(QStringLiteral("void CTcpServer::start_post_request(QByteArray)")))
            .size(),
        1, kWait);
    QVERIFY(!m_capture->contains(QStringLiteral("AHTUNG UNKNOW MSG")));
}

void TestCTcpServer::runBatchFileRequestStartsTheBatchFile()
{
    // The batch script only writes this marker, so the marker's existence shows the server really
    // ran the file.
    const QString marker = m_home.filePath(QStringLiteral("batch-ran"));
#ifdef Q_OS_WIN
    const QString script = m_home.filePath(QStringLiteral("webui-user.bat"));
    {
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            QStringLiteral("@echo ran> \"%1\"\r\n").arg(QDir::toNativeSeparators(marker)).toLocal8Bit());
    }
#else
    const QString script = m_home.filePath(QStringLiteral("webui-user.sh"));
    {
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("#!/bin/sh\necho ran > '%1'\n").arg(marker).toUtf8());
        file.close();
        QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    }
#endif
    // The server takes the script's path from this setting. encodeName gives the file name in the
    // file system's encoding.
    QVERIFY(SettingsStore::write(m_registry.path(), QStringLiteral("path_stable_difusson_bat"),
                                 QFile::encodeName(script)));

    startServer();
    // The counter is read before the run. The status reply after it must carry this value plus
    // one.
    const int counterBefore = launch_counter;
    {
        // The client lives only inside this block, so its connection closes once the reply has
        // arrived.
        Client client("REQUEST_TO_RUN_RUNBAT");
        QTRY_COMPARE_WITH_TIMEOUT(client.data, QByteArray("OK_RECOV_START_TCP_SEVER"), kWait);
    }
    QVERIFY(m_capture->contains(
        QStringLiteral("] : 'REQUEST_TO_START_TCP_SEVER' send 'OK_RECOV_START_TCP_SEVER'")));
    // The script runs apart from the reply, so the test waits for the marker to appear.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), kWait);

    // The manager now follows the launch; the plug-in's next status request shows it.
    Client status("MSG_IS_STABLEDIFFUSION_RUNNING");
    QTRY_COMPARE_WITH_TIMEOUT(
        status.data, QStringLiteral("STABLE_DIFFUSION_LAUNCH_PROCESS : %1").arg(counterBefore + 1).toUtf8(),
        kWait);
    // Removing the setting again means later tests find no batch path.
    QVERIFY(SettingsStore::remove(m_registry.path(), QStringLiteral("path_stable_difusson_bat")));
}

void TestCTcpServer::loopbackPeersAreServed_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("from");

    QTest::newRow("127.0.0.1") << "127.0.0.1"
                               << "";
    QTest::newRow("127.0.0.2 from itself") << "127.0.0.2"
                                           << "127.0.0.2";
    QTest::newRow("::1") << "::1"
                         << "";
    QTest::newRow("IPv4-mapped over IPv6") << "::ffff:127.0.0.1"
                                           << "";
}

void TestCTcpServer::loopbackPeersAreServed()
{
    QFETCH(QString, target);
    QFETCH(QString, from);
    startServer();

    Client client("MSG_PING_SYSTRAY_GUI", QHostAddress(target),
                  from.isEmpty() ? QHostAddress() : QHostAddress(from));
    QTRY_VERIFY_WITH_TIMEOUT(client.connected || client.failed, kWait);
    // A host without IPv6 or without the extra loopback address can't connect at all. Such a row
    // is skipped, not failed.
    if (!client.connected)
        QSKIP(
            qPrintable(QStringLiteral("cannot reach %1 here: %2").arg(target, client.socket.errorString())));
    QTRY_COMPARE_WITH_TIMEOUT(client.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QVERIFY(!m_capture->contains(QStringLiteral("not a loopback peer")));
}

void TestCTcpServer::badRequestsCloseOnlyTheirConnection_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("mode"); // "send", "close" (closed before sending), "silent"

    QTest::newRow("garbage") << QByteArray("hello there") << "send";
    QTest::newRow("one stray byte") << QByteArray("x") << "send";
    QTest::newRow("command in lower case") << QByteArray("msg_ping_systray_gui") << "send";
    // A command must be the whole request. Any text after it makes the request unknown.
    QTest::newRow("command followed by text") << QByteArray("MSG_PING_SYSTRAY_GUI x") << "send";
    QTest::newRow("prompt mark in upper case") << QByteArray("PROMPT:e30=") << "send";
    QTest::newRow("only white space") << QByteArray(" \r\n\t") << "send";
    // The explicit length of 21 keeps the command after the leading zero. Cut at that zero, the
    // request is empty.
    QTest::newRow("zero byte first") << QByteArray("\0MSG_PING_SYSTRAY_GUI", 21) << "send";
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\xfd") << "send";
    QTest::newRow("closed before sending") << QByteArray() << "close";
    QTest::newRow("silent past the wait") << QByteArray() << "silent";
}

void TestCTcpServer::badRequestsCloseOnlyTheirConnection()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, mode);
    startServer();

    // A connection that is open before the bad one must keep being served.
    Client bystander("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(bystander.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);

    // Cuts the request wait to 300 ms, so the silent connection is given up quickly instead of
    // after the default.
    if (mode == QLatin1String("silent"))
        CTcpServer::setRequestWaitForTests(300);
    {
        // In the close and silent modes no request is sent. Close mode drops the connection as
        // soon as it is up.
        Client bad(mode == QLatin1String("send") ? request : QByteArray());
        if (mode == QLatin1String("close")) {
            QTRY_VERIFY_WITH_TIMEOUT(bad.connected, kWait);
            bad.socket.disconnectFromHost();
        }
        // The server closes this one connection without a reply.
        QTRY_VERIFY_WITH_TIMEOUT(bad.closed, kWait);
        QCOMPARE(bad.data, QByteArray());
        // The server's close must not show as an error, since RemoteHostClosedError is not counted
        // as a failure.
        QVERIFY(!bad.failed);
    }
    // Every mode, whether garbage, an early close or silence, ends in exactly one unknown-message
    // line.
    QTRY_COMPARE_WITH_TIMEOUT(
        linesMatching(*m_capture, shortLine(kRead, QStringLiteral("] : AHTUNG UNKNOW MSG"))).size(), 1,
        kWait);
    // Only the bystander remains. The bad connection is gone from the server's list.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 1, kWait);
    CTcpServer::setRequestWaitForTests(CTcpServer::requestWaitMs);

    Client after("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(after.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);

    // Both remaining connections get the progress report straight after their own reply.
    m_server->progress_txt2img_for_c4d(0.5);
    QTRY_COMPARE_WITH_TIMEOUT(bystander.data, QByteArray("MSG_PING_SYSTRAY_GUIPROGRESS_TXT2IMG:0.5"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(after.data, QByteArray("MSG_PING_SYSTRAY_GUIPROGRESS_TXT2IMG:0.5"), kWait);
    QVERIFY(!bystander.closed);
}

void TestCTcpServer::notificationsReachEveryOpenConnection_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QStringList>("lines"); // the relay's line, then the line each connection writes

    const QString progressF = QStringLiteral("void CTcpServer::progress_txt2img_for_c4d(double)");
    const QString progressL = QStringLiteral("CTcpServer::progress_txt2img_for_c4d(double)::<lambda()>");
    // Each progress row expects two lines: the relay's Start line with the value as QDebug writes
    // it, and a per-connection line with the sent text quoted.
    auto progressRow = [&](const char* name, double value, const char* sent) {
        QTest::newRow(name) << "progress" << value << QString() << QByteArray(sent)
                            << QStringList{
                                   shortLine(progressF, QStringLiteral("] : Start :"), {plain(value)}),
                                   shortLine(progressL, QStringLiteral("] str388 before send <"),
                                             {quoted(QString::fromUtf8(sent)), QStringLiteral(">")})};
    };
    progressRow("progress 0.35", 0.35, "PROGRESS_TXT2IMG:0.35");
    progressRow("progress 1", 1.0, "PROGRESS_TXT2IMG:1");
    progressRow("progress 0", 0.0, "PROGRESS_TXT2IMG:0");
    // The sent text uses at most six significant digits and switches to exponent form for very
    // small or large values. For example, 0.123456789 is sent as 0.123457 and 1234567 as
    // 1.23457e+06.
    progressRow("progress 0.00001", 0.00001, "PROGRESS_TXT2IMG:1e-05");
    progressRow("progress, six significant digits", 0.123456789, "PROGRESS_TXT2IMG:0.123457");
    progressRow("progress, trailing zeros dropped", 0.5000001, "PROGRESS_TXT2IMG:0.5");
    progressRow("progress, large", 1234567.0, "PROGRESS_TXT2IMG:1.23457e+06");

    // The non-ASCII path checks that the text goes out as UTF-8, with the fixed prefix in front.
    const QString path = QStringLiteral(u"/home/ольга/Documents/AI_TEXTURES/FULL_RES/1718000000123.png");
    QTest::newRow("image saved")
        << "saved" << 0.0 << path << QString(QStringLiteral("IMAGE_SAVED_SUCCESSFULLY: ") + path).toUtf8()
        << QStringList{shortLine(QStringLiteral("void CTcpServer::txt2img_finished_for_c4d(QString)"),
                                 QStringLiteral("] : Start")),
                       shortLine(QStringLiteral("CTcpServer::txt2img_finished_for_c4d(QString)::<lambda()>"),
                                 QStringLiteral("] str372 before send "),
                                 {quoted(QStringLiteral("IMAGE_SAVED_SUCCESSFULLY: ") + path)})};
    // Error text is sent exactly as given, with no prefix.
    const QString error = QStringLiteral(u"Connection refused — «7860»");
    QTest::newRow("error, text unchanged")
        << "error" << 0.0 << error << error.toUtf8()
        << QStringList{shortLine(QStringLiteral("void CTcpServer::progress_txt2img_error(QString)"),
                                 QStringLiteral("] : Start :"), {quoted(error)}),
                       shortLine(QStringLiteral("CTcpServer::progress_txt2img_error(QString)::<lambda()>"),
                                 QStringLiteral("] before send '"), {quoted(error), QStringLiteral("'")})};
}

void TestCTcpServer::notificationsReachEveryOpenConnection()
{
    QFETCH(QString, kind);
    QFETCH(double, progress);
    QFETCH(QString, text);
    QFETCH(QByteArray, sent);
    QFETCH(QStringList, lines);
    startServer();

    Client first("MSG_PING_SYSTRAY_GUI");
    Client second("REQUEST_SKIP_GENERATION");
    QTRY_COMPARE_WITH_TIMEOUT(first.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(second.data, QByteArray("OK_SKIP_GENERATION"), kWait);
    // A second request on an answered connection is never read.
    first.socket.write("MSG_PING_SYSTRAY_GUI");
    Client probe("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(probe.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    // The second request written on the first connection neither closes it nor adds a connection,
    // so three remain.
    QCOMPARE(m_server->clientCount(), 3);

    auto notify = [&] {
        if (kind == QLatin1String("progress"))
            m_server->progress_txt2img_for_c4d(progress);
        else if (kind == QLatin1String("saved"))
            m_server->txt2img_finished_for_c4d(text);
        else
            m_server->progress_txt2img_error(text);
    };
    // Every connection gets the text right after its own reply. For the first connection, that
    // includes the second request it sent.
    notify();
    QTRY_COMPARE_WITH_TIMEOUT(first.data, "MSG_PING_SYSTRAY_GUI" + sent, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(second.data, "OK_SKIP_GENERATION" + sent, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(probe.data, "MSG_PING_SYSTRAY_GUI" + sent, kWait);
    // The relay's line is written once per notification, and the per-connection line once for each
    // of the three connections.
    QCOMPARE(linesMatching(*m_capture, lines.at(0)).size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(linesMatching(*m_capture, lines.at(1)).size(), 3, kWait);

    // Back-to-back notifications run together on the wire, in order.
    notify();
    QTRY_COMPARE_WITH_TIMEOUT(first.data, "MSG_PING_SYSTRAY_GUI" + sent + sent, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(second.data, "OK_SKIP_GENERATION" + sent + sent, kWait);
}

void TestCTcpServer::closedConnectionLeavesTheList()
{
    startServer();
    Client staying("MSG_PING_SYSTRAY_GUI");
    // Held by pointer so it can be destroyed partway through the test.
    auto leaving = std::make_unique<Client>("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(staying.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(leaving->data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QCOMPARE(m_server->clientCount(), 2);

    // Disconnecting before destroying lets the server see the close and drop the connection from
    // its list.
    leaving->socket.disconnectFromHost();
    leaving.reset();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 1, kWait);
    QCOMPARE(
        linesMatching(*m_capture, shortLine(QStringLiteral("void CTcpServer::handleClientDisconnected()"),
                                            QStringLiteral("] :  clientSocket="), {kAddr}))
            .size(),
        1);

    m_server->progress_txt2img_for_c4d(0.25);
    m_server->txt2img_finished_for_c4d(QStringLiteral("/tmp/a.png"));
    QTRY_COMPARE_WITH_TIMEOUT(
        staying.data,
        QByteArray("MSG_PING_SYSTRAY_GUIPROGRESS_TXT2IMG:0.25IMAGE_SAVED_SUCCESSFULLY: /tmp/a.png"), kWait);
    // One write per remaining connection and notification, none for the gone one.
    QCOMPARE(m_capture->count(QStringLiteral("] str388 before send <")), 1);
    QCOMPARE(m_capture->count(QStringLiteral("] str372 before send ")), 1);
}

void TestCTcpServer::notificationWithoutConnectionsGoesNowhere()
{
    startServer();
    QCOMPARE(m_server->clientCount(), 0);
    // With no connections, each of the three calls still writes its Start line, but no send line.
    m_server->progress_txt2img_for_c4d(0.75);
    m_server->txt2img_finished_for_c4d(QStringLiteral("/tmp/old.png"));
    m_server->progress_txt2img_error(QStringLiteral("old error"));
    QCOMPARE(m_capture->count(QStringLiteral("] : Start")), 3);

    // A later connection gets its reply and later reports only.
    Client late("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(late.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    m_server->progress_txt2img_for_c4d(0.8);
    QTRY_COMPARE_WITH_TIMEOUT(late.data, QByteArray("MSG_PING_SYSTRAY_GUIPROGRESS_TXT2IMG:0.8"), kWait);
    // Only the 0.8 report was sent. The three earlier ones reached no one and are not replayed to
    // the later connection.
    QCOMPARE(m_capture->count(QStringLiteral("before send")), 1);
}

void TestCTcpServer::connectionLifecycleLines()
{
    startServer();
    // The constructor writes its line once.
    QCOMPARE(linesMatching(*m_capture, shortLine(QStringLiteral("CTcpServer::CTcpServer(QObject*)"),
                                                 QStringLiteral("] : ")))
                 .size(),
             1);

    auto client = std::make_unique<Client>("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(client->data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);

    const QString lambda = QStringLiteral("CTcpServer::incomingConnection(qintptr)::<lambda()>");
    // The accept line names two addresses, the second after "&clientSocket=". Exactly one such
    // line must exist for the single client.
    const QStringList accepted = linesMatching(
        *m_capture, shortLine(QStringLiteral("virtual void CTcpServer::incomingConnection(qintptr)"),
                              QStringLiteral("] : "), {kAddr, QStringLiteral(" &clientSocket="), kAddr}));
    QCOMPARE(accepted.size(), 1);
    const QStringList order{
        shortLine(lambda, QStringLiteral("] : clientSocket->waitForReadyRead();")),
        shortLine(lambda, QStringLiteral("] : handleReadyRead")),
        shortLine(kRead, QStringLiteral("] : "),
                  {QStringLiteral("Received message:"), quoted(QStringLiteral("MSG_PING_SYSTRAY_GUI"))})};
    // Accept, wait, dispatch: in this order.
    for (const QString& pattern : order)
        QCOMPARE(linesMatching(*m_capture, pattern).size(), 1);
    QString missing;
    // The patterns are searched in order, starting from the accept line's position. If they are
    // not found in order, the text inOrder leaves in `missing` becomes the failure message.
    QVERIFY2(DebugLines::inOrder(m_capture->lines(), order, m_capture->lines().indexOf(accepted.first()),
                                 &missing),
             qPrintable(missing));

    // The socket named at accept time is the one forgotten at disconnect.
    const QString socketAddress = QRegularExpression(QStringLiteral("&clientSocket= (0x[0-9a-f]+)$"))
                                      .match(accepted.first())
                                      .captured(1);
    QVERIFY(!socketAddress.isEmpty());
    client.reset();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 0, kWait);
    // The disconnect line must name that same address exactly once.
    QCOMPARE(
        m_capture->count(QStringLiteral("[ void CTcpServer::handleClientDisconnected() ] :  clientSocket= ") +
                         socketAddress),
        1);
}

void TestCTcpServer::destructionClosesOpenConnections()
{
    startServer();
    Client first("MSG_PING_SYSTRAY_GUI");
    Client second("get_load_status");
    QTRY_COMPARE_WITH_TIMEOUT(first.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(second.data, QByteArray("STABLE_DIFFUSION_NOT_WORK"), kWait);

    // The destructor writes one line per open socket, so two lines for the two clients here.
    m_server.reset();
    QCOMPARE(linesMatching(*m_capture, shortLine(QStringLiteral("virtual CTcpServer::~CTcpServer()"),
                                                 QStringLiteral("] : &socket="), {kAddr}))
                 .size(),
             2);
    // Both clients see a normal close, not an error.
    QTRY_VERIFY_WITH_TIMEOUT(first.closed && second.closed, kWait);
    QVERIFY(!first.failed && !second.failed);

    // The port is free again.
    startServer();
}

void TestCTcpServer::nonLoopbackPeerIsRefused_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("cidr");

    QTest::newRow("IPv4") << "192.0.2.7"
                          << "192.0.2.7/32";
    QTest::newRow("IPv6") << "fd00::7"
                          << "fd00::7/128";
}

void TestCTcpServer::nonLoopbackPeerIsRefused()
{
    QFETCH(QString, address);
    QFETCH(QString, cidr);

    // Only inside a network namespace of our own (scripts/isolated), where lo is
    // the only interface, may the test give lo an address.
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    // A single interface that is not loopback is enough to skip the test.
    for (const QNetworkInterface& nif : interfaces) {
        if (!nif.flags().testFlag(QNetworkInterface::IsLoopBack))
            QSKIP("needs a private network namespace (run the test through scripts/isolated)");
    }
    const QStringList add{QStringLiteral("addr"), QStringLiteral("add"), cidr, QStringLiteral("dev"),
                          QStringLiteral("lo")};
    QProcess ip;
    // nodad is added only for IPv6, which is recognised by the colon in the CIDR. It makes the
    // address usable at once instead of after duplicate address detection.
    ip.start(QStringLiteral("ip"),
             add + (cidr.contains(QLatin1Char(':')) ? QStringList{QStringLiteral("nodad")} : QStringList{}));
    // If the address can't be added, for example without the right to change addresses, the test
    // is skipped with ip's error text.
    if (!ip.waitForFinished(kWait) || ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("cannot add %1 to lo here: %2")
                             .arg(cidr, QString::fromLocal8Bit(ip.readAllStandardError()).trimmed())));
    // The destructor deletes the address on every way out of the function, including a failed
    // check, which returns early.
    struct Remove
    {
        QString cidr;
        ~Remove()
        {
            QProcess::execute(QStringLiteral("ip"), {QStringLiteral("addr"), QStringLiteral("del"), cidr,
                                                     QStringLiteral("dev"), QStringLiteral("lo")});
        }
    } remove{cidr};

    startServer();
    const QHostAddress outsider(address);
    // Both the target and the local end are the outsider address, so the server sees a peer
    // outside loopback over lo.
    Client refused("MSG_PING_SYSTRAY_GUI", outsider, outsider);
    QTRY_VERIFY_WITH_TIMEOUT(refused.closed || refused.failed, kWait);
    if (!refused.connected)
        QSKIP(qPrintable(
            QStringLiteral("cannot connect from %1 here: %2").arg(address, refused.socket.errorString())));
    QCOMPARE(refused.data, QByteArray());
    // An IPv4 peer of the dual-stack socket shows in its IPv4-mapped form.
    QString refusal = shortLine(QStringLiteral("virtual void CTcpServer::incomingConnection(qintptr)"),
                                QStringLiteral("] : refused, not a loopback peer:"));
    refusal.chop(1); // the closing "$"
    // The escaped address may carry an optional "::ffff:" prefix, as in "(::ffff:)?192\.0\.2\.7".
    refusal += QStringLiteral(" \"(::ffff:)?%1\"$").arg(QRegularExpression::escape(address));
    QTRY_COMPARE_WITH_TIMEOUT(linesMatching(*m_capture, refusal).size(), 1, kWait);
    // The refused peer is closed before its request is read, so no Received line exists.
    QVERIFY(!m_capture->contains(QStringLiteral("Received message:")));
    QCOMPARE(m_server->clientCount(), 0);

    Client local("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(local.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
}

void TestCTcpServer::notificationsWaitForTheReply()
{
    startServer();
    // Connects without sending anything and stays waiting for its request.
    Client waiting;
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 1, kWait);
    m_server->progress_txt2img_for_c4d(0.1);
    m_server->progress_txt2img_error(QStringLiteral("poll failed"));
    // Within 200 ms nothing arrives. Notifications are held back while the connection has not been
    // answered.
    QVERIFY(!serveUntil([&] { return !waiting.data.isEmpty(); }, 200)); // nothing before the reply

    waiting.socket.write("MSG_PING_SYSTRAY_GUI");
    // After the reply, both held notifications follow in the order they were given.
    QTRY_COMPARE_WITH_TIMEOUT(waiting.data, QByteArray("MSG_PING_SYSTRAY_GUIPROGRESS_TXT2IMG:0.1poll failed"),
                              kWait);
}

void TestCTcpServer::connectionCapFollowsOpenFilesLimit_data()
{
    QTest::addColumn<qlonglong>("limit");
    QTest::addColumn<int>("cap");

    // Some rows show the cap directly: 1024 gives 512, 256 gives 128, 101 gives 50 and 1 gives 1.
    // -1 and a very large limit both give maxConnections.
    QTest::newRow("no limit") << qlonglong(-1) << CTcpServer::maxConnections;
    QTest::newRow("a desktop's 1024") << qlonglong(1024) << 512;
    QTest::newRow("raised limit") << qlonglong(1048576) << CTcpServer::maxConnections;
    QTest::newRow("low limit: half of it") << qlonglong(256) << 128;
    QTest::newRow("odd limit") << qlonglong(101) << 50;
    QTest::newRow("tiny limit") << qlonglong(1) << 1;
}

void TestCTcpServer::connectionCapFollowsOpenFilesLimit()
{
    QFETCH(qlonglong, limit);
    QFETCH(int, cap);
    QCOMPARE(CTcpServer::connectionCapFor(limit), cap);
}

void TestCTcpServer::connectionCapClosesOldestWaitingFirst()
{
    startServer();
    // A cap of 3 lets the test reach the limit with only a few clients.
    m_server->setConnectionCapForTests(3);
    const QString capLine = QStringLiteral("connection limit reached:");

    auto first = std::make_unique<Client>(); // silent
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 1, kWait);
    Client second; // silent
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 2, kWait);
    // Two silent connections and one answered one fill the cap.
    Client answered("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(answered.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QVERIFY(!m_capture->contains(capLine));

    // At the cap, the oldest connection still waiting for its request goes.
    Client ping("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(ping.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(first->closed, kWait);
    QCOMPARE(first->data, QByteArray());
    QVERIFY(!second.closed);
    QCOMPARE(m_capture->count(capLine), 1);

    Client third; // silent: the next oldest waiting one goes
    QTRY_VERIFY_WITH_TIMEOUT(second.closed, kWait);
    QCOMPARE(second.data, QByteArray());
    // At the cap again, ping2 pushes out third, the only connection still waiting.
    Client ping2("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(ping2.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(third.closed, kWait);
    // The three left are all answered: answered, ping and ping2.
    QCOMPARE(m_server->clientCount(), 3);

    // Every connection answered: a new one is closed at once, unread.
    Client refused("MSG_PING_SYSTRAY_GUI");
    QTRY_VERIFY_WITH_TIMEOUT(refused.closed, kWait);
    QCOMPARE(refused.data, QByteArray());
    QTRY_COMPARE_WITH_TIMEOUT(m_capture->count(QStringLiteral("closing the new one")), 1, kWait);
    // There are three Received lines, from answered, ping and ping2. The refused connection was
    // never read.
    QCOMPARE(m_capture->count(QStringLiteral("Received message:")), 3);
    QCOMPARE(m_server->clientCount(), 3);

    // The answered connections keep their notifications; a freed place serves again.
    m_server->progress_txt2img_for_c4d(0.5);
    QTRY_COMPARE_WITH_TIMEOUT(answered.data, QByteArray("MSG_PING_SYSTRAY_GUIPROGRESS_TXT2IMG:0.5"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(ping2.data, QByteArray("MSG_PING_SYSTRAY_GUIPROGRESS_TXT2IMG:0.5"), kWait);
    // Closing ping frees a place, and a later client is served again.
    ping.socket.disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->clientCount(), 2, kWait);
    Client later("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(later.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
}

void TestCTcpServer::floodsUnderOpenFilesLimitLeaveTheServerUp()
{
#ifdef Q_OS_WIN
    QSKIP("descriptor limits are a POSIX matter: sockets are handles on Windows");
#endif
    // A soft limit of 256 under a hard one of 1024: the host raises it to 1024,
    // which makes a cap of 512 connections.
    // The silent connections wait for their request for as long as the test runs.
    LimitedHost host(hostPath(), QStringLiteral("256:1024"),
                     {QStringLiteral("--request-wait"), QStringLiteral("600000")},
                     m_home.filePath(QStringLiteral("flood.err")));
    QVERIFY2(host.waitFor("listening"), qPrintable(host.process.errorString()));
    QCOMPARE(host.openFilesLimits(), QStringLiteral("1024 1024 files"));

    // 800 silent connections: the 288 oldest are closed, unread.
    std::vector<std::unique_ptr<Client>> silent;
    // In steps the listening socket's backlog holds, each accepted before the next.
    for (int i = 0; i < 800; ++i) {
        silent.push_back(std::make_unique<Client>());
        // After every 25 clients (i of 24, 49, and so on), the host's accept lines must reach i +
        // 1 before more are opened.
        if (i % 25 == 24)
            QVERIFY(serveUntil([&] { return host.countInErr("&clientSocket=") == i + 1; }, 60000));
    }
    auto closedCount = [&] {
        int closed = 0;
        for (const auto& client : silent)
            closed += client->closed ? 1 : 0;
        return closed;
    };
    // At least 800 − 512 = 288 silent connections must be closed. The count so far is shown if the
    // wait runs out.
    QVERIFY2(serveUntil([&] { return closedCount() >= 800 - 512; }, 60000),
             qPrintable(QString::number(closedCount())));
    QCOMPARE(host.process.state(), QProcess::Running);
    Client ping("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(ping.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(closedCount(), 800 - 512 + 1, kWait); // the ping took one more place
    // No silent connection, closed or not, was read from or saw an error.
    for (const auto& client : silent)
        QVERIFY(!client->failed && client->data.isEmpty());

    // 10,000 garbage requests, 64 at a time: each is closed without a reply.
    int started = 0;
    int done = 0;
    std::vector<std::unique_ptr<Client>> garbage;
    const QDeadlineTimer deadline(240000);
    while (done < 10000) {
        // Tops the set up to 64 open clients. Each pass then serves events and removes every
        // client that was closed, counting it as done.
        while (garbage.size() < 64 && started < 10000) {
            garbage.push_back(std::make_unique<Client>(QByteArray("GET / HTTP/1.0\r\n\r\n")));
            ++started;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        for (auto it = garbage.begin(); it != garbage.end();) {
            // A failed client also leaves the set, so the loop can't hang on it. The check after
            // it then fails the test.
            if ((*it)->closed || (*it)->failed) {
                QVERIFY((*it)->data.isEmpty());
                QVERIFY(!(*it)->failed);
                it = garbage.erase(it);
                ++done;
            } else {
                ++it;
            }
        }
        // All 10,000 must finish within 240 s. The host must stay running after every pass.
        QVERIFY2(!deadline.hasExpired(), qPrintable(QString::number(done)));
        QVERIFY(host.process.state() == QProcess::Running);
    }

    Client after("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(after.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QVERIFY(!ping.closed);
    QCOMPARE(host.process.state(), QProcess::Running);
    // At least one cap line for each silent connection closed at the cap.
    QVERIFY(host.countInErr("connection limit reached:") >= 800 - 512);
    // Exactly one unknown-message line for each of the 10,000 garbage requests.
    QCOMPARE(host.countInErr("AHTUNG UNKNOW MSG"), 10000);
}

void TestCTcpServer::descriptorExhaustion_data()
{
    QTest::addColumn<bool>("silentFirst");

    QTest::newRow("a connection waiting for its request makes room") << true;
    QTest::newRow("accepting waits until a connection closes") << false;
}

void TestCTcpServer::descriptorExhaustion()
{
#ifdef Q_OS_WIN
    QSKIP("descriptor limits are a POSIX matter: sockets are handles on Windows");
#endif
    QFETCH(bool, silentFirst);
    // Every descriptor but two is taken: two connections use them up.
    const QString errFile = m_home.filePath(QStringLiteral("exhausted.err"));
    // The host runs under 128 open files and takes all but two free descriptors. The first two
    // connections use those up, and "descriptors taken" shows the host has done so.
    LimitedHost host(hostPath(), QStringLiteral("128:128"),
                     {QStringLiteral("--leave-descriptors"), QStringLiteral("2")}, errFile);
    QVERIFY2(host.waitFor("descriptors taken"), qPrintable(host.process.errorString()));

    // The row decides whether the first connection stays silent or is answered.
    auto first = std::make_unique<Client>(silentFirst ? QByteArray() : QByteArray("MSG_PING_SYSTRAY_GUI"));
    if (!silentFirst)
        QTRY_COMPARE_WITH_TIMEOUT(first->data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    Client second("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(second.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);

    QElapsedTimer exhausted;
    exhausted.start();
    Client third("MSG_PING_SYSTRAY_GUI");
    // The third connection finds no descriptor left, so the host logs at least one accept failure.
    QVERIFY(serveUntil([&] { return host.countInErr("accept failed:") >= 1; }));
    if (silentFirst) {
        // The waiting connection is closed unread, and its descriptor serves the new one.
        QTRY_VERIFY_WITH_TIMEOUT(first->closed, kWait);
        QCOMPARE(first->data, QByteArray());
        QTRY_COMPARE_WITH_TIMEOUT(third.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    } else {
        // Nothing to free: accepting is tried again now and then, never in a busy loop.
        QVERIFY(serveUntil([&] { return host.countInErr("accept failed:") >= 3; }));
        const qint64 elapsed = exhausted.elapsed();
        const int failures = host.countInErr("accept failed:");
        // A busy loop would fail thousands of times; one retry per pause, and one spare, is the bound.
        QVERIFY2(failures <= elapsed / CTcpServer::acceptRetryMs + 2,
                 qPrintable(QStringLiteral("%1 failures in %2 ms").arg(failures).arg(elapsed)));
        QCOMPARE(third.data, QByteArray());
        // Closing the first connection frees a descriptor. The next accept attempt then serves
        // third.
        first->socket.disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(third.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    }
    QCOMPARE(host.process.state(), QProcess::Running);
}

void TestCTcpServer::peerThatNeverReadsIsClosed()
{
    startServer();
    Client reader("MSG_PING_SYSTRAY_GUI");
    Client stalled("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(reader.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(stalled.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);
    // From now on the stalled peer takes nothing more from its socket.
    stalled.socket.disconnect(&stalled);
    // The small read buffer and the small socket receive buffer let the unread data back up
    // quickly, so the server's unsent output grows.
    stalled.socket.setReadBufferSize(1024);
    stalled.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);

    // Each round sends 64 KiB of text.
    const QString text = QString(64 * 1024, QLatin1Char('e'));
    int rounds = 0;
    // Up to 400 rounds. The loop ends as soon as the server drops the stalled peer and the count
    // falls to 1.
    for (; rounds < 400 && m_server->clientCount() == 2; ++rounds) {
        m_server->progress_txt2img_error(text);
        QCoreApplication::processEvents();
    }
    QCOMPARE(m_server->clientCount(), 1);
    QCOMPARE(m_capture->count(QStringLiteral("the peer reads nothing")), 1);
    // It went once its unsent output passed the bound, not before.
    QVERIFY2(qint64(rounds) * text.size() > CTcpServer::maxUnsentBytes, qPrintable(QString::number(rounds)));

    // The reader got every byte, in order.
    QTRY_COMPARE_WITH_TIMEOUT(reader.data.size(), 20 + rounds * text.size(), kWait * 2);
    QVERIFY(reader.data.endsWith(text.toUtf8()));
    m_server->progress_txt2img_for_c4d(1);
    QTRY_VERIFY_WITH_TIMEOUT(reader.data.endsWith("PROGRESS_TXT2IMG:1"), kWait);
    QVERIFY(!reader.closed);
}

void TestCTcpServer::progressReachesTwoHundredConnections()
{
    startServer();
    std::vector<std::unique_ptr<Client>> clients;
    // All 200 clients connect at once, and each must get its ping reply before any notification.
    for (int i = 0; i < 200; ++i)
        clients.push_back(std::make_unique<Client>("MSG_PING_SYSTRAY_GUI"));
    QVERIFY(serveUntil([&] {
        for (const auto& client : clients) {
            if (client->data != "MSG_PING_SYSTRAY_GUI")
                return false;
        }
        return true;
    }));
    QCOMPARE(m_server->clientCount(), 200);

    QByteArray expected("MSG_PING_SYSTRAY_GUI");
    for (double value : {0.05, 0.5, 0.95}) {
        m_server->progress_txt2img_for_c4d(value);
        // QByteArray::number gives "0.05", "0.5" and "0.95" here, the same text the server sends
        // for these values.
        expected += "PROGRESS_TXT2IMG:" + QByteArray::number(value);
    }
    m_server->txt2img_finished_for_c4d(QStringLiteral("/tmp/x.png"));
    expected += "IMAGE_SAVED_SUCCESSFULLY: /tmp/x.png";
    QVERIFY(serveUntil([&] {
        for (const auto& client : clients) {
            if (client->data.size() < expected.size())
                return false;
        }
        return true;
    }));
    for (const auto& client : clients)
        QCOMPARE(client->data, expected);
    // One send line per connection for each of the three progress reports.
    QCOMPARE(m_capture->count(QStringLiteral("] str388 before send <")), 3 * 200);
}

void TestCTcpServer::portTakenEndsWithBoxAndExitCode1()
{
    QTcpServer holder;
    // Holding the port on all addresses makes the host's listen fail.
    QVERIFY(holder.listen(QHostAddress::Any, CTcpServer::port));

    const QString boxLog = m_home.filePath(QStringLiteral("port-taken.boxes"));
    QProcess host;
    host.setProcessEnvironment(hostEnvironment(boxLog));
    host.start(hostPath(), QStringList());
    QVERIFY2(host.waitForStarted(kWait), qPrintable(host.errorString()));
    QVERIFY(host.waitForFinished(kWait));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 1);
    // The host ends with code 1 before it ever prints "listening".
    QVERIFY(!host.readAllStandardOutput().contains("listening"));

    QFile log(boxLog);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> boxes = log.readAll().split('\n');
    QCOMPARE(boxes.size(), 2); // one line and the empty piece after its line feed
    // Each box-log line is tab-separated: the kind, the title, then the text.
    const QByteArray prefix("critical\tError\tUnable to start the server: ");
    QVERIFY2(boxes.first().startsWith(prefix), boxes.first().constData());
    QVERIFY(boxes.first().size() > prefix.size()); // the socket's error text follows
}

void TestCTcpServer::runBatchFileWithoutSettingEndsWithExitCode1()
{
    QTemporaryDir emptyRegistry;
    QVERIFY(emptyRegistry.isValid());
    QVERIFY(SettingsStore::clear(emptyRegistry.path())); // Windows: the one registry
    const QString boxLog = m_home.filePath(QStringLiteral("no-setting.boxes"));
    QProcess host;
    QProcessEnvironment env = hostEnvironment(boxLog);
    // Points the host at the empty settings, so the batch path setting is missing.
    env.insert(QStringLiteral("TRAYBRIDGE_REGISTRY_ROOT"), emptyRegistry.path());
    host.setProcessEnvironment(env);
    host.start(hostPath(), QStringList());
    QVERIFY2(host.waitForStarted(kWait), qPrintable(host.errorString()));
    QByteArray out;
    // Output read so far accumulates in `out`, so "listening" is found even when it came in an
    // earlier pass.
    QTRY_VERIFY_WITH_TIMEOUT((out += host.readAllStandardOutput()).contains("listening") ||
                                 host.state() == QProcess::NotRunning,
                             kWait);
    QVERIFY2(out.contains("listening"), host.readAllStandardError().constData());

    Client ping("MSG_PING_SYSTRAY_GUI");
    QTRY_COMPARE_WITH_TIMEOUT(ping.data, QByteArray("MSG_PING_SYSTRAY_GUI"), kWait);

    Client run("REQUEST_TO_RUN_RUNBAT");
    // The event loop must run for the client to send its request.
    QTRY_COMPARE_WITH_TIMEOUT(host.state(), QProcess::NotRunning, kWait);
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 1);
    // The process's end closes both connections, including the one already answered.
    QTRY_VERIFY_WITH_TIMEOUT(run.closed && ping.closed, kWait);
    QCOMPARE(run.data, QByteArray()); // no reply
    QCOMPARE(ping.data, QByteArray("MSG_PING_SYSTRAY_GUI"));

    // The settings reader has reported the missing value before the end.
    QFile log(boxLog);
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The reader's fixed text, then where the settings were read and how to fill them in.
    const QByteArray box = log.readAll();
    // "\\n" in this literal is a backslash followed by n in the file. The whole box text therefore
    // sits on one line, and the file holds exactly one line feed.
    QVERIFY2(box.startsWith("information\tError!\tKey path_stable_difusson_bat not found\\n"
                            "<SOFTWARE\\\\Cinema4DPluginSettings>\\n\\nSettings read from the "),
             box.constData());
    QCOMPARE(box.count('\n'), 1);
}

QTEST_MAIN(TestCTcpServer)
#include "tst_ctcpserver.moc"
