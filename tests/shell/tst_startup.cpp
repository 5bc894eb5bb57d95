// Start-up of the real program without a tray (QT_QPA_PLATFORM=offscreen):
// the start log, the installation check, the fatal paths and their exit codes.
#include "DebugLines.h"
#include "ProgramRun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTest>

#include <unistd.h>

namespace {

// Boxes are recorded as level, title and text separated by tabs. The offscreen platform has no
// tray, so every run ends with this box.
const QString systrayBox =
    QStringLiteral("critical\tSystray\tI couldn't detect any system tray on this system.");

// Returns "<unreadable>" on failure, so a missing file never equals an expected "1" or any old log
// content.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// All nine permission bits, so a program running as another user can enter, read and write the
// run's folders.
const QFileDevice::Permissions everyone =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
    QFileDevice::ExeOther;

// Prefix for run.start that runs the program as uid and gid 65534 with no supplementary groups.
QStringList asUnprivilegedUser()
{
    return {QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
            QStringLiteral("--clear-groups")};
}

} // namespace

// Each test prepares a fresh program run, starts it on the offscreen platform and checks its exit
// code. It also checks the message boxes it recorded and the lines it printed.
class TstStartup : public QObject
{
    Q_OBJECT

private slots:
    void startsInOrderAndEndsWithoutTray();
    void startLog_data();
    void startLog();
    void startLogInStateFolderWhenInstallFolderIsReadOnly();
    void missingFile_data();
    void missingFile();
    void missingSetting_data();
    void missingSetting();
    void takenPortEndsBeforeTheChannel();
};

void TstStartup::startsInOrderAndEndsWithoutTray()
{
    ProgramRun run;
    QVERIFY2(run.prepare(), qPrintable(run.error()));
    // Without a tray the program exits with code 1, and the tray box is its only box.
    run.start(QStringLiteral("offscreen"));
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(run.boxes(), QStringList{systrayBox});

    // Steps of the start-up, in this order.
    const QStringList steps{
        QStringLiteral("Файл успешно создан с текстом '1'"),
        QStringLiteral("[ CTcpServer::CTcpServer(QObject*) ] : "),
        QStringLiteral("[ void CForm::setIcon(int) ] : index= 2"),
        QStringLiteral("][ void CForm::update_tree() ] :"),
        QStringLiteral("[Client::displayError] : The host was not found. Please check the host name and port "
                       "settings."),
        QStringLiteral("[ operator() ] : [ContinueInit]"),
        QStringLiteral("[ ContinueInit ]"),
        QStringLiteral("[ send ] : connectToServer(IPC_NAME) ipc_stablediffusion"),
        QStringLiteral("[Server::~Server] : "),
    };
    // On failure this holds the first step not found in order; the message adds the full
    // transcript.
    QString missing;
    QVERIFY2(DebugLines::textsInOrder(run.lines(), steps, -1, &missing),
             qPrintable(QStringLiteral("missing or out of order: ") + missing + "\n" + run.transcript()));
    // The line "0 0" is the count from the start log. It must come after the log is written and
    // before the TCP server is built.
    const int countLine = run.lines().indexOf(QStringLiteral("0 0"));
    QVERIFY(countLine > run.indexOf(steps.first()));
    QVERIFY(countLine < run.indexOf(steps.at(1)));
    // Only icon index 2 is set during this start-up.
    QCOMPARE(run.iconIndexes(), QList<int>{2});
    QCOMPARE(readFile(run.startLogPath()), QByteArray("1"));
    // No worker thread was asked to stop by force, and nothing crashed on the way out.
    QCOMPARE(run.count(QStringLiteral("QThread: Destroyed while thread is still running")), 0);
}

// The count line gives the number of error lines found in an unwritable old log. A box appears
// only in the row with two such lines.
void TstStartup::startLog_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no log yet
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QString>("countLine");
    QTest::addColumn<bool>("box");

    const QByteArray two = "Traceback\nRuntimeError: CUDA out of memory\nsomething\nRuntimeError: again\n";
    // A writable log is replaced by "1" and its old lines are not counted, so even four error
    // lines give "0 0".
    QTest::newRow("no log yet") << QByteArray() << true << "0 0" << false;
    QTest::newRow("old errors are replaced") << two + two << true << "0 0" << false;
    // One line holding "RuntimeError" twice counts once: lines are counted, not occurrences.
    QTest::newRow("unwritable, one error line")
        << QByteArray("RuntimeError RuntimeError\nfine\n") << false << "1 1" << false;
    // Two error lines bring the box naming the log path; the one-line row brings none.
    QTest::newRow("unwritable, two error lines") << two << false << "2 2" << true;
    // Other spellings are not counted: the match keeps letter case.
    QTest::newRow("unwritable, other letter case")
        << QByteArray("runtimeerror\nRUNTIMEERROR\nRuntime Error\n") << false << "0 0" << false;
}

void TstStartup::startLog()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, writable);
    QFETCH(QString, countLine);
    QFETCH(bool, box);

    ProgramRun run;
    QVERIFY2(run.prepare(), qPrintable(run.error()));
    // Privileges would write anyway: as root the unwritable cases run as an
    // unprivileged user, who cannot write the install folder either; the start
    // log then lies in that user's state folder.
    const bool asNobody = !writable && geteuid() == 0;
    // As the other user, the program cannot use the install folder, so its start log is in the
    // state folder.
    const QString logPath = asNobody ? run.stateStartLogPath() : run.startLogPath();
    // Old content is written before the file is made read-only.
    if (!content.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(logPath).path()));
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write(content);
    }
    QStringList wrapper;
    if (asNobody) {
        // Run's folders usable by everyone, the start log itself read-only.
        for (const QString& dir : {run.root(), run.root() + QStringLiteral("/home"), run.tmpDir()})
            QVERIFY(QFile::setPermissions(dir, everyone));
        QVERIFY(QFile::setPermissions(logPath, QFileDevice::ReadOwner | QFileDevice::ReadOther));
        // boxes.log is created here and opened to everyone so the program, running as the other
        // user, can write its boxes there.
        QFile boxes(run.root() + QStringLiteral("/boxes.log"));
        QVERIFY(boxes.open(QIODevice::WriteOnly));
        QVERIFY(boxes.setPermissions(everyone));
        wrapper = asUnprivilegedUser();
    } else if (!writable) {
        QVERIFY(QFile::setPermissions(logPath, QFileDevice::ReadOwner | QFileDevice::ReadOther));
    }

    run.start(QStringLiteral("offscreen"), QString(), {}, wrapper);
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 1);

    QVERIFY2(run.lines().contains(countLine), run.transcript().constData());
    // A read-only log keeps its old content; a writable one holds only "1".
    QCOMPARE(readFile(logPath), writable ? QByteArray("1") : content);
    QCOMPARE(run.count(QStringLiteral("Файл успешно создан с текстом '1'")), writable ? 1 : 0);
    QCOMPARE(run.count(QStringLiteral("Ошибка создания файла:  \"")), writable ? 0 : 1);

    QStringList boxes;
    // The error box comes before the tray box.
    if (box)
        boxes << QStringLiteral("critical\tОшибка\tAn error occurred, details in the log file:") + logPath;
    boxes << systrayBox;
    QCOMPARE(run.boxes(), boxes);
}

// Only root can run the program as user 65534. The install folder stays root's, so the start log
// cannot be made there.
void TstStartup::startLogInStateFolderWhenInstallFolderIsReadOnly()
{
    if (geteuid() != 0)
        QSKIP("needs root to run the program as another user");
    ProgramRun run;
    QVERIFY2(run.prepare(), qPrintable(run.error()));
    // The install folder stays root's; everything else of the run is usable by everyone.
    for (const QString& dir : {run.root(), run.root() + QStringLiteral("/home"), run.tmpDir()})
        QVERIFY(QFile::setPermissions(dir, everyone));
    QFile boxes(run.root() + QStringLiteral("/boxes.log"));
    QVERIFY(boxes.open(QIODevice::WriteOnly));
    QVERIFY(boxes.setPermissions(everyone));

    run.start(QStringLiteral("offscreen"), QString(), {}, asUnprivilegedUser());
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 1);
    // No file in the install folder; the start log went to the state folder instead.
    QVERIFY(!QFile::exists(run.startLogPath()));
    QCOMPARE(readFile(run.stateStartLogPath()), QByteArray("1"));
    // Every use of the start log names the same file.
    const QString quoted = QLatin1Char('"') + run.stateStartLogPath() + QLatin1Char('"');
    QVERIFY2(run.count(quoted) >= 1, run.transcript().constData());
    // No output line may name the install-folder start log.
    QCOMPARE(run.count(QStringLiteral("/app/start.log")), 0);
    QCOMPARE(run.count(QStringLiteral("Файл успешно создан с текстом '1'")), 1);
}

// Besides each value name, the rows check which missing file is reported first, and that a folder
// at the path counts as missing.
void TstStartup::missingFile_data()
{
    QTest::addColumn<QStringList>("missing"); // value names, or "ctlrunner"
    QTest::addColumn<QString>("reported");
    QTest::addColumn<bool>("asFolder");

    for (const QString& name : ProgramRun::valueNames())
        QTest::newRow(qPrintable(name)) << QStringList{name} << name << false;
    QTest::newRow("ctlrunner") << QStringList{QStringLiteral("ctlrunner")} << "ctlrunner" << false;
    // With both missing, path_python is reported and the check stops there.
    QTest::newRow("only the first of two")
        << QStringList{QStringLiteral("path_python"), QStringLiteral("ctlrunner")} << "path_python" << false;
    // path_python_tcp_server is reported though path_python is missing too, so it is checked
    // first.
    QTest::newRow("order of the check")
        << QStringList{QStringLiteral("path_python"), QStringLiteral("path_python_tcp_server")}
        << "path_python_tcp_server" << false;
    // The file is removed and a folder made at its path; the check still reports it as missing.
    QTest::newRow("a folder is no file")
        << QStringList{QStringLiteral("path_qt_systray_gui")} << "path_qt_systray_gui" << true;
}

void TstStartup::missingFile()
{
    QFETCH(QStringList, missing);
    QFETCH(QString, reported);
    QFETCH(bool, asFolder);

    ProgramRun run;
    QVERIFY2(run.prepare(), qPrintable(run.error()));
    for (const QString& name : missing) {
        const QString path = name == QLatin1String("ctlrunner") ? run.ctlrunnerPath() : run.valueFile(name);
        QVERIFY(QFile::remove(path));
        // Only the "a folder is no file" row has one name, so only that path becomes a folder.
        if (asFolder)
            QVERIFY(QDir().mkpath(path));
    }
    const QString reportedPath =
        reported == QLatin1String("ctlrunner") ? run.ctlrunnerPath() : run.valueFile(reported);

    run.start(QStringLiteral("offscreen"));
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 1);
    // Exactly one box, naming the first missing path, without the tray box: the program ends
    // before the tray check.
    QCOMPARE(run.boxes(),
             QStringList{QStringLiteral("critical\tError\tFile does not exist: ") + reportedPath});
    if (reported == QLatin1String("ctlrunner"))
        QVERIFY(reportedPath.endsWith(QStringLiteral("/app/ctlrunner")));
    // The check runs as this copy becomes the running one, before its threads start.
    QVERIFY(run.indexOf(QStringLiteral("[ operator() ] : [ContinueInit]")) >= 0);
    // The [ContinueInit] marker is printed, but the later ContinueInit step never runs.
    QCOMPARE(run.count(QStringLiteral("[ ContinueInit ]")), 0);
}

// Each setting is removed in turn; the extra row leaves path_python present but empty.
void TstStartup::missingSetting_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("empty");
    for (const QString& name : ProgramRun::valueNames())
        QTest::newRow(qPrintable(name)) << name << false;
    // An empty value must be treated like a missing one.
    QTest::newRow("empty path_python") << "path_python" << true;
}

// The single box must name the setting and must not be a missing-file box.
void TstStartup::missingSetting()
{
    QFETCH(QString, name);
    QFETCH(bool, empty);

    ProgramRun run;
    QVERIFY2(run.prepare(), qPrintable(run.error()));
    // An empty value is set; otherwise the setting is removed.
    if (empty)
        run.setValue(name, QByteArray());
    else
        run.removeValue(name);

    run.start(QStringLiteral("offscreen"));
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 1);
    // The tray window's own read ends the program; only the reader reports it.
    QCOMPARE(run.count(QStringLiteral("][ void CForm::update_tree() ] :")), 0);
    // The setting check comes before any file check, so no missing-file box appears.
    QCOMPARE(run.boxes().filter(QStringLiteral("File does not exist")), QStringList());
    QCOMPARE(run.boxes().size(), 1);
    QVERIFY2(run.boxes().constFirst().contains(name), qPrintable(run.boxes().constFirst()));
}

// Occupies port 20837 on all addresses before the program starts, so the program's own listen
// fails.
void TstStartup::takenPortEndsBeforeTheChannel()
{
    QTcpServer holder;
    // Listening fails if something else already holds the port, which would make the test
    // meaningless.
    QVERIFY(holder.listen(QHostAddress::Any, 20837));

    ProgramRun run;
    QVERIFY2(run.prepare(), qPrintable(run.error()));
    run.start(QStringLiteral("offscreen"));
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(run.boxes().size(), 1);
    QVERIFY2(
        run.boxes().constFirst().startsWith(QStringLiteral("critical\tError\tUnable to start the server: ")),
        qPrintable(run.boxes().constFirst()));
    // After the failed listen the program neither connects to the IPC channel nor sets an icon.
    QCOMPARE(run.count(QStringLiteral("connectToServer(IPC_NAME)")), 0);
    QCOMPARE(run.count(QStringLiteral("CForm::setIcon")), 0);
}

QTEST_GUILESS_MAIN(TstStartup)
#include "tst_startup.moc"
