// The process list and the Cinema 4D watcher against real processes, and the
// elevated run against real stand-in tools.
#include "Binary.h"
#include "MessageCapture.h"
#include "shell/ElevatedRun.h"
#include "shell/ProcessChecker.h"
#include "shell/ProcessList.h"
#include "shell/QThreadProcessChecker.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace {

// Permissions for every file the tests must run: read and execute for everyone, write for the
// owner only.
const QFileDevice::Permissions executable =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

// Returns false if the file cannot be opened or fewer bytes were written than given. Permissions
// are set only after closing, so a tool can be written with execute rights or without them.
bool writeFile(const QString& path, const QByteArray& content, QFileDevice::Permissions permissions)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return file.setPermissions(permissions);
}

// Gives an empty array when the file cannot be opened, so a missing record compares unequal to any
// expected non-empty content.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Compares names exactly, letter case included, so the tests can check that the list keeps each
// executable's own spelling. It also gives false when the list itself cannot be read.
bool listed(const QString& name)
{
    std::vector<std::string> names;
    if (!ProcessList::executableNames(names))
        return false;
    for (const std::string& n : names) {
        if (QString::fromStdString(n) == name)
            return true;
    }
    return false;
}

} // namespace

// Runs the process list, the checker and the watcher thread against copies of /bin/sleep started
// under chosen names. The elevated run is tested against small shell scripts written into
// temporary folders.
class TstShellPlatform : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void processListFindsNamesWithoutRegardToCase_data();
    void processListFindsNamesWithoutRegardToCase();
    void removedExecutableStillCounts();
    void checkProcessesWritesItsLine();

    void watcherIgnoresCinemaThatNeverRan();
    void watcherReportsCinemaGoneAfterItRan();
    void watcherWaitsForTheLastOfSeveralCopies();

    void elevatedRunWaitsAndReturnsExitCode_data();
    void elevatedRunWaitsAndReturnsExitCode();
    void elevatedRunReportsFailedStart_data();
    void elevatedRunReportsFailedStart();
    void elevatedRunThroughPkexecWhenUnprivileged_data();
    void elevatedRunThroughPkexecWhenUnprivileged();

private:
    // Starts a copy of /bin/sleep under the given name.
    QProcess* startNamed(const QString& name);
    void end(QProcess* process);

    // Holds every copied executable and tool, and is removed with the test object at the end of
    // the run.
    QTemporaryDir m_dir;
    // Every started process is kept here so that cleanup kills and deletes it, even when a test
    // fails halfway.
    QList<QProcess*> m_processes;
    // A new capture per test, so that each count starts from zero.
    std::unique_ptr<MessageCapture> m_capture;
};

void TstShellPlatform::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QFile::exists(QStringLiteral("/bin/sleep")));
    // At 100 ms per round, the watcher tests see several checks well within their 20-second waits.
    QThreadProcessChecker::setCheckIntervalForTests(100);
}

void TstShellPlatform::init()
{
    m_capture = std::make_unique<MessageCapture>();
}

void TstShellPlatform::cleanup()
{
    // Processes are killed and reaped before the capture goes, so anything they cause during
    // shutdown is still captured.
    for (QProcess* p : qAsConst(m_processes))
        end(p);
    qDeleteAll(m_processes);
    m_processes.clear();
    m_capture.reset();
}

QProcess* TstShellPlatform::startNamed(const QString& name)
{
    // Static, so folders p1, p2 and so on are never reused within a run. Two copies whose names
    // differ only in case therefore sit in different folders and cannot clash.
    static int serial = 0;
    const QString folder = m_dir.path() + QStringLiteral("/p%1").arg(++serial);
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name;
    // On a failed copy no QProcess is made and nullptr is returned. Tests check for that with
    // QVERIFY.
    if (!QFile::copy(QStringLiteral("/bin/sleep"), path))
        return nullptr;
    QFile::setPermissions(path, executable);
    auto* process = new QProcess;
    // The process is recorded before it starts, so cleanup also frees one that failed to start.
    m_processes << process;
    // The argument 60 keeps the copy alive far longer than any wait in these tests, so it ends
    // only through end() or cleanup.
    process->start(path, {QStringLiteral("60")});
    // The copy has been executed once waitForStarted returns.
    return process->waitForStarted(10000) ? process : nullptr;
}

void TstShellPlatform::end(QProcess* process)
{
    // A process that has already ended is left alone. Otherwise it is killed and waited for, so it
    // is reaped and no longer listed.
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(10000);
    }
}

void TstShellPlatform::processListFindsNamesWithoutRegardToCase_data()
{
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("found");

    QTest::newRow("same name") << "Cinema 4D.exe"
                               << "Cinema 4D.exe" << true;
    QTest::newRow("lower case runs") << "cinema 4d.exe"
                                     << "Cinema 4D.exe" << true;
    QTest::newRow("upper case runs") << "CINEMA 4D.EXE"
                                     << "Cinema 4D.exe" << true;
    QTest::newRow("mixed case asked") << "Cinema 4D.exe"
                                      << "cINEMA 4d.ExE" << true;
    // Cyrillic letters in both names check that case is ignored beyond ASCII too.
    QTest::newRow("non-ASCII letters")
        << QString::fromUtf8("Кинема 4D.exe") << QString::fromUtf8("кИНЕМА 4d.EXE") << true;
    // The last three rows require a match on the whole name: neither a missing suffix, an extra
    // one, nor a prefix counts.
    QTest::newRow("without .exe") << "Cinema 4D"
                                  << "Cinema 4D.exe" << false;
    QTest::newRow("longer name") << "Cinema 4D.exe.bak"
                                 << "Cinema 4D.exe" << false;
    QTest::newRow("prefix only") << "Cinema 4D.ex"
                                 << "Cinema 4D.exe" << false;
}

void TstShellPlatform::processListFindsNamesWithoutRegardToCase()
{
    QFETCH(QString, running);
    QFETCH(QString, asked);
    QFETCH(bool, found);

    ProcessChecker checker;
    // This rules out another process with the asked name, so a positive result can only come from
    // the copy started here.
    QVERIFY2(!checker.isProcessRunning(asked), "another process already has the name");
    QProcess* process = startNamed(running);
    QVERIFY(process);

    QVERIFY2(listed(running), "the list gives the executable's own name, letter case kept");
    QCOMPARE(checker.isProcessRunning(asked), found);

    // After the kill and wait, neither the list nor the checker may still report the name.
    end(process);
    QVERIFY(!listed(running));
    QVERIFY(!checker.isProcessRunning(asked));
}

void TstShellPlatform::removedExecutableStillCounts()
{
    QProcess* process = startNamed(QStringLiteral("Cinema 4D.exe"));
    QVERIFY(process);
    // program() is the full path of the copy. Deleting the file while the process runs checks that
    // the checker goes by the running process, not by the file on disk.
    QVERIFY(QFile::remove(process->program()));
    QVERIFY(ProcessChecker().isProcessRunning(QStringLiteral("Cinema 4D.exe")));
}

void TstShellPlatform::checkProcessesWritesItsLine()
{
    ProcessChecker checker;
    // With nothing running, each call returns false and writes the not-running line exactly once.
    QVERIFY(!checker.checkProcesses());
    QCOMPARE(
        m_capture->count(QStringLiteral("][ bool ProcessChecker::checkProcesses() ] : Процесс Cinema 4D.exe "
                                        "не запущен.")),
        1);

    QVERIFY(startNamed(QStringLiteral("Cinema 4D.exe")));
    QVERIFY(checker.checkProcesses());
    QCOMPARE(
        m_capture->count(QStringLiteral("][ bool ProcessChecker::checkProcesses() ] : Процесс Cinema 4D.exe "
                                        "обнаружен!")),
        1);
}

// A process that was never seen must not raise the signal. The watcher keeps checking until it is
// interrupted.
void TstShellPlatform::watcherIgnoresCinemaThatNeverRan()
{
    QThreadProcessChecker watcher;
    QSignalSpy gone(&watcher, &QThreadProcessChecker::signal_cinema_4D_doesnt_work);
    watcher.start();
    // At least five not-running lines means at least five rounds ran, about half a second at the
    // 100 ms interval.
    QTRY_VERIFY_WITH_TIMEOUT(m_capture->count(QStringLiteral("не запущен.")) >= 5, 20000);
    QVERIFY(watcher.isRunning());
    QCOMPARE(gone.count(), 0);
    QCOMPARE(m_capture->count(QStringLiteral("КТО-то грохнул синьку..")), 0);

    // Ending by interruption must still not emit the signal.
    watcher.requestInterruption();
    QVERIFY(watcher.wait(10000));
    QCOMPARE(gone.count(), 0);
}

void TstShellPlatform::watcherReportsCinemaGoneAfterItRan()
{
    QThreadProcessChecker watcher;
    QSignalSpy gone(&watcher, &QThreadProcessChecker::signal_cinema_4D_doesnt_work);
    watcher.start();
    // Two not-running rounds pass first, so the process appears only after the watcher has begun.
    QTRY_VERIFY_WITH_TIMEOUT(m_capture->count(QStringLiteral("не запущен.")) >= 2, 20000);

    // Started after the watcher, as when the user opens Cinema 4D later.
    QProcess* cinema = startNamed(QStringLiteral("Cinema 4D.exe"));
    QVERIFY(cinema);
    // Two found lines show the process is seen on repeated rounds without the signal firing.
    QTRY_VERIFY_WITH_TIMEOUT(m_capture->count(QStringLiteral("обнаружен!")) >= 2, 20000);
    QCOMPARE(gone.count(), 0);

    end(cinema);
    // The signal arrives after the kill, and the thread then ends by itself: wait succeeds with no
    // interruption requested.
    QVERIFY(gone.wait(20000));
    QVERIFY(watcher.wait(10000));
    QCOMPARE(gone.count(), 1);
    const QStringList lines = m_capture->lines();
    // indexOf gives -1 when no line matches. A result above zero therefore shows both that the
    // gone line exists and that a line comes before it.
    const int goneLine = lines.indexOf(QRegularExpression(QStringLiteral(
        ".*\\]\\[ void QThreadProcessChecker::execute\\(\\) \\] : КТО-то грохнул синьку\\.\\.$")));
    QVERIFY(goneLine > 0);
    // The line just before must be a not-running line: the gone report follows a round that found
    // nothing.
    QVERIFY(lines.at(goneLine - 1).endsWith(QStringLiteral("не запущен.")));
}

void TstShellPlatform::watcherWaitsForTheLastOfSeveralCopies()
{
    QProcess* first = startNamed(QStringLiteral("Cinema 4D.exe"));
    // The second copy differs only in case and sits in its own folder. Both match the checker's
    // case-insensitive name.
    QProcess* second = startNamed(QStringLiteral("CINEMA 4D.EXE"));
    QVERIFY(first && second);

    QThreadProcessChecker watcher;
    QSignalSpy gone(&watcher, &QThreadProcessChecker::signal_cinema_4D_doesnt_work);
    watcher.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_capture->count(QStringLiteral("обнаружен!")) >= 1, 20000);

    end(first);
    const int seen = m_capture->count(QStringLiteral("обнаружен!"));
    // Three more found lines after the first copy ends show the watcher still sees the second, so
    // it must neither signal nor stop.
    QTRY_VERIFY_WITH_TIMEOUT(m_capture->count(QStringLiteral("обнаружен!")) >= seen + 3, 20000);
    QCOMPARE(gone.count(), 0);
    QVERIFY(watcher.isRunning());

    // Only when the last copy is gone does the signal come, once, and the thread end.
    end(second);
    QVERIFY(gone.wait(20000));
    QVERIFY(watcher.wait(10000));
    QCOMPARE(gone.count(), 1);
}

void TstShellPlatform::elevatedRunWaitsAndReturnsExitCode_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("ending");
    QTest::addColumn<unsigned long>("expected");

    QTest::newRow("success") << "tools" << QByteArray("exit 0") << 0ul;
    QTest::newRow("failure code") << "tools" << QByteArray("exit 7") << 7ul;
    QTest::newRow("highest code") << "tools" << QByteArray("exit 255") << 255ul;
    // The blank in the path checks that the tool path reaches the run as one program path.
    QTest::newRow("folder with blanks") << "Program Files/Stable tools" << QByteArray("exit 3") << 3ul;
    // A shell killing itself with SIGKILL gives 137, which is 128 plus the signal number 9.
    QTest::newRow("killed by a signal") << "tools" << QByteArray("kill -KILL $$") << 137ul;
}

void TstShellPlatform::elevatedRunWaitsAndReturnsExitCode()
{
    // Without root the run would go through pkexec. That road is covered by the last test, with
    // its own pkexec script.
    if (geteuid() != 0)
        QSKIP("runs directly only with privileges; the pkexec road is tested below");
    QFETCH(QString, folder);
    QFETCH(QByteArray, ending);
    QFETCH(unsigned long, expected);

    const QString dir = m_dir.path() + QLatin1Char('/') + folder;
    QVERIFY(QDir().mkpath(dir));
    const QString tool = dir + QStringLiteral("/ctlrunner");
    const QString record = dir + QStringLiteral("/record");
    // Removing an old record keeps a value left by an earlier row from passing the check.
    QFile::remove(record);
    // The last thing the tool does before it ends is to mark its record.
    QVERIFY(writeFile(tool,
                      "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.toUtf8() +
                          "'\nsleep 0.2\necho done >> '" + record.toUtf8() + "'\n" + ending + "\n",
                      executable));

    ElevatedRun run;
    // The tool writes its arguments joined by '|' into the record, sleeps 0.2 s, then appends
    // "done". The quotes around the record path keep the folder with blanks intact.
    QVERIFY(run.start(tool.toStdString(), {"SIGNAL_STOP"}));
    QVERIFY(run.hasProcess());
    run.wait();
    // "done" is written just before the tool exits, so finding it proves wait() returned only
    // after the tool ended. For the exit 7 row the record reads "SIGNAL_STOP|" then "done\n".
    QCOMPARE(readFile(record), QByteArray("SIGNAL_STOP|done\n"));
    // 12345 is preset so that a call which fails to write the code cannot match the expected value
    // by chance.
    unsigned long code = 12345;
    QVERIFY(run.exitCode(code));
    QCOMPARE(code, expected);
    // After close there is no process left.
    run.close();
    QVERIFY(!run.hasProcess());
}

void TstShellPlatform::elevatedRunReportsFailedStart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<unsigned long>("error");

    // Each row gives the errno a failed exec reports for that kind of path. A folder and a file
    // without execute permission both give EACCES.
    QTest::newRow("missing") << "missing" << static_cast<unsigned long>(ENOENT);
    QTest::newRow("not executable") << "plain file" << static_cast<unsigned long>(EACCES);
    QTest::newRow("a folder") << "folder" << static_cast<unsigned long>(EACCES);
    // 64 repeated bytes with no #! line, marked executable, give ENOEXEC.
    QTest::newRow("not a program") << "garbage" << static_cast<unsigned long>(ENOEXEC);
}

void TstShellPlatform::elevatedRunReportsFailedStart()
{
    if (geteuid() != 0)
        QSKIP("runs directly only with privileges; the pkexec road is tested below");
    QFETCH(QString, kind);
    QFETCH(unsigned long, error);

    // The hash of the row's kind gives each row its own path. For "missing" nothing is created, so
    // the path does not exist.
    const QString tool = m_dir.path() + QStringLiteral("/failing-") + QString::number(qHash(kind));
    if (kind == QLatin1String("plain file"))
        QVERIFY(writeFile(tool, "#!/bin/sh\nexit 0\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(tool));
    else if (kind == QLatin1String("garbage"))
        QVERIFY(writeFile(tool, QByteArray(64, '\x7f'), executable));

    // start must return false, keep the errno in lastError and hold no process.
    ElevatedRun run;
    QVERIFY(!run.start(tool.toStdString(), {"SIGNAL_STOP"}));
    QCOMPARE(run.lastError(), error);
    QVERIFY(!run.hasProcess());
}

void TstShellPlatform::elevatedRunThroughPkexecWhenUnprivileged_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("toolCode");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("toolRan");

    QTest::newRow("allowed, success") << QByteArray("allow") << 0 << "started\nexit 0\n" << true;
    QTest::newRow("allowed, failure code") << QByteArray("allow") << 4 << "started\nexit 4\n" << true;
    // The script exits 126 when dismissed and 127 when refused. The probe must report these as
    // ECANCELED and EACCES. With no pkexec on PATH, it must report ENOENT.
    QTest::newRow("dialog dismissed")
        << QByteArray("dismiss") << 0 << QStringLiteral("start failed %1\n").arg(ECANCELED) << false;
    QTest::newRow("not authorised") << QByteArray("deny") << 0
                                    << QStringLiteral("start failed %1\n").arg(EACCES) << false;
    QTest::newRow("no pkexec") << QByteArray("absent") << 0 << QStringLiteral("start failed %1\n").arg(ENOENT)
                               << false;
}

void TstShellPlatform::elevatedRunThroughPkexecWhenUnprivileged()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, toolCode);
    QFETCH(QString, outcome);
    QFETCH(bool, toolRan);

    // A world-readable folder: the probe runs as an unprivileged user.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/pkexec-XXXXXX"));
    QVERIFY(dir.isValid());
    // The folder is also made writable for group and others, so the scripts can append to the
    // calls file while running as user 65534.
    QVERIFY(
        QFile::setPermissions(dir.path(), executable | QFileDevice::WriteOther | QFileDevice::WriteGroup));
    const QString bin = dir.path() + QStringLiteral("/bin");
    QVERIFY(QDir().mkpath(bin));
    // The probe is a copy of the shell_elevated binary inside the temporary folder, so the
    // unprivileged user can run it there.
    const QString probe = bin + QStringLiteral("/shell_elevated");
    QVERIFY(QFile::copy(binary(QStringLiteral("shell_elevated")), probe));
    QVERIFY(QFile::setPermissions(probe, executable));
    const QString tool = dir.path() + QStringLiteral("/ctlrunner");
    const QString calls = dir.path() + QStringLiteral("/calls");
    QVERIFY(writeFile(tool,
                      "#!/bin/sh\nprintf 'tool %s\\n' \"$*\" >> '" + calls.toUtf8() + "'\nexit " +
                          QByteArray::number(toolCode) + "\n",
                      executable));
    // Behaves as pkexec does: runs the program with its arguments once the
    // user allowed it, 126 when the dialog was dismissed, 127 when refused.
    if (answer != "absent") {
        // exec "$@" replaces the script with the program and its arguments, so the tool's own exit
        // code comes back through it.
        QByteArray action = "exec \"$@\"";
        if (answer == "dismiss")
            action = "exit 126";
        else if (answer == "deny")
            action = "exit 127";
        QVERIFY(
            writeFile(bin + QStringLiteral("/pkexec"),
                      "#!/bin/sh\nprintf 'pkexec %s\\n' \"$*\" >> '" + calls.toUtf8() + "'\n" + action + "\n",
                      executable));
    }

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // PATH is set to this bin folder only. For "absent" there is then no pkexec anywhere to find.
    env.insert(QStringLiteral("PATH"), bin); // the stand-in, or no pkexec at all
    process.setProcessEnvironment(env);
    // As root, setpriv drops to uid and gid 65534 with no groups, so the probe is unprivileged and
    // must take the pkexec road.
    if (geteuid() == 0)
        process.start(QStringLiteral("setpriv"),
                      {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                       QStringLiteral("--clear-groups"), probe, tool, QStringLiteral("SIGNAL_STOP")});
    else
        process.start(probe, {tool, QStringLiteral("SIGNAL_STOP")});
    QVERIFY(process.waitForFinished(30000));
    // The probe itself always exits 0. The outcome of the run is read from its standard output.
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), outcome);

    // pkexec gets the tool path followed by the argument. The tool leaves a line only when the run
    // was allowed.
    QStringList expectedCalls;
    if (answer != "absent")
        expectedCalls << QStringLiteral("pkexec ") + tool + QStringLiteral(" SIGNAL_STOP");
    if (toolRan)
        expectedCalls << QStringLiteral("tool SIGNAL_STOP");
    QCOMPARE(QString::fromUtf8(readFile(calls)).split(QLatin1Char('\n'), Qt::SkipEmptyParts), expectedCalls);
}

QTEST_GUILESS_MAIN(TstShellPlatform)
#include "tst_shellplatform.moc"
