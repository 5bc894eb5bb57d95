// Start-up of the real traybridge.exe under Wine, with its settings in Wine's
// registry and Wine's own tray on Xvfb: the exit codes of the fatal paths,
// the hand-over to a running copy (exit code 3), the end when Cinema 4D has
// gone (exit code 0), and the GUI entry point, whose argv is in the ANSI code
// page, finding ctlrunner.exe and start.log beside the program in folders
// with names outside that code page.
#include "Binary.h"
#include "TrayDesktop.h"
#include "TrayLogFile.h"
#include "WinePrefix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString InstallDir = QStringLiteral("C:\\Program Files\\traybridge");

// The files the settings name, and the values that name them.
const QList<QPair<QString, QString>> Values{
    {QStringLiteral("path_python_progress_bar"), QStringLiteral("C:\\plugin\\progress_bar.py")},
    {QStringLiteral("path_python_tcp_server"), QStringLiteral("C:\\plugin\\tcp_server.py")},
    {QStringLiteral("path_qt_systray_gui"), InstallDir + QStringLiteral("\\traybridge.exe")},
    {QStringLiteral("path_stable_difusson_bat"), QStringLiteral("C:\\webui\\webui-user.bat")},
    {QStringLiteral("path_python"), QStringLiteral("C:\\webui\\venv\\Scripts\\python.exe")}};

} // namespace

// One run of traybridge.exe with a log file of its own (a GUI program under
// Wine has no standard error to read).
class TrayRun : public QObject
{
    Q_OBJECT
public:
    TrayRun(QProcessEnvironment env, const QString& logPath) : m_logPath(logPath)
    {
        QFile::remove(logPath);
        env.insert(QStringLiteral("TRAYBRIDGE_LOG_FILE"), WinePrefix::windowsPath(logPath));
        m_process.setProcessEnvironment(env);
    }
    ~TrayRun() override
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    void start(const QString& exe, const QStringList& args, const QStringList& wrapper = {})
    {
        const QStringList command = wrapper + QStringList{WinePrefix::wineBinary(), exe} + args;
        m_process.start(command.first(), command.mid(1));
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    bool waitForExit()
    {
        QDeadlineTimer deadline(120000);
        while (running() && !deadline.hasExpired())
            QTest::qWait(50);
        return !running();
    }
    int exitCode() const
    {
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    bool waitForLine(const QString& text)
    {
        QDeadlineTimer deadline(120000);
        while (indexOf(text) < 0 && running() && !deadline.hasExpired())
            QTest::qWait(50);
        return indexOf(text) >= 0;
    }
    QStringList lines() const { return TrayLogFile::lines(m_logPath); }
    int indexOf(const QString& text) const { return TrayLogFile::indexOf(lines(), text); }
    int count(const QString& text) const { return lines().filter(text).size(); }
    QByteArray transcript() const { return lines().join(QLatin1Char('\n')).toUtf8(); }

private:
    QString m_logPath;
    QProcess m_process;
};

class TstStartupWine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void fatalStart_data();
    void fatalStart();
    void findsItsFilesBesideItself_data();
    void findsItsFilesBesideItself();
    void runningCopyTakesOver();
    void cinemaGoneEndsWithZero();
    void cleanupTestCase();

private:
    // The program's folder: the program and ctlrunner.exe copied, the DLLs and plug-ins linked.
    bool install(const QString& windowsDir, bool withTool = true) const;
    QProcessEnvironment environment() const;
    // The boxes shown so far, as "kind\ttitle\ttext".
    QStringList boxes() const;

    QTemporaryDir m_tmp;
    std::unique_ptr<WinePrefix> m_prefix;
    TrayDesktop m_desktop; // the display alone
};

void TstStartupWine::initTestCase()
{
    for (const char* exe : {"traybridge.exe", "ctlrunner.exe", "ipc_listener.exe", "shell_standin.exe"})
        QVERIFY2(QFileInfo::exists(winBin(QString::fromLatin1(exe))), exe);
    QVERIFY(m_tmp.isValid());
    // Wine links the user's folders to $HOME: keep them in here.
    const QString home = m_tmp.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    qputenv("HOME", QFile::encodeName(home));
    m_prefix = std::make_unique<WinePrefix>();
    QVERIFY2(m_prefix->init(), qPrintable(m_prefix->error()));

    for (const auto& value : Values) {
        if (value.first != QLatin1String("path_qt_systray_gui"))
            QVERIFY(m_prefix->writeFile(value.second));
        QVERIFY(m_prefix->setSetting(value.first, value.second));
    }
    QVERIFY(install(InstallDir));

    QVERIFY2(m_desktop.startDisplay(), qPrintable(m_desktop.error()));
}

void TstStartupWine::cleanup()
{
    // Ends every program of the prefix, the tray programs of this case too.
    QProcess kill;
    kill.setProcessEnvironment(m_prefix->environment());
    kill.start(QFileInfo(WinePrefix::wineBinary()).dir().filePath(QStringLiteral("wineserver")),
               {QStringLiteral("-k")});
    QVERIFY(kill.waitForFinished(30000));
    QFile::remove(m_tmp.filePath(QStringLiteral("boxes.log")));
    for (const auto& value : Values)
        QVERIFY(m_prefix->setSetting(value.first, value.second));
}

// The paths that end the program at start-up, each with exit code 1 and its box.
void TstStartupWine::fatalStart_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("reachesChannel");

    QTest::newRow("port 20837 taken") << "port"
                                      << "critical\tError\tUnable to start the server: " << false;
    QTest::newRow("a setting missing") << "path_python"
                                       << "information\tError!\tError, not found <path_python> in <" << false;
    QTest::newRow("a file missing") << "C:\\webui\\absent.bat"
                                    << "critical\tError\tFile does not exist: C:\\webui\\absent.bat" << true;
}

void TstStartupWine::fatalStart()
{
    QFETCH(QString, fault);
    QFETCH(QString, box);
    QFETCH(bool, reachesChannel);

    QTcpServer holder;
    if (fault == QLatin1String("port"))
        QVERIFY(holder.listen(QHostAddress::Any, 20837));
    else if (fault.startsWith(QLatin1String("C:")))
        QVERIFY(m_prefix->setSetting(QStringLiteral("path_stable_difusson_bat"), fault));
    else
        QVERIFY(m_prefix->removeSetting(fault));

    TrayRun run(environment(), m_tmp.filePath(QStringLiteral("tray.log")));
    run.start(InstallDir + QStringLiteral("\\traybridge.exe"), {});
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 1);
    const QStringList shown = boxes();
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown.first().startsWith(box), qPrintable(shown.first()));
    // The no-running-copy reaction runs the installation check.
    QCOMPARE(run.count(QStringLiteral("[ operator() ] : [ContinueInit]")) > 0, reachesChannel);
}

void TstStartupWine::findsItsFilesBesideItself_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("withTool");

    QTest::newRow("ASCII folder") << InstallDir << true;
    QTest::newRow("Latin-1 folder, inside the ANSI code page")
        << QString::fromUtf8("C:\\Programme\\Größe\\traybridge") << true;
    QTest::newRow("Cyrillic folder, outside the ANSI code page")
        << QString::fromUtf8("C:\\Программы\\трей") << true;
    QTest::newRow("Cyrillic folder without ctlrunner.exe")
        << QString::fromUtf8("C:\\Программы\\без") << false;
}

// Runs from its folder and finds its files there, whatever the folder's name:
// the start log is rewritten beside the program and the check finds
// ctlrunner.exe beside it, or names the path where it looked.
void TstStartupWine::findsItsFilesBesideItself()
{
    QFETCH(QString, folder);
    QFETCH(bool, withTool);

    if (folder != InstallDir)
        QVERIFY(install(folder, withTool));
    const QString startLog = m_prefix->driveC(folder) + QStringLiteral("/start.log");
    QFile old(startLog);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("RuntimeError\nRuntimeError\n");
    old.close();

    TrayRun run(environment(), m_tmp.filePath(QStringLiteral("tray.log")));
    run.start(folder + QStringLiteral("\\traybridge.exe"), {});
    if (withTool) {
        QVERIFY2(run.waitForLine(QStringLiteral("[ ContinueInit ]")), run.transcript().constData());
        QCOMPARE(boxes(), QStringList());
    } else {
        QVERIFY(run.waitForExit());
        QCOMPARE(run.exitCode(), 1);
        QString tool = folder + QStringLiteral("/ctlrunner.exe");
        tool.replace(QLatin1Char('\\'), QLatin1Char('/'));
        QCOMPARE(boxes(), QStringList{QStringLiteral("critical\tError\tFile does not exist: ") + tool});
    }
    QFile log(startLog);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), QByteArray("1"));
}

// A running copy's listener that answers on "ipc_stablediffusion" while the
// port is free (the listener alone, ipc_listener.exe) takes over from a new
// copy, which writes its first argument, decoded from the ANSI code page,
// hides its icon and ends with exit code 3.
void TstStartupWine::runningCopyTakesOver()
{
    QProcess listener;
    listener.setProcessEnvironment(environment());
    listener.start(WinePrefix::wineBinary(), {winBin(QStringLiteral("ipc_listener.exe"))});
    QVERIFY(listener.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(listener.canReadLine() || listener.state() != QProcess::Running, 60000);
    QCOMPARE(listener.readLine().trimmed(), QByteArray("listening"));

    const QString argument = QString::fromUtf8("--scene=C:\\Projekte\\Größe.c4d");
    TrayRun second(environment(), m_tmp.filePath(QStringLiteral("second.log")));
    second.start(InstallDir + QStringLiteral("\\traybridge.exe"), {argument});
    QVERIFY(second.waitForExit());
    QCOMPARE(second.exitCode(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(listener.canReadLine(), 30000);
    QCOMPARE(listener.readLine().trimmed(), QByteArray("knocked"));

    const QString handedOver = QStringLiteral(
        "[main] : the message from opening the form was sent successfully. end the current process '");
    const int handedOverAt = second.indexOf(handedOver);
    QVERIFY2(handedOverAt >= 0, second.transcript().constData());
    QCOMPARE(second.lines().at(handedOverAt + 1), QStringLiteral("[ operator() ] :  ") + argument);
    QVERIFY(second.indexOf(QStringLiteral("[ void CForm::hide_icon() ]: ")) > handedOverAt);
    QCOMPARE(second.count(QStringLiteral("[ContinueInit]")), 0);
    QCOMPARE(boxes(), QStringList());
    listener.kill();
    listener.waitForFinished(10000);
}

// Cinema 4D, seen running and then gone: the stop request runs (ctlrunner.exe
// finds no service and ends with 2), the icon goes, and the program ends with
// exit code 0.
void TstStartupWine::cinemaGoneEndsWithZero()
{
    const QString cinema = m_prefix->driveC(QStringLiteral("C:\\Program Files\\Maxon\\Cinema 4D.exe"));
    QVERIFY(QDir().mkpath(QFileInfo(cinema).path()));
    QVERIFY(QFile::copy(winBin(QStringLiteral("shell_standin.exe")), cinema));
    QProcess standIn;
    standIn.setProcessEnvironment(environment());
    standIn.start(WinePrefix::wineBinary(), {cinema});
    QVERIFY(standIn.waitForStarted(30000));
    // The stand-in writes its record once it runs.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(cinema + QStringLiteral(".args")), 60000);

    TrayRun run(environment(), m_tmp.filePath(QStringLiteral("tray.log")));
    run.start(InstallDir + QStringLiteral("\\traybridge.exe"), {});
    QVERIFY2(run.waitForLine(QStringLiteral("Процесс Cinema 4D.exe обнаружен!")),
             run.transcript().constData());
    QFile stop(cinema + QStringLiteral(".stop"));
    QVERIFY(stop.open(QIODevice::WriteOnly));
    stop.close();
    QVERIFY(standIn.waitForFinished(30000));

    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 0);
    const int stopped = run.indexOf(QStringLiteral("Процесс завершился с кодом возврата: 2"));
    QVERIFY2(stopped > run.indexOf(QStringLiteral("Процесс Cinema 4D.exe обнаружен!")),
             run.transcript().constData());
    QVERIFY(run.indexOf(QStringLiteral("[ void CForm::hide_icon() ]: ")) > stopped);
    QCOMPARE(boxes(), QStringList());
}

void TstStartupWine::cleanupTestCase()
{
    m_prefix.reset();
}

bool TstStartupWine::install(const QString& windowsDir, bool withTool) const
{
    const QString dir = m_prefix->driveC(windowsDir);
    if (!QDir().mkpath(dir))
        return false;
    QStringList copied{QStringLiteral("traybridge.exe")};
    if (withTool)
        copied << QStringLiteral("ctlrunner.exe");
    for (const QString& file : copied)
        if (!QFile::copy(winBin(file), dir + QLatin1Char('/') + file))
            return false;
    const QDir bin(qEnvironmentVariable("TB_WIN64_BIN_DIR"));
    QStringList linked = bin.entryList({QStringLiteral("*.dll")}, QDir::Files);
    linked << QStringLiteral("platforms") << QStringLiteral("styles");
    for (const QString& entry : linked)
        if (!QFile::link(bin.filePath(entry), dir + QLatin1Char('/') + entry))
            return false;
    return true;
}

QProcessEnvironment TstStartupWine::environment() const
{
    QProcessEnvironment env = m_prefix->environment();
    env.insert(QStringLiteral("DISPLAY"), m_desktop.display());
    env.insert(QStringLiteral("TRAYBRIDGE_BOX_LOG"),
               WinePrefix::windowsPath(m_tmp.filePath(QStringLiteral("boxes.log"))));
    return env;
}

QStringList TstStartupWine::boxes() const
{
    QFile log(m_tmp.filePath(QStringLiteral("boxes.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString& line : lines)
        line.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    return lines;
}

QTEST_GUILESS_MAIN(TstStartupWine)
#include "tst_startup_wine.moc"
