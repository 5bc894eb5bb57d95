/*
 * Runs procwarden inside its own pid namespace by way of unshare, with the settings store, control
 * socket and notify socket named in its environment. start() binds the datagram socket that
 * procwarden reports to, finds procwarden's pid under unshare, and waits for READY=1 and for
 * balanced startup lines in the log. That pid, m_wardenPid, is what startInside() joins with
 * nsenter and what kill() signals, so start() has to come first. Tests talk to the control socket
 * through sendRaw() or a Python client, and they read the timestamped log through logMessages()
 * and stampsWellFormed().
 */
#include "WardenRun.h"

#include "Binary.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Process ids of the children of a process, as /proc lists them.
QList<qint64> childrenOf(qint64 pid)
{
    // Each thread lists its own children, so the lists from all the task folders are joined. A pid
    // that has gone away yields an empty list.
    QList<qint64> result;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + QStringLiteral("/children")));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& id : file.readAll().simplified().split(' '))
            if (!id.isEmpty())
                result << id.toLongLong();
    }
    return result;
}

QString wardenBinary()
{
    return binary(QStringLiteral("procwarden"));
}
} // namespace

QString privateCopy(const QString& source, const QString& folder, const QString& name)
{
    // QFile::copy does not overwrite, so an earlier copy is removed first. The resulting mode is
    // 0755, and an empty string means the copy failed.
    QDir().mkpath(folder);
    const QString target = QDir(folder).filePath(name);
    QFile::remove(target);
    if (!QFile::copy(source, target))
        return QString();
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                      QFileDevice::ReadOther | QFileDevice::ExeOther);
    return target;
}

WardenRun::WardenRun() : m_dir(QDir::tempPath() + QStringLiteral("/warden-XXXXXX"))
{
    // "work" becomes procwarden's working directory in start().
    QDir(m_dir.path()).mkpath(QStringLiteral("work"));
    QDir(m_dir.path()).mkpath(QStringLiteral("run"));
}

WardenRun::~WardenRun()
{
    // The warden is killed first. The processes joined with nsenter are then stopped, each given
    // up to 5 s.
    kill();
    for (auto& inside : m_inside) {
        inside->kill();
        inside->waitForFinished(5000);
    }
    if (m_notifyFd >= 0)
        ::close(m_notifyFd);
}

bool WardenRun::namespacesAvailable(QString* reason)
{
    // reason must not be null, because every failure writes to it.
    if (::geteuid() != 0) {
        *reason = QStringLiteral("making a process-id namespace for procwarden needs root");
        return false;
    }
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("--pid"), QStringLiteral("--fork"),
                                            QStringLiteral("--mount-proc"), QStringLiteral("true")});
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit ||
        probe.exitCode() != 0) {
        *reason = QStringLiteral("unshare --pid --fork --mount-proc does not work here: ") +
                  QString::fromLocal8Bit(probe.readAllStandardError());
        return false;
    }
    return true;
}

bool WardenRun::setPathPython(const QByteArray& value)
{
    // The key stays even without the value.
    QDir().mkpath(keyFolder());
    // A null array removes the value, while an empty but non-null one is written as an empty
    // value.
    if (value.isNull())
        return SettingsStore::remove(registryRoot(), QStringLiteral("path_python"));
    return SettingsStore::write(registryRoot(), QStringLiteral("path_python"), value);
}

QProcessEnvironment WardenRun::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TRAYBRIDGE_REGISTRY_ROOT"), registryRoot());
    env.insert(QStringLiteral("PROCWARDEN_CONTROL_SOCKET"), socketPath());
    // This is the same path that start() binds, so procwarden's notifications reach m_notifyFd.
    env.insert(QStringLiteral("NOTIFY_SOCKET"), m_dir.filePath(QStringLiteral("notify.sock")));
    return env;
}

bool WardenRun::start(const QStringList& wrapper)
{
    // The socket is bound once and reused on later starts. It is non-blocking so that
    // notifications() can drain it without stalling.
    if (m_notifyFd < 0) {
        m_notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("notify.sock")));
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        if (::bind(m_notifyFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        // procwarden may run as another user.
        ::chmod(path.constData(), 0666);
    }
    // Messages from an earlier run are cleared, so waitForNotification() cannot match a stale
    // READY=1.
    m_notifications.clear();
    m_stderr.clear();
    m_process.setProcessEnvironment(environment());
    m_process.setWorkingDirectory(m_dir.filePath(QStringLiteral("work")));
    // With --fork, unshare's child becomes pid 1 of the new namespace, and --kill-child ends it
    // along with unshare. The wrapper runs in front of procwarden inside that child.
    m_process.start(QStringLiteral("unshare"),
                    QStringList{QStringLiteral("--pid"), QStringLiteral("--fork"),
                                QStringLiteral("--mount-proc"), QStringLiteral("--kill-child"),
                                QStringLiteral("--")} +
                        wrapper + QStringList{wardenBinary()});
    if (!m_process.waitForStarted(30000))
        return false;
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        // m_process is unshare itself, so the namespace's process is its first child. That pid is
        // the one nsenter and kill() use.
        const QList<qint64> children = childrenOf(m_process.processId());
        if (!children.isEmpty()) {
            m_wardenPid = children.first();
            break;
        }
        QThread::msleep(10);
    }
    if (m_wardenPid <= 0 || !waitForNotification(QStringLiteral("READY=1"), 30000))
        return false;
    // The wait of ServiceMain and the worker's entry follow the running report.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        const QStringList lines = logMessages();
        // Startup counts as settled only when every "Main: Entry" line has a matching worker entry
        // and waiting line. This holds across restarts that append to the same log. The loop
        // shares the 30 s deadline with the child search.
        if (lines.count(QStringLiteral("My Sample Service: Main: Entry")) ==
                lines.count(QStringLiteral("My Sample Service: ServiceWorkerThread: Entry")) &&
            lines.count(QStringLiteral("My Sample Service: Main: Entry")) ==
                lines.count(
                    QStringLiteral("My Sample Service: ServiceMain: Waiting for Worker Thread to complete")))
            return true;
        QThread::msleep(10);
    }
    return false;
}

bool WardenRun::waitForExit(int timeoutMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    const bool done = m_process.waitForFinished(timeoutMs);
    // Output left after exit is collected here so that stderrText() still returns it.
    m_stderr += m_process.readAllStandardError();
    return done;
}

void WardenRun::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    if (m_wardenPid > 0)
        ::kill(static_cast<pid_t>(m_wardenPid), SIGKILL);
    m_process.kill();
    m_process.waitForFinished(10000);
}

QProcess* WardenRun::startInside(const QString& program, const QStringList& args, const QString& imageFile,
                                 const QProcessEnvironment& env)
{
    auto inside = std::make_unique<QProcess>();
    if (!env.isEmpty())
        inside->setProcessEnvironment(env);
    inside->start(QStringLiteral("nsenter"),
                  QStringList{QStringLiteral("--target"), QString::number(m_wardenPid),
                              QStringLiteral("--pid"), QStringLiteral("--mount"), QStringLiteral("--"),
                              program} +
                      args);
    if (!inside->waitForStarted(30000))
        return nullptr;
    // nsenter forks the program into the namespace; wait until it runs its own image.
    const QString image = QFileInfo(imageFile.isEmpty() ? program : imageFile).canonicalFilePath();
    QDeadlineTimer deadline(30000);
    bool running = false;
    while (!deadline.hasExpired() && inside->state() == QProcess::Running && !running) {
        for (qint64 child : childrenOf(inside->processId()))
            if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(child)).symLinkTarget() == image)
                running = true;
        if (!running)
            QThread::msleep(10);
    }
    // Returning here destroys the QProcess held in inside, which kills the nsenter process that
    // was started.
    if (!running)
        return nullptr;
    // m_inside owns the process; the returned pointer stays valid until this object is destroyed.
    m_inside.push_back(std::move(inside));
    return m_inside.back().get();
}

QByteArray WardenRun::sendRaw(const QByteArray& request, int timeoutMs) const
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // Failures come back as text in angle brackets instead of as an answer, so tests can show
    // them.
    if (!socket.waitForConnected(timeoutMs))
        return QByteArray("<no connection: ") + socket.errorString().toLocal8Bit() + ">";
    socket.write(request);
    socket.waitForBytesWritten(timeoutMs);
    QByteArray answer;
    QDeadlineTimer deadline(timeoutMs);
    // Reads until a newline arrives or the deadline passes. A partial answer is returned as it is.
    while (!answer.contains('\n') && !deadline.hasExpired()) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
        answer += socket.readAll();
    }
    return answer;
}

QStringList WardenRun::logMessages() const
{
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // Strips a leading "[Day Mon dd hh:mm:ss yyyy] " stamp, where the day may be padded with a
    // space. Lines without one are kept whole.
    static const QRegularExpression stamp(QStringLiteral("^\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\\d "
                                                         "\\d\\d:\\d\\d:\\d\\d \\d{4}\\] "));
    for (QString& line : lines) {
        const QRegularExpressionMatch match = stamp.match(line);
        if (match.hasMatch())
            line = line.mid(match.capturedLength());
    }
    return lines;
}

bool WardenRun::stampsWellFormed(QString* bad) const
{
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Stricter than the pattern in logMessages(): the names, day range and time fields must be
    // real values. The first line that fails is stored in *bad; a log that cannot be opened
    // returns false and leaves *bad as it is.
    static const QRegularExpression stamp(
        QStringLiteral("^\\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) "
                       "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       "( [1-9]|[12]\\d|3[01]) ([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d "
                       "\\d{4}\\] "));
    for (const QString& line : QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'))) {
        // Empty lines and the key path continue a message.
        if (line.isEmpty() || line.startsWith(QLatin1Char('<')))
            continue;
        if (!stamp.match(line).hasMatch()) {
            *bad = line;
            return false;
        }
    }
    return true;
}

QStringList WardenRun::notifications()
{
    char buffer[4096];
    // Reads until recv finds nothing waiting. Each datagram becomes one entry of up to 4096 bytes,
    // and entries pile up until the next start().
    for (;;) {
        const ssize_t n = m_notifyFd >= 0 ? ::recv(m_notifyFd, buffer, sizeof buffer, 0) : -1;
        if (n <= 0)
            break;
        m_notifications << QString::fromLocal8Bit(buffer, static_cast<int>(n));
    }
    return m_notifications;
}

bool WardenRun::waitForNotification(const QString& text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (const QString& message : notifications())
            if (message.split(QLatin1Char('\n')).contains(text))
                return true;
        if (deadline.hasExpired() || m_notifyFd < 0 || m_process.state() == QProcess::NotRunning)
            return false;
        pollfd p{m_notifyFd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(qMin<qint64>(deadline.remainingTime(), 200)));
    }
}

QByteArray WardenRun::stderrText()
{
    m_stderr += m_process.readAllStandardError();
    return m_stderr;
}

QByteArray WardenRun::sendControlAs(const QStringList& wrapper, unsigned code) const
{
    // A minimal client of the channel: one line out, one line back.
    static const char* client = "import socket, sys\n"
                                "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                "s.connect(sys.argv[1])\n"
                                "s.sendall(sys.argv[2].encode() + b'\\n')\n"
                                "answer = b''\n"
                                "while not answer.endswith(b'\\n'):\n"
                                "    part = s.recv(64)\n"
                                "    if not part: break\n"
                                "    answer += part\n"
                                "sys.stdout.buffer.write(answer)\n";
    QProcess proc;
    // The wrapper can run the client under different credentials. The code goes out as a decimal
    // line, for example 128 becomes "128\n".
    const QStringList command =
        wrapper + QStringList{QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                              QString::fromLatin1(client), socketPath(), QString::number(code)};
    proc.start(command.first(), command.mid(1));
    if (!proc.waitForFinished(60000))
        return QByteArray("<client did not finish>");
    // stderr is appended, so an error from the Python client appears in the returned text.
    return proc.readAllStandardOutput() + proc.readAllStandardError();
}
