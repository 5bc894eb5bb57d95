// procwarden as a real service on Linux: the control table, the termination
// walks against real processes, the settings read at every control, the stop
// sequence, the control channel's checks and ctlrunner's outcomes.
#include "Binary.h"
#include "ChildRun.h"
#include "ControlLines.h"
#include "WardenRun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

#include <cerrno>
#include <csignal>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
using namespace ControlLines;

// Logged by the verbose walk for each process it examines and does not end: in these tests that is
// procwarden itself, a process running another image, and every process when the setting names
// nothing running.
const QString Str557 = QStringLiteral("My Sample Service: err str557");
const QString StopRequest =
    QStringLiteral("My Sample Service: ServiceCtrlHandler: SERVICE_CONTROL_STOP Request");
// The settings reader's line when the key folder does not exist at all: the "missing key" row of
// settingNamesNothing and the stop test, which writes no setting, both expect it.
const QString KeyNotFound = QStringLiteral("Key not found <SOFTWARE\\Cinema4DPluginSettings>");

// Result of one ctlrunner run, as compared by the tests: its exit code and its standard error.
struct Outcome
{
    int exitCode = -1;
    QByteArray err;
};

// The wrapper, if given, goes in front of the ctlrunner binary, so the first word of the joined
// command becomes the program QProcess starts and the rest become its arguments; an empty wrapper
// starts ctlrunner directly.
Outcome runCtlrunner(const QProcessEnvironment& env, const QStringList& args, const QStringList& wrapper = {})
{
    ChildRunOptions options;
    options.environment = env;
    // Example: with wrapper AsNobody and args {"SIGNAL_STOP"} the command is setpriv --reuid=65534
    // --regid=65534 --clear-groups <ctlrunner> SIGNAL_STOP, and command.first() is "setpriv".
    const QStringList command = wrapper + QStringList{binary(QStringLiteral("ctlrunner"))} + args;
    const ChildRun child = ChildRun::run(command.first(), command.mid(1), options);
    Outcome outcome;
    outcome.exitCode = child.exitCode;
    // A run that did not finish gets a fixed text in place of its stderr, so any test expecting an
    // empty stderr or a given message fails and shows why.
    outcome.err = child.finished ? child.err : QByteArray("ctlrunner did not finish");
    return outcome;
}

// Requires NotRunning first, so a process that is still alive never counts; either way of ending
// is accepted: a crash exit when the process itself got SIGKILL, or exit code 137 (128 + 9) when
// it is relayed as an exit code.
bool killedBySignal(QProcess* process)
{
    // nsenter ends the way its child ended: here by SIGKILL.
    return process->state() == QProcess::NotRunning &&
           (process->exitStatus() == QProcess::CrashExit || process->exitCode() == 128 + SIGKILL);
}

// Prefix that runs the rest of a command with real and effective user and group 65534 and no
// supplementary groups; used as a wrapper for the service, for ctlrunner, for a Python client and
// for sendControlAs.
const QStringList AsNobody{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                           QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};

// A client of the control channel that connects and sends nothing.
class SilentClient
{
public:
    // The socket is non-blocking and close-on-exec; connected() is true only when connect()
    // returns 0 at once, so a failed socket() (m_fd stays -1) or any connect error leaves it
    // false.
    explicit SilentClient(const QString& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // qstrncpy always terminates the copy and cuts a path that does not fit in sun_path.
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
        m_connected =
            m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing the descriptor ends the connection, which is how the service sees a held caller go
    // away when its owner is destroyed.
    ~SilentClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;

    bool connected() const { return m_connected; }

    // What the service sent so far; "<closed>" marks the end of the connection.
    QByteArray received()
    {
        char buffer[64];
        for (;;) {
            // Once the end was seen, recv is not called again: n is forced to -1 and the branch
            // below only returns, so "<closed>" is never appended twice.
            const ssize_t n = m_closed ? -1 : ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                m_received.append(buffer, static_cast<int>(n));
                continue;
            }
            // End of stream (0) or a real error, including EBADF when socket() had failed, counts
            // as closed.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                if (!m_closed)
                    m_received += "<closed>";
                m_closed = true;
            }
            return m_received;
        }
    }

private:
    // Descriptor from socket(); -1 when creation failed.
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    // Everything received so far, plus the "<closed>" marker once the end is seen.
    QByteArray m_received;
};
} // namespace

// Each test builds its own WardenRun; only m_tools and the two image copies made once in
// initTestCase are shared by all tests.
class TestProcwarden : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString reason;
        // Without the namespaces WardenRun relies on, the whole test case is skipped rather than
        // failed.
        if (!WardenRun::namespacesAvailable(&reason))
            QSKIP(qPrintable(reason));
        QVERIFY(QFileInfo(binary(QStringLiteral("procwarden"))).isExecutable());
        QVERIFY(QFileInfo(binary(QStringLiteral("ctlrunner"))).isExecutable());
        QVERIFY(m_tools.isValid());
        // Private copies only: the walk ends every process running the named image.
        m_target = privateCopy(QStringLiteral("/bin/sleep"),
                               m_tools.filePath(QStringLiteral("webui/venv/bin")), QStringLiteral("python3"));
        // Both copies carry the same file name python3 in different folders, so a walk that ends
        // the first but not the second tells the full path apart, not just the name; an empty path
        // from privateCopy fails the case.
        m_other = privateCopy(QStringLiteral("/bin/sleep"), m_tools.filePath(QStringLiteral("other/bin")),
                              QStringLiteral("python3"));
        QVERIFY(!m_target.isEmpty() && !m_other.isEmpty());
    }

    // Every code writes the lines of the table; the walks see only procwarden itself here.
    void controlTable_data()
    {
        // "middle" lists the log lines expected from the control, given to controlLines; an empty
        // list is used for codes that are expected to add nothing of their own.
        QTest::addColumn<uint>("code");
        QTest::addColumn<bool>("byCtlrunner");
        QTest::addColumn<QStringList>("middle");

        // The setting names a path that never exists, so only procwarden is running and the quiet
        // walk ends nothing: just its two lines, no Quiet line.
        QTest::newRow("144 quiet walk") << 144u << false << QStringList{UpdateStatus, QString()};
        const QStringList stop{RequestStop, QString(), Str557};
        QTest::newRow("145 verbose walk") << 145u << false << stop;
        // ctlrunner SIGNAL_STOP must leave exactly the same lines as control 145 sent directly.
        QTest::newRow("145 sent by ctlrunner") << 145u << true << stop;
        QTest::newRow("146 launch request")
            << 146u << false
            << QStringList{
                   QStringLiteral("[ServiceCtrlHandler] : MSG_GUI_REQUEST_TO_LAUNCH_STABLE_DIFFUSION "),
                   QString()};
        QTest::newRow("4 interrogate") << 4u << false << QStringList();
        QTest::newRow("128 user-defined without case") << 128u << false << QStringList();
        QTest::newRow("147 next to the own codes") << 147u << false << QStringList();
        QTest::newRow("255 last user-defined") << 255u << false << QStringList();
    }

    void controlTable()
    {
        QFETCH(uint, code);
        QFETCH(bool, byCtlrunner);
        QFETCH(QStringList, middle);

        WardenRun run;
        // A path under m_tools that is never created, so no process can match it and none of these
        // controls ends anything.
        QVERIFY(run.setPathPython(QFile::encodeName(m_tools.filePath(QStringLiteral("gone/python3")))));
        QVERIFY(run.start());
        // Taking the log size first means only the lines written by this control are compared.
        const int before = run.logMessages().size();

        if (byCtlrunner) {
            const Outcome outcome = runCtlrunner(run.environment(), {QStringLiteral("SIGNAL_STOP")});
            QCOMPARE(outcome.exitCode, 0);
            QCOMPARE(outcome.err, QByteArray());
        } else {
            QCOMPARE(run.sendControl(code), QByteArray("OK\n"));
        }
        QCOMPARE(run.logMessagesFrom(before), controlLines(middle));
        // The service keeps running after every code in the table, including 145 despite its
        // RequestStop line.
        QCOMPARE(run.process().state(), QProcess::Running);
    }

    // Two copies of the set image end, each with its line; a process with another image stays.
    void terminationWalk_data()
    {
        // Only "same" and "upper" must match: the comparison ignores letter case but does not
        // normalise the path, so a trailing space, a doubled slash or a "/./" segment, which all
        // name the same file on Linux, match nothing.
        QTest::addColumn<bool>("verbose");
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("matches");

        for (bool verbose : {false, true}) {
            const char* mode = verbose ? "verbose" : "quiet";
            QTest::addRow("%s, same path", mode) << verbose << QStringLiteral("same") << true;
            QTest::addRow("%s, other letter case", mode) << verbose << QStringLiteral("upper") << true;
            QTest::addRow("%s, trailing space", mode) << verbose << QStringLiteral("space") << false;
            QTest::addRow("%s, doubled slash", mode) << verbose << QStringLiteral("slashes") << false;
            QTest::addRow("%s, dot segment", mode) << verbose << QStringLiteral("dot") << false;
        }
    }

    void terminationWalk()
    {
        QFETCH(bool, verbose);
        QFETCH(QString, form);
        QFETCH(bool, matches);

        QString setting = m_target;
        // Example: ".../webui/venv/bin/python3" becomes ".../webui/venv//bin/python3" for
        // "slashes" and ".../webui/venv/./bin/python3" for "dot".
        if (form == QLatin1String("upper"))
            setting = setting.toUpper();
        else if (form == QLatin1String("space"))
            setting += QLatin1Char(' ');
        else if (form == QLatin1String("slashes"))
            setting.replace(QStringLiteral("/venv/"), QStringLiteral("/venv//"));
        else if (form == QLatin1String("dot"))
            setting.replace(QStringLiteral("/venv/"), QStringLiteral("/venv/./"));
        // Guards each variant: for every form but "same" the setting must really differ from
        // m_target, or the row would test nothing.
        QCOMPARE(setting == m_target, form == QLatin1String("same"));

        WardenRun run;
        QVERIFY(run.setPathPython(QFile::encodeName(setting)));
        QVERIFY(run.start());
        // Argument 600 keeps each copy of sleep alive far longer than the case, so it only stops
        // if the walk ends it.
        QProcess* first = run.startInside(m_target, {QStringLiteral("600")});
        QProcess* second = run.startInside(m_target, {QStringLiteral("600")});
        QProcess* other = run.startInside(m_other, {QStringLiteral("600")});
        QVERIFY(first && second && other);
        // Counted after the three starts, so only the control's own lines are compared.
        const int before = run.logMessages().size();

        QCOMPARE(run.sendControl(verbose ? 145 : 144), QByteArray("OK\n"));

        // Snapshot order: procwarden (1), the two copies, the other image.
        QStringList middle;
        // Example, verbose and matching: RequestStop, empty line, Str557 for procwarden, Verbose
        // for each copy, Str557 for the other image. The quiet walk logs only the processes it
        // ends: two Quiet lines on a match, none otherwise.
        if (verbose) {
            middle << RequestStop << QString() << Str557;
            middle << (matches ? Verbose : Str557) << (matches ? Verbose : Str557) << Str557;
        } else {
            middle << UpdateStatus << QString();
            if (matches)
                middle << Quiet << Quiet;
        }
        QCOMPARE(run.logMessagesFrom(before), controlLines(middle));

        if (matches) {
            // The log line can come before the process is reaped, so the end is waited for, up to
            // 20 s each.
            QTRY_VERIFY_WITH_TIMEOUT(killedBySignal(first), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(killedBySignal(second), 20000);
        } else {
            // Non-matching rows check right away: the control already returned and its lines were
            // all logged.
            QCOMPARE(first->state(), QProcess::Running);
            QCOMPARE(second->state(), QProcess::Running);
        }
        QCOMPARE(other->state(), QProcess::Running);
        QCOMPARE(run.process().state(), QProcess::Running);
    }

    // A virtual environment's interpreter is a link to a shared one. The walk
    // ends what was started through the setting's folder and only that: a
    // bystander of the shared interpreter, or another environment's, survives.
    void startedThroughTheSetting_data()
    {
        // "ended" names the processes, from the list built in the test, that the walk must end;
        // all others must survive.
        QTest::addColumn<QString>("setting"); // "link": the environment's link; "shared": its target
        QTest::addColumn<QStringList>("ended");
        QTest::newRow("setting is the environment's link")
            << "link"
            << QStringList{"link by full path", "other name in the folder", "activated environment"};
        QTest::newRow("setting is the shared interpreter") << "shared" << QStringList{"shared directly"};
    }
    void startedThroughTheSetting()
    {
        QFETCH(QString, setting);
        QFETCH(QStringList, ended);

        // A separate folder because this layout of links differs from the one in m_tools.
        QTemporaryDir tools;
        QVERIFY(tools.isValid());
        // The shared interpreter is a real file, usr/bin/python3.11; venv/bin/python links to it
        // by absolute path, venv/bin/python3 links to "python" in the same folder, and
        // other/venv/bin/python links to it too.
        const QString shared =
            privateCopy(QStringLiteral("/bin/sleep"), tools.filePath(QStringLiteral("usr/bin")),
                        QStringLiteral("python3.11"));
        QVERIFY(!shared.isEmpty());
        const QString venvBin = tools.filePath(QStringLiteral("webui/venv/bin"));
        const QString otherBin = tools.filePath(QStringLiteral("other/venv/bin"));
        QVERIFY(QDir().mkpath(venvBin) && QDir().mkpath(otherBin));
        const QString link = venvBin + QStringLiteral("/python");
        QVERIFY(QFile::link(shared, link));
        // A relative target: python3 resolves through venvBin/python and then to the shared file.
        QVERIFY(QFile::link(QStringLiteral("python"), venvBin + QStringLiteral("/python3")));
        QVERIFY(QFile::link(shared, otherBin + QStringLiteral("/python")));

        WardenRun run;
        QVERIFY(run.setPathPython(QFile::encodeName(setting == QLatin1String("link") ? link : shared)));
        QVERIFY(run.start());
        // The activated environment puts venvBin first in PATH, so the shell's "exec python 600"
        // runs venvBin/python, the link.
        QProcessEnvironment activated = QProcessEnvironment::systemEnvironment();
        activated.insert(QStringLiteral("VIRTUAL_ENV"), tools.filePath(QStringLiteral("webui/venv")));
        activated.insert(QStringLiteral("PATH"), venvBin + QStringLiteral(":/usr/bin:/bin"));
        const QStringList wait{QStringLiteral("600")};
        const QList<QPair<QString, QProcess*>> processes{
            {"shared directly", run.startInside(shared, wait)},
            {"link by full path", run.startInside(link, wait)},
            {"other name in the folder", run.startInside(venvBin + QStringLiteral("/python3"), wait)},
            {"activated environment",
             run.startInside(QStringLiteral("/bin/sh"),
                             {QStringLiteral("-c"), QStringLiteral("exec python 600")}, shared, activated)},
            {"another environment", run.startInside(otherBin + QStringLiteral("/python"), wait)}};
        // Every process must have started; the failure names which one.
        for (const auto& process : processes)
            QVERIFY2(process.second, qPrintable(process.first));

        QCOMPARE(run.sendControl(144), QByteArray("OK\n"));
        // Only the processes to be ended are waited for; survivors are checked after all of these,
        // giving the walk the same time to reach them.
        for (const auto& process : processes) {
            if (ended.contains(process.first))
                QTRY_VERIFY2_WITH_TIMEOUT(killedBySignal(process.second), qPrintable(process.first), 20000);
        }
        // The quiet walk logs one line per process ended.
        QCOMPARE(run.logMessages().count(Quiet), ended.size());
        for (const auto& process : processes) {
            if (!ended.contains(process.first))
                QVERIFY2(process.second->state() == QProcess::Running, qPrintable(process.first));
        }
    }

    // A match that cannot be ended is logged as such, not as ended: here the
    // service may read every process's image but not signal another user's.
    void terminationRefused_data()
    {
        // Two notEnded lines, one per copy; the verbose row also has Str557 first, for procwarden
        // itself, which is no match.
        QTest::addColumn<uint>("code");
        QTest::addColumn<QStringList>("middle");
        const QString notEnded = QStringLiteral("My Sample Service: python.exe process not terminated");
        QTest::newRow("quiet") << 144u << QStringList{UpdateStatus, QString(), notEnded, notEnded};
        QTest::newRow("verbose") << 145u << QStringList{RequestStop, QString(), Str557, notEnded, notEnded};
    }

    void terminationRefused()
    {
        QFETCH(uint, code);
        QFETCH(QStringList, middle);

        WardenRun run;
        // The Qt flags 0x7777 give owner, group and others read, write and execute, so the service
        // running as 65534 can use its folder, socket folder and work folder.
        for (const QString& dir :
             {run.dir(), run.dir() + QStringLiteral("/run"), run.dir() + QStringLiteral("/work")})
            QFile::setPermissions(dir, QFileDevice::Permissions(0x7777));
        QVERIFY(run.setPathPython(QFile::encodeName(m_target)));
        // Runs the service as 65534 with sys_ptrace in its inheritable and ambient sets, which per
        // the comment above lets it read other processes' images; signalling them is left to the
        // kernel's ordinary permission checks.
        QVERIFY(run.start(AsNobody + QStringList{QStringLiteral("--inh-caps=+sys_ptrace"),
                                                 QStringLiteral("--ambient-caps=+sys_ptrace")}));
        QProcess* first = run.startInside(m_target, {QStringLiteral("600")});
        QProcess* second = run.startInside(m_target, {QStringLiteral("600")});
        QVERIFY(first && second);

        const int before = run.logMessages().size();
        // Sent as 65534 as well, since the channel only takes controls from the service's own
        // user, as channelChecksTheUser shows.
        QCOMPARE(run.sendControlAs(AsNobody, code), QByteArray("OK\n"));
        QCOMPARE(run.logMessagesFrom(before), controlLines(middle));
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(second->state(), QProcess::Running);
    }

    // A setting that names nothing running, or cannot be read, ends nothing;
    // the verbose walk gives "err str557" for every process it can examine.
    void settingNamesNothing_data()
    {
        // "readerLine" is the settings reader's error line, given to controlLines with the walk's
        // lines; it stays empty for a stale path, which reads without error.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("readerLine");

        QTest::newRow("stale path") << QStringLiteral("stale") << QString();
        QTest::newRow("missing value")
            << QStringLiteral("missing")
            << QStringLiteral("Error, not found <Path> in <SOFTWARE\\Cinema4DPluginSettings>");
        QTest::newRow("empty value") << QStringLiteral("empty")
                                     << QStringLiteral(
                                            "Error, Empty <SOFTWARE\\Cinema4DPluginSettings> key Path");
        QTest::newRow("missing key") << QStringLiteral("nokey") << KeyNotFound;
    }

    void settingNamesNothing()
    {
        QFETCH(QString, setup);
        QFETCH(QString, readerLine);

        WardenRun run;
        // The rows differ by what is written: a path to a file that was never made, a null array,
        // an empty array, or nothing at all. The null array yields the "not found <Path>" line and
        // the empty one the "Empty" line.
        if (setup == QLatin1String("stale"))
            QVERIFY(
                run.setPathPython(QFile::encodeName(m_tools.filePath(QStringLiteral("removed/python3")))));
        else if (setup == QLatin1String("missing"))
            QVERIFY(run.setPathPython(QByteArray()));
        else if (setup == QLatin1String("empty"))
            QVERIFY(run.setPathPython(QByteArray("")));
        else
            QVERIFY(!QFileInfo::exists(run.keyFolder()));
        QVERIFY(run.start());
        QProcess* first = run.startInside(m_target, {QStringLiteral("600")});
        QProcess* second = run.startInside(m_target, {QStringLiteral("600")});
        QVERIFY(first && second);

        int before = run.logMessages().size();
        QCOMPARE(run.sendControl(145), QByteArray("OK\n"));
        // Three Str557 lines: procwarden and the two copies, none of them matched.
        QCOMPARE(run.logMessagesFrom(before),
                 controlLines({RequestStop, QString(), Str557, Str557, Str557}, readerLine));

        before = run.logMessages().size();
        QCOMPARE(run.sendControl(144), QByteArray("OK\n"));
        // The quiet walk that ends nothing logs only its two lines, plus the reader's line when
        // there is one.
        QCOMPARE(run.logMessagesFrom(before), controlLines({UpdateStatus, QString()}, readerLine));
        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(second->state(), QProcess::Running);
    }

    // "path_python" is read at every control: a change counts at the next one.
    void settingReadAtEveryControl()
    {
        // Three controls in one run: the setting names another image and nothing ends; then it
        // names the target and one Quiet line ends it; then the value is removed and even control
        // 146 logs the reader's error, so the setting is read at that code too.
        WardenRun run;
        QVERIFY(run.setPathPython(QFile::encodeName(m_other)));
        QVERIFY(run.start());
        QProcess* target = run.startInside(m_target, {QStringLiteral("600")});
        QVERIFY(target);

        int before = run.logMessages().size();
        QCOMPARE(run.sendControl(144), QByteArray("OK\n"));
        QCOMPARE(run.logMessagesFrom(before), controlLines({UpdateStatus, QString()}));
        QCOMPARE(target->state(), QProcess::Running);

        QVERIFY(run.setPathPython(QFile::encodeName(m_target)));
        before = run.logMessages().size();
        QCOMPARE(run.sendControl(144), QByteArray("OK\n"));
        QCOMPARE(run.logMessagesFrom(before), controlLines({UpdateStatus, QString(), Quiet}));
        QTRY_VERIFY_WITH_TIMEOUT(killedBySignal(target), 20000);

        QVERIFY(run.setPathPython(QByteArray()));
        before = run.logMessages().size();
        QCOMPARE(run.sendControl(146), QByteArray("OK\n"));
        QCOMPARE(run.logMessagesFrom(before),
                 controlLines(
                     {QStringLiteral("[ServiceCtrlHandler] : MSG_GUI_REQUEST_TO_LAUNCH_STABLE_DIFFUSION "),
                      QString()},
                     QStringLiteral("Error, not found <Path> in <SOFTWARE\\Cinema4DPluginSettings>")));
    }

    // The stop control: reported states, the exit lines in order, exit code 0;
    // a second run appends to the same log.
    void stop_data()
    {
        QTest::addColumn<bool>("bySignal");
        QTest::newRow("SIGTERM, as systemctl stop sends") << true;
        QTest::newRow("control 1 over the channel") << false;
    }

    void stop()
    {
        QFETCH(bool, bySignal);

        // One WardenRun started twice; no setting is written, so every control, the stop included,
        // logs KeyNotFound.
        WardenRun run;
        // No settings key: the stop control, too, reads "path_python" first.
        for (int round = 1; round <= 2; ++round) {
            QVERIFY(run.start());
            const int before = run.logMessages().size();
            if (bySignal)
                QCOMPARE(::kill(static_cast<pid_t>(run.wardenPid()), SIGTERM), 0);
            else
                QCOMPARE(run.sendControl(1), QByteArray("OK\n"));
            QVERIFY(run.waitForExit(20000));
            QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(run.process().exitCode(), 0);

            // HandlerExit may appear anywhere after StopRequest; it is checked for that, removed,
            // and the rest must match the fixed order exactly.
            QStringList lines = run.logMessagesFrom(before);
            // The handler's last line and the worker's wake-up may pass each other.
            const int handlerExit = lines.indexOf(HandlerExit);
            // A missing HandlerExit gives -1 here and fails, so removeAt below never gets -1.
            QVERIFY2(handlerExit > lines.indexOf(StopRequest), qPrintable(lines.join('\n')));
            lines.removeAt(handlerExit);
            QCOMPARE(lines,
                     (QStringList{
                         BeforeSwitch, QString(), KeyNotFound, StopRequest,
                         QStringLiteral("My Sample Service: ServiceWorkerThread: Exit"),
                         QStringLiteral("My Sample Service: ServiceMain: Worker Thread Stop Event signaled"),
                         QStringLiteral("My Sample Service: ServiceMain: Performing Cleanup Operations"),
                         QStringLiteral("My Sample Service: ServiceMain: Exit"),
                         QStringLiteral("My Sample Service: Main: Exit")}));

            // Each round expects exactly these four, in this order, so these are the notifications
            // of the current start only.
            QCOMPARE(run.notifications(), (QStringList{QStringLiteral("STATUS=starting"),
                                                       QStringLiteral("READY=1\nSTATUS=running"),
                                                       QStringLiteral("STOPPING=1\nSTATUS=stopping"),
                                                       QStringLiteral("STATUS=stopped")}));
            // The socket file is gone after a normal exit.
            QVERIFY(!QFileInfo::exists(run.socketPath()));
        }

        // Both runs, start lines included, are in the one log.
        const QStringList all = run.logMessages();
        const QStringList start{
            QStringLiteral("My Sample Service: Main: Entry"),
            QStringLiteral("My Sample Service: ServiceMain: Entry"),
            QStringLiteral("My Sample Service: ServiceMain: Performing Service Start Operations")};
        QCOMPARE(all.count(start.first()), 2);
        QCOMPARE(all.mid(0, 3), start);
        const int second = all.lastIndexOf(start.first());
        QCOMPARE(all.mid(second, 3), start);
        // The main thread's wait and the worker's entry come in either order.
        QCOMPARE(QSet<QString>(all.begin() + 3, all.begin() + 5),
                 (QSet<QString>{
                     QStringLiteral("My Sample Service: ServiceMain: Waiting for Worker Thread to complete"),
                     QStringLiteral("My Sample Service: ServiceWorkerThread: Entry")}));
        QCOMPARE(all.last(), QStringLiteral("My Sample Service: Main: Exit"));
        QString bad;
        QVERIFY2(run.stampsWellFormed(&bad), qPrintable(bad));
    }

    // Only the service's own user may send controls.
    void channelChecksTheUser_data()
    {
        // exitCode is ctlrunner's expected exit code: 4 for a refusal, 0 for success.
        // reachesService tells whether the refusal comes from the service, which then logs
        // "control refused", or from the socket's permissions.
        QTest::addColumn<bool>("serviceAsNobody");
        QTest::addColumn<bool>("clientAsNobody");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("reachesService");

        // The socket's permissions keep other users out; root passes them and
        // is refused by the service.
        QTest::newRow("service root, client another user") << false << true << 4 << false;
        QTest::newRow("service another user, client root") << true << false << 4 << true;
        QTest::newRow("service and client the same user") << true << true << 0 << true;
    }

    void channelChecksTheUser()
    {
        QFETCH(bool, serviceAsNobody);
        QFETCH(bool, clientAsNobody);
        QFETCH(int, exitCode);
        QFETCH(bool, reachesService);

        // The folders are opened to all users as in terminationRefused.
        WardenRun run;
        // Let the other user reach the socket, the log and the settings.
        for (const QString& dir :
             {run.dir(), run.dir() + QStringLiteral("/run"), run.dir() + QStringLiteral("/work")})
            QFile::setPermissions(dir, QFileDevice::Permissions(0x7777));
        QVERIFY(run.setPathPython(QFile::encodeName(m_tools.filePath(QStringLiteral("gone/python3")))));
        // The service runs as 65534 or as root, depending on the row.
        QVERIFY(run.start(serviceAsNobody ? AsNobody : QStringList()));
        const int before = run.logMessages().size();

        const Outcome outcome = runCtlrunner(run.environment(), {QStringLiteral("SIGNAL_STOP")},
                                             clientAsNobody ? AsNobody : QStringList());
        QCOMPARE(outcome.exitCode, exitCode);
        if (exitCode == 0) {
            QCOMPARE(outcome.err, QByteArray());
            // A control that got through leaves BeforeSwitch as its first log line.
            QCOMPARE(run.logMessagesFrom(before).first(), BeforeSwitch);
        } else {
            // Any refusal prints exactly one line that starts with "ctlrunner: access denied", and
            // logs nothing in the service.
            QVERIFY2(outcome.err.startsWith("ctlrunner: access denied") && outcome.err.count('\n') == 1,
                     outcome.err.constData());
            QCOMPARE(run.logMessagesFrom(before), QStringList());
            // The user id the service names in its refusal: 65534 for setpriv's user, 0 for root.
            const QByteArray uid = clientAsNobody ? "65534" : "0";
            if (reachesService) {
                QTRY_VERIFY(run.stderrText().contains("control refused: user " + uid));
            } else {
                // Refused by the socket itself: connect fails with EACCES, whose text ends up in
                // ctlrunner's message.
                QVERIFY2(outcome.err.contains("Permission denied"), outcome.err.constData());
                // The service is untouched: it still serves its own user's control and has logged
                // no refusal.
                QCOMPARE(run.sendControl(146), QByteArray("OK\n"));
                QVERIFY(!run.stderrText().contains("control refused"));
            }
        }
        QCOMPARE(run.process().state(), QProcess::Running);
    }

    // A caller of another user is refused at once, before anything is read,
    // while a silent caller of the service's own user is still waited for.
    void foreignClientRefusedAtOnce()
    {
        // The service runs as 65534 with its folders opened to all users, so both callers below
        // can reach the socket.
        WardenRun run;
        for (const QString& dir :
             {run.dir(), run.dir() + QStringLiteral("/run"), run.dir() + QStringLiteral("/work")})
            QFile::setPermissions(dir, QFileDevice::Permissions(0x7777));
        QVERIFY(run.start(AsNobody));

        // The service's own user, silent: connects, then reports what it receives.
        static const char* silent = "import socket, sys\n"
                                    "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                    "s.connect(sys.argv[1])\n"
                                    "print('connected', flush=True)\n"
                                    "print(repr(s.recv(64)), flush=True)\n";
        QProcess own;
        // Started through setpriv as 65534, the service's own user, with the script and the socket
        // path as its arguments.
        own.start(AsNobody.first(),
                  AsNobody.mid(1) + QStringList{QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                                                QString::fromLatin1(silent), run.socketPath()});
        QVERIFY(own.waitForStarted(30000));
        QByteArray ownOut;
        // readAllStandardOutput drains, so the output is collected in ownOut across polls until
        // "connected" appears.
        QTRY_VERIFY_WITH_TIMEOUT((ownOut += own.readAllStandardOutput()).contains("connected\n"), 30000);

        // Root, silent too: another user to a service run as nobody.
        SilentClient foreign(run.socketPath());
        QVERIFY(foreign.connected());
        QTRY_VERIFY_WITH_TIMEOUT(foreign.received().endsWith("<closed>"), 30000);
        // Root is told DENIED and the connection closed without sending anything.
        QCOMPARE(foreign.received(), QByteArray("DENIED\n<closed>"));
        QTRY_VERIFY(run.stderrText().contains("control refused: user 0"));
        ownOut += own.readAllStandardOutput();
        // At that point the own-user caller has still received nothing: root's refusal did not
        // wait for the earlier caller.
        QCOMPARE(ownOut, QByteArray("connected\n"));

        // The silent caller is refused once its request time is up.
        QVERIFY(own.waitForFinished(30000));
        // The own-user caller, still silent, finally gets INVALID when its time is up, and the
        // script prints it and exits.
        QCOMPARE(ownOut + own.readAllStandardOutput(), QByteArray("connected\nb'INVALID\\n'\n"));
        QCOMPARE(run.process().state(), QProcess::Running);
    }

    // Silent callers, held or one more every 0.5 s, delay neither a control
    // nor SIGTERM: both are served while those callers still wait.
    void silentClientsHoldNothingUp_data()
    {
        // "stream" adds a silent caller every 500 ms during the control; "bySignal" ends the
        // service with SIGTERM in place of ctlrunner.
        QTest::addColumn<bool>("stream");
        QTest::addColumn<bool>("bySignal");
        QTest::newRow("ctlrunner past held silent callers") << false << false;
        QTest::newRow("ctlrunner during a stream of silent callers") << true << false;
        QTest::newRow("SIGTERM past held silent callers") << false << true;
        QTest::newRow("SIGTERM during a stream of silent callers") << true << true;
    }

    void silentClientsHoldNothingUp()
    {
        QFETCH(bool, stream);
        QFETCH(bool, bySignal);

        WardenRun run;
        QVERIFY(run.setPathPython(QFile::encodeName(m_tools.filePath(QStringLiteral("gone/python3")))));
        QVERIFY(run.start());
        std::vector<std::unique_ptr<SilentClient>> held;
        // Twelve callers connect first and never send anything.
        for (int i = 0; i < 12; ++i) {
            held.push_back(std::make_unique<SilentClient>(run.socketPath()));
            QVERIFY(held.back()->connected());
        }
        std::vector<std::unique_ptr<SilentClient>> more;
        // Declared after run and more, the timer is destroyed before them, so its lambda never
        // runs on destroyed objects. Timeouts are only delivered while events are processed, as in
        // the QTRY waits.
        QTimer streamTimer;
        QObject::connect(&streamTimer, &QTimer::timeout,
                         [&] { more.push_back(std::make_unique<SilentClient>(run.socketPath())); });
        if (stream) {
            streamTimer.start(500);
            // At least three streamed callers, 1.5 s of the stream, before the control is sent.
            QTRY_VERIFY_WITH_TIMEOUT(more.size() >= 3, 30000);
        }

        const int before = run.logMessages().size();
        if (bySignal) {
            QCOMPARE(::kill(static_cast<pid_t>(run.wardenPid()), SIGTERM), 0);
            // The service must exit by itself, normally and with code 0, while all the callers are
            // still connected.
            QTRY_COMPARE_WITH_TIMEOUT(run.process().state(), QProcess::NotRunning, 60000);
            QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(run.process().exitCode(), 0);
            QCOMPARE(run.logMessages().last(), QStringLiteral("My Sample Service: Main: Exit"));
            // The service ended without serving them: no answer, only the end.
            for (auto& client : held)
                QCOMPARE(client->received(), QByteArray("<closed>"));
            return;
        }

        ChildRunOptions options;
        options.environment = run.environment();
        options.serveEvents = true;
        // Sent while all silent callers still wait; it must succeed and leave the lines of control
        // 145.
        const ChildRun ctl =
            ChildRun::run(binary(QStringLiteral("ctlrunner")), {QStringLiteral("SIGNAL_STOP")}, options);
        QCOMPARE(ctl.err, QByteArray());
        QCOMPARE(ctl.exitCode, 0);
        QCOMPARE(run.logMessagesFrom(before), controlLines({RequestStop, QString(), Str557}));
        // The held callers still have nothing at this point: the control was served ahead of them.
        for (auto& client : held)
            QCOMPARE(client->received(), QByteArray());

        // Each silent caller is refused once its own request time is up.
        streamTimer.stop();
        for (auto& client : held)
            QTRY_COMPARE_WITH_TIMEOUT(client->received(), QByteArray("INVALID\n<closed>"), 30000);
        // After all those refusals the channel still serves a control.
        QCOMPARE(run.sendControl(146), QByteArray("OK\n"));
        QCOMPARE(run.process().state(), QProcess::Running);
    }

    // Bad requests are refused, change nothing, and the channel goes on serving.
    void badRequests_data()
    {
        // Each request must get INVALID. "beyond 32 bits" is 4294967441 = 2^32 + 145, which cut to
        // 32 bits would read as 145. "overlong line" is 64 digits plus a newline, 65 bytes.
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("letters") << QByteArray("stop\n");
        QTest::newRow("zero") << QByteArray("0\n");
        QTest::newRow("above 255") << QByteArray("256\n");
        QTest::newRow("beyond 32 bits") << QByteArray("4294967441\n");
        QTest::newRow("negative") << QByteArray("-1\n");
        QTest::newRow("leading space") << QByteArray(" 145\n");
        QTest::newRow("empty line") << QByteArray("\n");
        QTest::newRow("overlong line") << QByteArray(64, '1') + '\n';
        // The explicit length 5 keeps the bytes '1', '4', NUL, '5', newline; the constructor
        // without a length would stop at the NUL.
        QTest::newRow("zero byte") << QByteArray("14\0"
                                                 "5\n",
                                                 5);
    }

    void badRequests()
    {
        QFETCH(QByteArray, request);
        WardenRun run;
        QVERIFY(run.start());
        // The whole log is compared: a bad request adds no line at all.
        const QStringList before = run.logMessages();
        QCOMPARE(run.sendRaw(request), QByteArray("INVALID\n"));
        QCOMPARE(run.logMessages(), before);
        // QCOMPARE on two C strings compares their text, not their pointers.
        QCOMPARE(run.sendControl(146).constData(), "OK\n");
        QCOMPARE(run.process().state(), QProcess::Running);
    }

    // ctlrunner's answers when the control cannot be sent.
    void ctlrunnerOutcomes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");

        // True when a unit file named procwarden.service is present in one of the usual systemd
        // unit folders; it picks between "not installed" (exit 2) and "not running" (exit 3) for
        // the "no service" row.
        const bool unit =
            QFileInfo::exists(QStringLiteral("/etc/systemd/system/procwarden.service")) ||
            QFileInfo::exists(QStringLiteral("/usr/lib/systemd/system/procwarden.service")) ||
            QFileInfo::exists(QStringLiteral("/lib/systemd/system/procwarden.service")) ||
            QFileInfo::exists(QStringLiteral("/usr/local/lib/systemd/system/procwarden.service")) ||
            QFileInfo::exists(QStringLiteral("/run/systemd/system/procwarden.service"));
        const QStringList stop{QStringLiteral("SIGNAL_STOP")};
        // Usage rows exit with 1: only the exact argument SIGNAL_STOP, alone, is accepted, so
        // lower case or an extra argument fails too.
        QTest::newRow("no argument") << QStringList() << QString() << 1
                                     << QByteArray("usage: ctlrunner SIGNAL_STOP");
        QTest::newRow("other argument") << QStringList{QStringLiteral("SIGNAL_START")} << QString() << 1
                                        << QByteArray("usage: ctlrunner SIGNAL_STOP");
        QTest::newRow("lower case") << QStringList{QStringLiteral("signal_stop")} << QString() << 1
                                    << QByteArray("usage: ctlrunner SIGNAL_STOP");
        QTest::newRow("extra argument") << (stop + QStringList{QStringLiteral("x")}) << QString() << 1
                                        << QByteArray("usage: ctlrunner SIGNAL_STOP");
        QTest::newRow("socket left by a run that ended")
            << stop << QStringLiteral("stale") << 3
            << QByteArray("ctlrunner: the service \"stable diffusion service\" is not running");
        QTest::newRow("no service")
            << stop << QStringLiteral("none") << (unit ? 3 : 2)
            << (unit ? QByteArray("ctlrunner: the service \"stable diffusion service\" is not running")
                     : QByteArray("ctlrunner: the service \"stable diffusion service\" is not installed"));
    }

    void ctlrunnerOutcomes()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, setup);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);

        // The service is never started in this test; only its environment is used.
        WardenRun run;
        if (setup == QLatin1String("stale")) {
            // A socket file nobody listens on any more.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            qstrncpy(address.sun_path, QFile::encodeName(run.socketPath()).constData(),
                     sizeof address.sun_path);
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
            QVERIFY(QFileInfo::exists(run.socketPath()));
        }
        const Outcome outcome = runCtlrunner(run.environment(), args);
        QCOMPARE(outcome.exitCode, exitCode);
        QVERIFY2(outcome.err.startsWith(message), outcome.err.constData());
        // Usage rows check only the start of stderr; every other outcome must print exactly one
        // line.
        if (exitCode != 1)
            QCOMPARE(outcome.err.count('\n'), 1);
    }

    // When the dispatcher cannot take up its control channel, main logs the
    // error and ends with the system's error code.
    void dispatcherError_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("error");
        // The first copy holds the socket, so binding again fails with EADDRINUSE.
        QTest::newRow("a copy already runs") << QStringLiteral("running") << EADDRINUSE;
        // The parent folders a/b under run.dir() do not exist, giving ENOENT.
        QTest::newRow("socket folder cannot be made") << QStringLiteral("nodir") << ENOENT;
        // run.dir(), a slash and 120 characters exceed the 108 bytes of sun_path on Linux, giving
        // ENAMETOOLONG.
        QTest::newRow("socket path too long") << QStringLiteral("long") << ENAMETOOLONG;
        // A regular file at the socket path also gives EADDRINUSE, and it must be left as it was.
        QTest::newRow("a file that is no socket") << QStringLiteral("file") << EADDRINUSE;
    }

    void dispatcherError()
    {
        QFETCH(QString, setup);
        QFETCH(int, error);

        WardenRun run;
        QProcessEnvironment env = run.environment();
        if (setup == QLatin1String("running")) {
            QVERIFY(run.start());
        } else if (setup == QLatin1String("nodir")) {
            env.insert(QStringLiteral("PROCWARDEN_CONTROL_SOCKET"),
                       run.dir() + QStringLiteral("/a/b/control.sock"));
        } else if (setup == QLatin1String("long")) {
            env.insert(QStringLiteral("PROCWARDEN_CONTROL_SOCKET"),
                       run.dir() + QLatin1Char('/') + QString(120, 'x'));
        } else {
            QFile file(run.socketPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("kept");
        }
        // A separate working folder, so that this process writes its own log.txt, the one read
        // below.
        QTemporaryDir work;
        QProcess second;
        second.setProcessEnvironment(env);
        second.setWorkingDirectory(work.path());
        second.start(binary(QStringLiteral("procwarden")), QStringList());
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        // The exit code equals the errno value, as set in the rows.
        QCOMPARE(second.exitCode(), error);

        QFile log(work.filePath(QStringLiteral("log.txt")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // A log ending in a newline splits into one element more than it has lines: "A\nB\n" gives
        // "A", "B" and "", hence the three elements.
        const QList<QByteArray> lines = log.readAll().split('\n');
        QCOMPARE(lines.size(), 3);
        // Each line starts with a stamp closed by "]", so only the end is compared.
        QVERIFY(lines.at(0).endsWith("] My Sample Service: Main: Entry"));
        QVERIFY(lines.at(1).endsWith("] My Sample Service: Main: StartServiceCtrlDispatcher returned error"));
        // The running copy still serves controls after the second copy failed.
        if (setup == QLatin1String("running"))
            QCOMPARE(run.sendControl(146), QByteArray("OK\n"));
        if (setup == QLatin1String("file")) {
            QFile kept(run.socketPath());
            QVERIFY(kept.open(QIODevice::ReadOnly));
            // The file that was no socket still holds what was written to it.
            QCOMPARE(kept.readAll(), QByteArray("kept"));
        }
    }

private:
    // Private folder holding both image copies; it is deleted with the test object.
    QTemporaryDir m_tools;
    // Copy of sleep at webui/venv/bin/python3, the image the walks are set to end.
    QString m_target;
    // Copy with the same file name, at other/bin/python3, which must always survive.
    QString m_other;
};

QTEST_GUILESS_MAIN(TestProcwarden)
#include "tst_procwarden.moc"
