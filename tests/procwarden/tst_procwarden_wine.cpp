// The Windows build of procwarden under Wine's Service Control Manager:
// created and started with sc, controlled by ctlrunner.exe and svccontrol.exe,
// its settings written with reg; the log checked byte for byte (CR LF).
#include "Binary.h"
#include "ControlLines.h"
#include "WinePrefix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
using namespace ControlLines;

// The service name as created with sc; it also appears verbatim in the ctlrunner error texts that
// stop() expects.
const QString ServiceName = QStringLiteral("stable diffusion service");
// Lines the termination walk may log for processes it examines without ending them;
// terminationWalk only counts the first and accepts all three.
const QStringList WalkErrors{QStringLiteral("My Sample Service: err str557"),
                             QStringLiteral("My Sample Service: err str558"),
                             QStringLiteral("My Sample Service: err str559")};
// Where the interpreter lives, and the spelling the setting uses for it.
const QString PythonPath = QStringLiteral("C:\\webui\\venv\\Scripts\\python.exe");
// The setting differs from PythonPath only in letter case, and the tests still expect processes
// started from PythonPath to be ended by the service.
const QString PythonSetting = QStringLiteral("c:\\WEBUI\\Venv\\scripts\\PYTHON.EXE");
// A second copy of the same program at another path, which the service must leave running.
const QString OtherPath = QStringLiteral("C:\\other\\python.exe");

// Messages of a CR LF log with the stamps taken off; false in ok when a line
// ends without its carriage return.
QStringList messagesOf(const QByteArray& bytes, bool* ok)
{
    *ok = true;
    // Splitting on LF alone keeps each CR at the end of its piece, and that CR is what the CR LF
    // check looks at.
    QList<QByteArray> lines = bytes.split('\n');
    // A log that ends with CR LF leaves one empty piece after the last LF; dropping it keeps that
    // piece from counting as a line without CR.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // A ctime-style stamp in brackets followed by one space, with the day of the month padded to
    // two places by a leading space.
    static const QRegularExpression stamp(
        QStringLiteral("^\\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       "( [1-9]|[12]\\d|3[01]) ([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d \\d{4}\\] "));
    QStringList messages;
    for (QByteArray line : lines) {
        if (!line.endsWith('\r'))
            *ok = false;
        // The last byte is dropped whether or not it was the CR.
        line.chop(1);
        QString text = QString::fromLocal8Bit(line);
        const QRegularExpressionMatch match = stamp.match(text);
        // Only stamped lines lose their prefix; the text after an embedded line break, or an empty
        // line, has no stamp and is kept whole, which is where the empty QString() entries in the
        // expected lists come from.
        if (match.hasMatch())
            text = text.mid(match.capturedLength());
        messages << text;
    }
    return messages;
}

} // namespace

// QtTest runs the private slots in declaration order, and these depend on it: controlTable's row
// 144 assumes no interpreter copy runs yet, and stop() must stay last because it stops and deletes
// the service.
class TestProcwardenWine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Each helper must already be built; the name is printed when one is missing.
        for (const char* name : {"procwarden.exe", "ctlrunner.exe", "svccontrol.exe", "sleeper.exe",
                                 "exitcode.exe", "logwriter.exe"})
            QVERIFY2(QFileInfo(winBin(QString::fromLatin1(name))).isFile(), name);
        // The prefix has to be created and settled before the keep-alive process and before any sc
        // call.
        QVERIFY2(m_prefix.init(), qPrintable(m_prefix.error()));
        QVERIFY2(m_prefix.settle(), qPrintable(m_prefix.error()));
        // Wine ends its services with the last ordinary process of the prefix.
        QVERIFY(m_prefix.keepAlive());

        // The interpreter and the other program are both copies of sleeper.exe, placed inside
        // drive_c so they can be started from the prefix by their Windows paths.
        QVERIFY(copyInto(winBin(QStringLiteral("sleeper.exe")), PythonPath));
        QVERIFY(copyInto(winBin(QStringLiteral("sleeper.exe")), OtherPath));
        // The setting is written before the service starts.
        setPathPython(PythonSetting);

        // sc expects "binPath=" and its value as two separate arguments.
        WinePrefix::Result created = m_prefix.run(
            QStringLiteral("sc"), {QStringLiteral("create"), ServiceName, QStringLiteral("binPath="),
                                   WinePrefix::windowsPath(winBin(QStringLiteral("procwarden.exe")))});
        QVERIFY2(created.finished && created.exitCode == 0, created.out.constData());
        WinePrefix::Result started =
            m_prefix.run(QStringLiteral("sc"), {QStringLiteral("start"), ServiceName});
        QVERIFY2(started.finished && started.exitCode == 0,
                 qPrintable(QString::number(started.exitCode) +
                            QString::fromLocal8Bit(started.out + started.err)));

        // The service writes into its current directory, which the manager chose.
        QTRY_VERIFY_WITH_TIMEOUT(!logPath().isEmpty(), 30000);
        // Waiting for at least five lines and then requiring exactly five checks that startup
        // wrote nothing beyond these.
        QTRY_VERIFY_WITH_TIMEOUT(messages().size() >= 5, 30000);
        const QStringList start = messages();
        QVERIFY2(start.size() == 5, qPrintable(start.join('\n')));
        // The first three lines come from one thread and keep their order.
        QCOMPARE(start.mid(0, 3),
                 (QStringList{QStringLiteral("My Sample Service: Main: Entry"),
                              QStringLiteral("My Sample Service: ServiceMain: Entry"),
                              QStringLiteral("My Sample Service: ServiceMain: Performing Service "
                                             "Start Operations")}));
        // Written by two threads at once.
        QVERIFY2(
            QSet<QString>(start.begin() + 3, start.end()) ==
                (QSet<QString>{
                    QStringLiteral("My Sample Service: ServiceMain: Waiting for Worker Thread to complete"),
                    QStringLiteral("My Sample Service: ServiceWorkerThread: Entry")}),
            qPrintable(start.join('\n')));
    }

    // writeLog of the Windows build: CR LF line ends, the ctime form with a space-padded day.
    void serviceLog_data()
    {
        // The TZ value for the run, the texts given to logwriter, and the exact bytes one run must
        // leave in log.txt.
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QByteArray>("expected");

        // Every row expects the same stamp because each run is given the same number as its first
        // argument.
        QTest::newRow("two lines, appended") << QByteArray("UTC") << QStringList{"one", "two"}
                                             << QByteArray("[Tue Dec  9 14:03:21 2025] one\r\n"
                                                           "[Tue Dec  9 14:03:21 2025] two\r\n");
        // The argument holds a backslash followed by n, two characters; the expected bytes show it
        // written as a line break in CR LF form, so the line ends with two CR LF pairs.
        QTest::newRow("ends with a line break")
            << QByteArray("UTC") << QStringList{"before switch \\n"}
            << QByteArray("[Tue Dec  9 14:03:21 2025] before switch \r\n\r\n");
        // The text after the embedded break starts a new line with no stamp, terminated by CR LF
        // like every other line.
        QTest::newRow("inner line break")
            << QByteArray("UTC") << QStringList{"Error opening key \\n<KEY>"}
            << QByteArray("[Tue Dec  9 14:03:21 2025] Error opening key \r\n<KEY>\r\n");
        // POSIX reads XYZ+15 as fifteen hours behind UTC, so 14:03 in UTC becomes 23:03 on the
        // previous day, and the weekday and day of the month change with it.
        QTest::newRow("local time") << QByteArray("XYZ+15") << QStringList{"x"}
                                    << QByteArray("[Mon Dec  8 23:03:21 2025] x\r\n");
    }

    void serviceLog()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QStringList, messages);
        QFETCH(QByteArray, expected);

        // The log goes into a fresh temporary directory that is passed as logwriter's working
        // directory.
        QTemporaryDir dir;
        const QByteArray previous = qgetenv("TZ");
        // TZ is changed in this process for the two runs and set back afterwards.
        qputenv("TZ", zone);
        // Two runs: the second appends to what the first wrote.
        for (int run = 0; run < 2; ++run) {
            const WinePrefix::Result result =
                m_prefix.run(winBin(QStringLiteral("logwriter.exe")),
                             QStringList{QStringLiteral("1765289001")} + messages, 60000, dir.path());
            QVERIFY(result.finished && result.exitCode == 0);
        }
        qputenv("TZ", previous);
        QFile log(dir.filePath(QStringLiteral("log.txt")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        // Two runs that each write the expected bytes must leave them twice, showing that the log
        // is appended to and not truncated.
        QCOMPARE(log.readAll(), expected + expected);
    }

    // Threads writing at the same moment: every line whole, none lost, each
    // thread's lines in their order.
    void serviceLogThreads()
    {
        // Texts of very different lengths, so that a line written at the same moment as another
        // shows up as torn or interleaved.
        const QStringList texts{QStringLiteral("x"), QStringLiteral("a line of medium length"),
                                QStringLiteral("a much longer line, written by another thread meanwhile"),
                                QStringLiteral("short")};
        QTemporaryDir dir;
        const WinePrefix::Result result =
            m_prefix.run(winBin(QStringLiteral("logwriter.exe")),
                         QStringList{QStringLiteral("1765289001"), QStringLiteral("--threads")} + texts,
                         60000, dir.path());
        QVERIFY(result.finished && result.exitCode == 0);
        QFile log(dir.filePath(QStringLiteral("log.txt")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        bool crlf = false;
        // messagesOf clears the flag as soon as one line lacks its CR, so the flag is reliable
        // even though it starts out false here.
        const QStringList lines = messagesOf(log.readAll(), &crlf);
        QVERIFY(crlf);
        // Counts how many lines of each text have been seen so far, and so gives the number that
        // text's next line must carry.
        QHash<QString, int> next;
        for (const QString& line : lines) {
            // Each line is a text and a counter separated by the last space, so texts that contain
            // spaces split correctly: "a line of medium length 7" gives the text "a line of medium
            // length" and the counter "7".
            const int space = line.lastIndexOf(QLatin1Char(' '));
            const QString text = line.left(space);
            QVERIFY2(texts.contains(text), qPrintable(line));
            // Each text's counters must run 0, 1, 2 and so on without gaps, which checks both that
            // no line was lost and that each thread's lines stay in order.
            const QString expected = QString::number(next[text]++);
            QVERIFY2(line.mid(space + 1) == expected,
                     qPrintable(line + QStringLiteral(", expected ") + expected));
        }
        // Each text must appear exactly 1000 times, counters 0 to 999.
        for (const QString& text : texts)
            QCOMPARE(next.value(text), 1000);
    }

    // Codes without a walk write exactly their lines.
    void controlTable_data()
    {
        // The control code that svccontrol sends, and the lines expected between the framing lines
        // that controlLines adds.
        QTest::addColumn<uint>("code");
        QTest::addColumn<QStringList>("middle");

        // The empty QString() is the empty line that follows a message ending in a line break.
        QTest::newRow("144 with nothing to end") << 144u << QStringList{UpdateStatus, QString()};
        QTest::newRow("146 launch request")
            << 146u
            << QStringList{
                   QStringLiteral("[ServiceCtrlHandler] : MSG_GUI_REQUEST_TO_LAUNCH_STABLE_DIFFUSION "),
                   QString()};
        // Codes that fall through without a case of their own add nothing to controlLines'
        // framing.
        QTest::newRow("4 interrogate") << 4u << QStringList();
        QTest::newRow("128 user-defined without case") << 128u << QStringList();
        QTest::newRow("255 last user-defined") << 255u << QStringList();
    }

    void controlTable()
    {
        QFETCH(uint, code);
        QFETCH(QStringList, middle);
        // Only lines that appear after this count are compared, so earlier tests' output does not
        // matter.
        const int before = messages().size();
        QCOMPARE(svccontrol(code), QByteArray("sent"));
        QCOMPARE(messages().mid(before), controlLines(middle));
    }

    // Both running copies of the interpreter end with exit code 0, each with
    // its line; the other program stays. Verbose mode has a line for every process.
    void terminationWalk_data()
    {
        // The verbose row sends its control through ctlrunner's SIGNAL_STOP, the quiet row sends
        // code 144 through svccontrol.
        QTest::addColumn<bool>("verbose");
        QTest::newRow("144 quiet, sent by svccontrol") << false;
        QTest::newRow("145 verbose, sent by ctlrunner") << true;
    }

    void terminationWalk()
    {
        QFETCH(bool, verbose);

        // Two copies of the interpreter and one other program, each confirmed running by its
        // marker file before the control is sent.
        QProcess* first = startInPrefix(PythonPath, QStringLiteral("first"));
        QProcess* second = startInPrefix(PythonPath, QStringLiteral("second"));
        QProcess* other = startInPrefix(OtherPath, QStringLiteral("other"));
        QVERIFY(first && second && other);
        // Counted after the processes start, so only the control's own lines are compared.
        const int before = messages().size();

        if (verbose) {
            const WinePrefix::Result result =
                m_prefix.run(winBin(QStringLiteral("ctlrunner.exe")), {QStringLiteral("SIGNAL_STOP")});
            QVERIFY(result.finished);
            QCOMPARE(result.exitCode, 0);
            // ctlrunner must succeed without writing anything to stderr.
            QCOMPARE(result.err, QByteArray());
        } else {
            QCOMPARE(svccontrol(144), QByteArray("sent"));
        }

        QTRY_COMPARE_WITH_TIMEOUT(first->state(), QProcess::NotRunning, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(second->state(), QProcess::NotRunning, 30000);
        // Exit code 0 is what the service is expected to give the processes it ends.
        QCOMPARE(first->exitCode(), 0);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(other->state(), QProcess::Running);

        const QStringList lines = messages().mid(before);
        if (!verbose) {
            // One Quiet line for each of the two ended copies.
            QCOMPARE(lines, controlLines({UpdateStatus, QString(), Quiet, Quiet}));
        } else {
            // Four opening lines, the handler's exit line and at least two Verbose lines make at
            // least seven.
            QVERIFY2(lines.size() > 6, qPrintable(lines.join(QLatin1Char('\n'))));
            QCOMPARE(lines.mid(0, 4), (QStringList{BeforeSwitch, QString(), RequestStop, QString()}));
            QCOMPARE(lines.last(), HandlerExit);
            // Everything between the four opening lines and the final HandlerExit, which is size
            // minus five lines.
            const QStringList walk = lines.mid(4, lines.size() - 5);
            // Exactly one Verbose line per ended interpreter copy.
            QCOMPARE(walk.count(Verbose), 2);
            // procwarden itself, the other program and more: examined, not matched.
            QVERIFY(walk.count(WalkErrors.first()) >= 2);
            for (const QString& line : walk)
                QVERIFY2(line == Verbose || WalkErrors.contains(line), qPrintable(line));
        }
        // The termination walk left this process running, so the test ends it here.
        other->kill();
        QVERIFY(other->waitForFinished(30000));
    }

    // The setting is read at every control: without it nothing ends; once it
    // is back the next control ends the interpreter.
    void settingReadAtEveryControl()
    {
        QProcess* python = startInPrefix(PythonPath, QStringLiteral("anew"));
        QVERIFY(python);
        // With path_python removed, the next control must log the lookup error and end nothing.
        QVERIFY(m_prefix.removeSetting(QStringLiteral("path_python")));

        int before = messages().size();
        QCOMPARE(svccontrol(144), QByteArray("sent"));
        // The expected lines include the lookup error and the handler's exit line, but no Quiet
        // line because nothing is ended.
        QCOMPARE(messages().mid(before),
                 (QStringList{BeforeSwitch, QString(),
                              QStringLiteral("Error, not found <Path> in <SOFTWARE\\Cinema4DPluginSettings>"),
                              UpdateStatus, QString(), HandlerExit}));
        QCOMPARE(python->state(), QProcess::Running);

        // Restores the same differently cased spelling that initTestCase wrote.
        setPathPython(PythonSetting);
        before = messages().size();
        QCOMPARE(svccontrol(144), QByteArray("sent"));
        // A single Quiet line, because only one interpreter copy is running.
        QCOMPARE(messages().mid(before), controlLines({UpdateStatus, QString(), Quiet}));
        QTRY_COMPARE_WITH_TIMEOUT(python->state(), QProcess::NotRunning, 30000);
        QCOMPARE(python->exitCode(), 0);
    }

    // Started by hand, not by the manager: the dispatcher's error, and its code as exit code.
    void startedByHand()
    {
        QTemporaryDir dir;
        // exitcode.exe starts procwarden outside the manager and prints its exit code; the empty
        // temporary directory becomes the working directory, so log.txt is written there.
        const WinePrefix::Result result = m_prefix.run(
            winBin(QStringLiteral("exitcode.exe")),
            {WinePrefix::windowsPath(winBin(QStringLiteral("procwarden.exe")))}, 60000, dir.path());
        // This exit code belongs to exitcode.exe itself; procwarden's own code is what it printed.
        QVERIFY(result.finished && result.exitCode == 0);
        // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
        QCOMPARE(result.out.trimmed(), QByteArray("1063"));
        QFile log(dir.filePath(QStringLiteral("log.txt")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        bool crlf = false;
        QCOMPARE(messagesOf(log.readAll(), &crlf),
                 (QStringList{
                     QStringLiteral("My Sample Service: Main: Entry"),
                     QStringLiteral("My Sample Service: Main: StartServiceCtrlDispatcher returned error")}));
        QVERIFY(crlf);
    }

    // The stop control: the exit lines in order, the service stopped; then
    // ctlrunner finds it not running, and once deleted not installed.
    void stop()
    {
        const int before = messages().size();
        // Code 1 is the standard stop control.
        QCOMPARE(svccontrol(1), QByteArray("sent"));
        QTRY_VERIFY_WITH_TIMEOUT(messages().contains(QStringLiteral("My Sample Service: Main: Exit")), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(messages().contains(QStringLiteral("My Sample Service: ServiceMain: Exit")),
                                 15000);
        // Polls sc query until the manager reports the service as stopped.
        QTRY_VERIFY_WITH_TIMEOUT(m_prefix.run(QStringLiteral("sc"), {QStringLiteral("query"), ServiceName})
                                     .out.contains("STOPPED"),
                                 15000);

        QStringList lines = messages().mid(before);
        const QString stopRequest =
            QStringLiteral("My Sample Service: ServiceCtrlHandler: SERVICE_CONTROL_STOP Request");
        // Threads may pass each other: the handler's last line and the worker's
        // wake-up; ServiceMain's last line and the dispatcher's return in main.
        const int handlerExit = lines.indexOf(HandlerExit);
        // The handler's exit line only has to come after the stop request; its position relative
        // to the worker's lines varies, so it is taken out before the strict comparison.
        QVERIFY2(handlerExit > lines.indexOf(stopRequest), qPrintable(lines.join('\n')));
        lines.removeAt(handlerExit);
        // With the handler's exit line removed, eight lines remain: six in fixed order and two
        // whose order varies.
        QVERIFY2(lines.size() == 8, qPrintable(lines.join('\n')));
        QCOMPARE(
            lines.mid(0, 6),
            (QStringList{BeforeSwitch, QString(), stopRequest,
                         QStringLiteral("My Sample Service: ServiceWorkerThread: Exit"),
                         QStringLiteral("My Sample Service: ServiceMain: Worker Thread Stop Event signaled"),
                         QStringLiteral("My Sample Service: ServiceMain: Performing Cleanup Operations")}));
        QVERIFY2(QSet<QString>(lines.begin() + 6, lines.end()) ==
                     (QSet<QString>{QStringLiteral("My Sample Service: ServiceMain: Exit"),
                                    QStringLiteral("My Sample Service: Main: Exit")}),
                 qPrintable(lines.join('\n')));
        bool crlf = false;
        QFile log(logPath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        // Only the CR LF flag is wanted here, and it is checked over the whole log, from startup
        // to stop.
        messagesOf(log.readAll(), &crlf);
        QVERIFY2(crlf, "every line of the log ends with CR LF");

        WinePrefix::Result ctl =
            m_prefix.run(winBin(QStringLiteral("ctlrunner.exe")), {QStringLiteral("SIGNAL_STOP")});
        // Exit code 3 with its message is what ctlrunner gives for a service that is installed but
        // stopped.
        QCOMPARE(ctl.exitCode, 3);
        QVERIFY2(ctl.err.startsWith("ctlrunner: the service \"stable diffusion service\" is not running"),
                 ctl.err.constData());

        const WinePrefix::Result deleted =
            m_prefix.run(QStringLiteral("sc"), {QStringLiteral("delete"), ServiceName});
        QVERIFY(deleted.finished && deleted.exitCode == 0);
        ctl = m_prefix.run(winBin(QStringLiteral("ctlrunner.exe")), {QStringLiteral("SIGNAL_STOP")});
        // Once the service is deleted, ctlrunner returns 2 and writes exactly one line to stderr.
        QCOMPARE(ctl.exitCode, 2);
        QVERIFY2(ctl.err.startsWith("ctlrunner: the service \"stable diffusion service\" is not installed"),
                 ctl.err.constData());
        QCOMPARE(ctl.err.count('\n'), 1);

        ctl = m_prefix.run(winBin(QStringLiteral("ctlrunner.exe")), {QStringLiteral("SIGNAL_START")});
        // Any argument other than SIGNAL_STOP gets exit code 1 and the usage text.
        QCOMPARE(ctl.exitCode, 1);
        QVERIFY(ctl.err.startsWith("usage: ctlrunner SIGNAL_STOP"));
    }

    void cleanupTestCase()
    {
        // Ends every process that startInPrefix kept, including any that a failed test left
        // running.
        for (auto& process : m_started) {
            process->kill();
            process->waitForFinished(10000);
        }
    }

private:
    QString linuxPath(const QString& windowsPath) const
    {
        // Drops the three characters of "C:\", so only paths on drive C map correctly:
        // "C:\webui\first.run" becomes the prefix path followed by "/drive_c/webui/first.run".
        QString relative = windowsPath.mid(3);
        relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
        return m_prefix.path() + QStringLiteral("/drive_c/") + relative;
    }

    bool copyInto(const QString& source, const QString& windowsPath) const
    {
        const QString target = linuxPath(windowsPath);
        // Creates the missing directories, because QFile::copy creates none.
        QDir().mkpath(QFileInfo(target).path());
        // QFile::copy does not overwrite, so this returns false when the target already exists.
        return QFile::copy(source, target);
    }

    void setPathPython(const QString& value)
    {
        // A failing QVERIFY here returns only from this helper; the calling test records the
        // failure and then carries on with its next line.
        QVERIFY(m_prefix.setSetting(QStringLiteral("path_python"), value));
    }

    QString logPath() const
    {
        // The manager chooses the service's working directory, so both the system32 directory and
        // the windows directory are checked, system32 first.
        for (const QString& dir : {m_prefix.system32(), m_prefix.path() + QStringLiteral("/drive_c/windows")})
            if (QFileInfo::exists(dir + QStringLiteral("/log.txt")))
                return dir + QStringLiteral("/log.txt");
        // An empty path means the service has not written a log yet.
        return QString();
    }

    QStringList messages() const
    {
        QFile log(logPath());
        // With no log yet this gives an empty list, which keeps the polling waits and the before
        // counts at zero.
        if (!log.open(QIODevice::ReadOnly))
            return {};
        bool crlf = false;
        // The CR LF flag is ignored here; tests that care read the log through messagesOf
        // themselves.
        return messagesOf(log.readAll(), &crlf);
    }

    QByteArray svccontrol(uint code) const
    {
        const WinePrefix::Result result =
            m_prefix.run(winBin(QStringLiteral("svccontrol.exe")), {QString::number(code)});
        // svccontrol's exit code is ignored; any stderr text is appended after " / ", so a
        // comparison with "sent" fails and shows that text.
        return result.out.trimmed() + (result.err.isEmpty() ? QByteArray() : " / " + result.err.trimmed());
    }

    // Starts a Windows program of the prefix and waits until it has marked that it runs.
    QProcess* startInPrefix(const QString& windowsPath, const QString& marker)
    {
        // Each program gets a marker path under C:\webui as its argument, and the marker file
        // showing up means the program is running.
        const QString windowsMarker = QStringLiteral("C:\\webui\\") + marker + QStringLiteral(".run");
        // A marker left over from an earlier run would otherwise satisfy the wait at once.
        QFile::remove(linuxPath(windowsMarker));
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_prefix.environment());
        process->start(WinePrefix::wineBinary(), {windowsPath, windowsMarker});
        // If the process fails to start, the unique_ptr destroys the QProcess, and QProcess's
        // destructor kills the process.
        if (!process->waitForStarted(30000))
            return nullptr;
        QDeadlineTimer deadline(60000);
        // Polls every 50 ms for up to 60 seconds, and gives up early if the program exits before
        // writing its marker.
        while (!QFileInfo::exists(linuxPath(windowsMarker))) {
            if (deadline.hasExpired() || process->state() != QProcess::Running)
                return nullptr;
            QTest::qWait(50);
        }
        // m_started keeps ownership, so the returned pointer stays valid until the test object is
        // destroyed.
        m_started.push_back(std::move(process));
        return m_started.back().get();
    }

    // The one Wine prefix shared by every test, holding the service, its setting and the log.
    WinePrefix m_prefix;
    // Processes started by startInPrefix, kept so cleanupTestCase can end them.
    std::vector<std::unique_ptr<QProcess>> m_started;
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestProcwardenWine)
#include "tst_procwarden_wine.moc"
