// The stop road on Windows, run under Wine: the tray window's "start
// stablediffusion" runs the web UI's batch file, which runs a python.exe
// stand-in at the path the setting "path_python" names; "stop
// stablediffusion" runs the real ctlrunner.exe through "runas", which sends
// its control to the 64-bit procwarden.exe registered with Wine's Service
// Control Manager; the service ends every python.exe of that path and the
// tray shows "stablediffusion is not running".
#include "ControlLines.h"
#include "MessageCapture.h"
#include "SettingsStore.h"
#include "shell/CForm.h"
#include "shell/ProcessList.h"

#include <QAction>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ControlLines;

const QString ServiceName = QStringLiteral("stable diffusion service");
const QString NotRunning = QStringLiteral("stablediffusion is not running");
const QString Starting = QStringLiteral("stablediffusion");

QString binFile(const QString& name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + name;
}

struct Run
{
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
};

Run runTool(const QString& program, const QStringList& args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    Run run;
    if (!process.waitForStarted(30000))
        return run;
    run.finished = process.waitForFinished(60000);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitCode();
    run.out = process.readAll();
    return run;
}

// Running processes whose executable is python.exe, whatever its folder.
int pythonCount()
{
    std::vector<std::string> names;
    if (!ProcessList::executableNames(names))
        return -1;
    int count = 0;
    for (const std::string& name : names)
        count += QString::fromStdString(name).compare(QLatin1String("python.exe"), Qt::CaseInsensitive) == 0;
    return count;
}

} // namespace

class TstStopMenu : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void stopWithTheServiceDownLeavesTheIcon();
    void stopEndsTheWebUi();

private:
    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    QString serviceState() const;
    QStringList serviceLog() const;
    QAction* action(const QString& text) const;
    // "start stablediffusion" from the menu as the web UI's run "run", until
    // the interpreters running number pythons.
    void startFromMenu(const QString& run, int pythons);
    // How the batch file of run "run" saw its interpreter end; empty while it runs.
    QStringList ending(const QString& run) const;
    // "stop stablediffusion" from the menu; the exit code of ctlrunner.exe, as the tray wrote it.
    QString stopFromMenu();

    QTemporaryDir m_dir;
    std::unique_ptr<MessageCapture> m_capture;
    std::unique_ptr<CForm> m_form;
};

void TstStopMenu::initTestCase()
{
    for (const char* name : {"ctlrunner.exe", "procwarden.exe", "sleeper.exe"})
        QVERIFY2(QFileInfo(binFile(QString::fromLatin1(name))).isFile(), name);
    QVERIFY(m_dir.isValid());
    qputenv("TRAYBRIDGE_BOX_LOG", QFile::encodeName(path(QStringLiteral("boxes.log"))));

    // The web UI's layout: its interpreter is a program that runs until it is
    // ended (exit code 0) or an hour has passed (7); its batch file runs it in
    // the foreground and records how it ended, in a file named after the
    // environment's WEBUI_RUN.
    const QString python = path(QStringLiteral("webui/venv/Scripts/python.exe"));
    QVERIFY(QDir().mkpath(QFileInfo(python).path()));
    QVERIFY(QFile::copy(binFile(QStringLiteral("sleeper.exe")), python));
    QFile bat(path(QStringLiteral("webui/webui-user.bat")));
    QVERIFY(bat.open(QIODevice::WriteOnly));
    bat.write(QStringLiteral("@echo off\r\n\"%1\" \"%2\"\r\n>>\"%3\" echo ended %ERRORLEVEL%\r\n")
                  .arg(QDir::toNativeSeparators(python),
                       QDir::toNativeSeparators(path(QStringLiteral("webui/running.marker"))),
                       QDir::toNativeSeparators(path(QStringLiteral("webui/%WEBUI_RUN%.ended"))))
                  .toLocal8Bit());
    bat.close();
    for (const QString& file :
         {QStringLiteral("plugin/progress_bar.py"), QStringLiteral("plugin/tcp_server.py")}) {
        QVERIFY(QDir().mkpath(QFileInfo(path(file)).path()));
        QFile script(path(file));
        QVERIFY(script.open(QIODevice::WriteOnly));
    }
    const QList<QPair<QString, QString>> values{
        {QStringLiteral("path_python_progress_bar"), path(QStringLiteral("plugin/progress_bar.py"))},
        {QStringLiteral("path_python_tcp_server"), path(QStringLiteral("plugin/tcp_server.py"))},
        {QStringLiteral("path_qt_systray_gui"), binFile(QStringLiteral("traybridge.exe"))},
        {QStringLiteral("path_stable_difusson_bat"), bat.fileName()},
        {QStringLiteral("path_python"), python}};
    for (const auto& value : values)
        QVERIFY(SettingsStore::write(QString(), value.first,
                                     QDir::toNativeSeparators(value.second).toLocal8Bit()));

    const Run created =
        runTool(QStringLiteral("sc"), {QStringLiteral("create"), ServiceName, QStringLiteral("binPath="),
                                       QDir::toNativeSeparators(binFile(QStringLiteral("procwarden.exe")))});
    QVERIFY2(created.finished && created.exitCode == 0, created.out.constData());
}

void TstStopMenu::init()
{
    m_capture = std::make_unique<MessageCapture>();
    m_form = std::make_unique<CForm>();
    m_form->update_tree();
    QCOMPARE(m_form->findChild<QSystemTrayIcon*>()->toolTip(), NotRunning);
}

void TstStopMenu::cleanup()
{
    m_form.reset();
    m_capture.reset();
    QFile boxes(path(QStringLiteral("boxes.log")));
    QVERIFY(!boxes.exists() || boxes.size() == 0);
}

QString TstStopMenu::serviceState() const
{
    const Run query = runTool(QStringLiteral("sc"), {QStringLiteral("query"), ServiceName});
    for (const char* state : {"RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING"})
        if (query.out.contains(state))
            return QString::fromLatin1(state);
    return QString::fromLocal8Bit(query.out);
}

QStringList TstStopMenu::serviceLog() const
{
    // The service writes into its current directory, which the manager chose.
    for (const QString& dir : {QStringLiteral("C:/windows/system32"), QStringLiteral("C:/windows")}) {
        QFile log(dir + QStringLiteral("/log.txt"));
        if (log.open(QIODevice::ReadOnly)) {
            QStringList lines = QString::fromLocal8Bit(log.readAll()).remove(QLatin1Char('\r')).split('\n');
            // Every line ends with a line break: nothing follows the last one.
            lines.removeLast();
            // Without the stamp "[Www Mmm dd hh:mm:ss yyyy] ".
            for (QString& line : lines)
                line = line.mid(27);
            return lines;
        }
    }
    return {};
}

QStringList TstStopMenu::ending(const QString& run) const
{
    QFile ended(path(QStringLiteral("webui/") + run + QStringLiteral(".ended")));
    if (!ended.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(ended.readAll()).remove(QLatin1Char('\r')).split('\n', Qt::SkipEmptyParts);
}

QAction* TstStopMenu::action(const QString& text) const
{
    for (QAction* entry : m_form->findChild<QSystemTrayIcon*>()->contextMenu()->actions())
        if (entry->text() == text)
            return entry;
    return nullptr;
}

void TstStopMenu::startFromMenu(const QString& run, int pythons)
{
    QAction* start = action(QStringLiteral("start stablediffusion"));
    QVERIFY(start && start->isEnabled());
    qputenv("WEBUI_RUN", run.toLatin1());
    start->trigger();
    QCOMPARE(m_form->findChild<QComboBox*>()->currentIndex(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(pythonCount(), pythons, 60000);
    // Being started: the starting pictures, the stop offered.
    m_form->update_tree();
    QVERIFY(m_form->findChild<QComboBox*>()->currentIndex() < 2);
    QCOMPARE(m_form->findChild<QSystemTrayIcon*>()->toolTip(), Starting);
    QVERIFY(action(QStringLiteral("stop stablediffusion"))->isEnabled());
}

QString TstStopMenu::stopFromMenu()
{
    const QString ended = QStringLiteral("Процесс завершился с кодом возврата:");
    action(QStringLiteral("stop stablediffusion"))->trigger();
    // The request waits for the tool on the GUI thread: done when trigger() returns.
    const QStringList lines = m_capture->matching(ended);
    if (lines.size() != 1 || !m_capture->contains(QStringLiteral("Процесс успешно запущен.")))
        return m_capture->lines().join(QLatin1Char('\n'));
    return lines.first().mid(lines.first().indexOf(ended) + ended.size()).trimmed();
}

// ctlrunner.exe finds the service stopped and ends with 3: the tray keeps its
// picture until the next refresh, which no longer counts the web UI as being
// started; the interpreter runs on.
void TstStopMenu::stopWithTheServiceDownLeavesTheIcon()
{
    QCOMPARE(serviceState(), QStringLiteral("STOPPED"));
    startFromMenu(QStringLiteral("first"), 1);
    const int shown = m_form->findChild<QComboBox*>()->currentIndex();

    QCOMPARE(stopFromMenu(), QStringLiteral("3"));
    QCOMPARE(m_form->findChild<QComboBox*>()->currentIndex(), shown);
    QCOMPARE(m_form->findChild<QSystemTrayIcon*>()->toolTip(), Starting);
    m_form->update_tree();
    QCOMPARE(m_form->findChild<QComboBox*>()->currentIndex(), 2);
    QCOMPARE(pythonCount(), 1);
    QCOMPARE(ending(QStringLiteral("first")), QStringList());
}

// With the service up, the stop ends both copies of the interpreter (the one
// left by the case above too) and the tray shows "not running" at once.
void TstStopMenu::stopEndsTheWebUi()
{
    const Run started = runTool(QStringLiteral("sc"), {QStringLiteral("start"), ServiceName});
    QVERIFY2(started.finished && started.exitCode == 0, started.out.constData());
    QTRY_COMPARE_WITH_TIMEOUT(serviceState(), QStringLiteral("RUNNING"), 30000);
    // The worker has started once its line is in the log.
    QTRY_VERIFY_WITH_TIMEOUT(
        serviceLog().contains(QStringLiteral("My Sample Service: ServiceWorkerThread: Entry")), 30000);
    QCOMPARE(pythonCount(), 1);
    startFromMenu(QStringLiteral("second"), 2);
    const int logBefore = serviceLog().size();

    QCOMPARE(stopFromMenu(), QStringLiteral("0"));
    QCOMPARE(m_form->findChild<QComboBox*>()->currentIndex(), 2);
    QCOMPARE(m_form->findChild<QSystemTrayIcon*>()->toolTip(), NotRunning);

    // Each batch file goes on once its interpreter has been ended, with exit code 0.
    QTRY_COMPARE_WITH_TIMEOUT(pythonCount(), 0, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(ending(QStringLiteral("first")), QStringList{QStringLiteral("ended 0")}, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(ending(QStringLiteral("second")), QStringList{QStringLiteral("ended 0")},
                              30000);

    // The service got the stop request from ctlrunner.exe and ended exactly those two.
    const QStringList log = serviceLog().mid(logBefore);
    QVERIFY2(log.size() > 4, qPrintable(log.join('\n')));
    QCOMPARE(log.mid(0, 4), (QStringList{BeforeSwitch, QString(), RequestStop, QString()}));
    QCOMPARE(log.count(Verbose), 2);
    QVERIFY(log.contains(HandlerExit));

    // The next refresh agrees: nothing being started, no web UI.
    m_form->update_tree();
    QCOMPARE(m_form->findChild<QComboBox*>()->currentIndex(), 2);
    QCOMPARE(m_form->findChild<QSystemTrayIcon*>()->toolTip(), NotRunning);
    QVERIFY(action(QStringLiteral("start stablediffusion"))->isEnabled());
    QVERIFY(!action(QStringLiteral("stop stablediffusion"))->isEnabled());
}

QTEST_MAIN(TstStopMenu)
#include "tst_stopmenu.moc"
