// The real traybridge.exe under Wine in a real tray (Xvfb with trayer, which
// Wine docks its icons into): the tray menu used through xdotool starts the
// web UI's batch file and then stops it through ctlrunner.exe ("runas") and
// the 64-bit procwarden.exe under Wine's Service Control Manager, which ends
// the python.exe stand-in; the tray then shows the web UI as not running.
#include "Binary.h"
#include "TrayDesktop.h"
#include "TrayLogFile.h"
#include "WinePrefix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString ServiceName = QStringLiteral("stable diffusion service");
const QString Python = QStringLiteral("C:\\webui\\venv\\Scripts\\python.exe");
const QString WebUiBat = QStringLiteral("C:\\webui\\webui-user.bat");
const QString Ended = QStringLiteral("C:\\webui\\python.ended");
// The icon table's entry "stablediffusion is not running".
constexpr int NotRunningIcon = 2;

} // namespace

class TstTrayWine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void menuStartsAndStopsTheWebUi();
    void cleanupTestCase();

private:
    WinePrefix::Result run(const QString& program, const QStringList& args) const
    {
        return m_prefix->run(program, args);
    }
    // Opens the tray menu and clicks its entry number entry (0: "stop
    // stablediffusion", 1: "start stablediffusion").
    bool choose(const TrayDesktop::Window& icon, int entry) const;
    // The process id of this prefix's explorer.exe, or 0.
    qint64 explorerPid() const;
    // The tray's diagnostic lines so far, without their time and level.
    QStringList lines() const;
    bool waitForLine(const QString& text, int from);
    int indexOf(const QString& text, int from = 0) const;
    // The "index=" values written at or after line from.
    QList<int> iconIndexes(int from) const;

    QTemporaryDir m_tmp;
    std::unique_ptr<WinePrefix> m_prefix;
    TrayDesktop m_desktop;
    std::unique_ptr<QProcess> m_tray;
};

void TstTrayWine::initTestCase()
{
    for (const char* exe : {"traybridge.exe", "ctlrunner.exe", "procwarden.exe", "sleeper.exe"})
        QVERIFY2(QFileInfo::exists(winBin(QString::fromLatin1(exe))), exe);
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwininfo"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    QVERIFY(m_tmp.isValid());
    const QString home = m_tmp.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home));
    qputenv("HOME", QFile::encodeName(home));
    QVERIFY2(m_desktop.start(binary(QStringLiteral("tray_probe"))), qPrintable(m_desktop.error()));

    m_prefix = std::make_unique<WinePrefix>();
    QVERIFY2(m_prefix->init(), qPrintable(m_prefix->error()));

    // The web UI: its batch file runs the interpreter in the foreground and
    // records how it ended (0: ended by the service, 7: an hour passed).
    QVERIFY(QDir().mkpath(QFileInfo(m_prefix->driveC(Python)).path()));
    QVERIFY(QFile::copy(winBin(QStringLiteral("sleeper.exe")), m_prefix->driveC(Python)));
    QVERIFY(m_prefix->writeFile(
        WebUiBat, QStringLiteral("@echo off\r\n\"%1\" C:\\webui\\running.marker\r\n>>\"%2\" echo ended "
                                 "%ERRORLEVEL%\r\n")
                      .arg(Python, Ended)
                      .toLatin1()));
    QVERIFY(m_prefix->writeFile(QStringLiteral("C:\\plugin\\progress_bar.py"), QByteArray()));
    QVERIFY(m_prefix->writeFile(QStringLiteral("C:\\plugin\\tcp_server.py"), QByteArray()));
    const QList<QPair<QString, QString>> values{
        {QStringLiteral("path_python_progress_bar"), QStringLiteral("C:\\plugin\\progress_bar.py")},
        {QStringLiteral("path_python_tcp_server"), QStringLiteral("C:\\plugin\\tcp_server.py")},
        {QStringLiteral("path_qt_systray_gui"),
         WinePrefix::windowsPath(winBin(QStringLiteral("traybridge.exe")))},
        {QStringLiteral("path_stable_difusson_bat"), WebUiBat},
        {QStringLiteral("path_python"), Python}};
    for (const auto& value : values)
        QVERIFY(m_prefix->setSetting(value.first, value.second));

    const WinePrefix::Result created =
        run(QStringLiteral("sc"), {QStringLiteral("create"), ServiceName, QStringLiteral("binPath="),
                                   WinePrefix::windowsPath(winBin(QStringLiteral("procwarden.exe")))});
    QVERIFY2(created.finished && created.exitCode == 0, created.out.constData());
    // The session so far has no display: its end lets the tray program start
    // one whose explorer.exe, the tray host of the prefix, has the display.
    QProcess kill;
    kill.setProcessEnvironment(m_prefix->environment());
    kill.start(QFileInfo(WinePrefix::wineBinary()).dir().filePath(QStringLiteral("wineserver")),
               {QStringLiteral("-k")});
    QVERIFY(kill.waitForFinished(30000));
}

void TstTrayWine::menuStartsAndStopsTheWebUi()
{
    m_tray = std::make_unique<QProcess>();
    QProcessEnvironment env = m_prefix->environment();
    env.insert(QStringLiteral("DISPLAY"), m_desktop.display());
    env.insert(QStringLiteral("TRAYBRIDGE_LOG_FILE"),
               WinePrefix::windowsPath(m_tmp.filePath(QStringLiteral("tray.log"))));
    env.insert(QStringLiteral("TRAYBRIDGE_BOX_LOG"),
               WinePrefix::windowsPath(m_tmp.filePath(QStringLiteral("boxes.log"))));
    m_tray->setProcessEnvironment(env);
    m_tray->start(WinePrefix::wineBinary(), {winBin(QStringLiteral("traybridge.exe"))});
    QVERIFY(m_tray->waitForStarted(30000));
    QVERIFY2(waitForLine(QStringLiteral("[ ContinueInit ]"), 0), qPrintable(lines().join('\n')));
    // The service, in the tray program's session, which keeps it up.
    const WinePrefix::Result service = run(QStringLiteral("sc"), {QStringLiteral("start"), ServiceName});
    QVERIFY2(service.finished && service.exitCode == 0, service.out.constData());
    QTRY_VERIFY_WITH_TIMEOUT(
        run(QStringLiteral("sc"), {QStringLiteral("query"), ServiceName}).out.contains("RUNNING"), 30000);
    // Wine's explorer.exe holds the tray icons of the prefix's programs.
    qint64 explorer = 0;
    QTRY_VERIFY_WITH_TIMEOUT((explorer = explorerPid()) > 0, 30000);
    const TrayDesktop::Window icon = m_desktop.waitForTrayIcon(explorer, 60000);
    QVERIFY2(!icon.id.isEmpty(), "Wine docked no icon in the tray");

    QVERIFY(choose(icon, 1));
    QVERIFY2(waitForLine(QStringLiteral("[ void CForm::start_stablediffusion() ] : "), 0),
             qPrintable(lines().join('\n')));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_prefix->driveC(QStringLiteral("C:\\webui\\running.marker"))),
                             60000);
    // Being started: the next refresh offers the stop.
    const int started = indexOf(QStringLiteral("[ void CForm::start_stablediffusion() ] : "));
    QVERIFY(waitForLine(QStringLiteral("index= 1"), started));

    const int before = lines().size();
    QVERIFY(choose(icon, 0));
    QVERIFY2(waitForLine(QStringLiteral("Процесс завершился с кодом возврата: 0"), before),
             qPrintable(lines().join('\n')));
    const int ended = indexOf(QStringLiteral("Процесс завершился с кодом возврата: 0"), before);
    const int stopped = indexOf(QStringLiteral("[ void CForm::request_stop_stablediffusion() ] : "), before);
    QVERIFY(stopped >= 0 && stopped < ended);
    // "stablediffusion is not running" (icon entry 2) at once, and from then
    // on: the liveness probes find no web UI.
    QVERIFY(waitForLine(QStringLiteral("STABLE_DIFFUSION_NOT_WORK"), ended));
    QVERIFY(!iconIndexes(ended).isEmpty());
    for (int index : iconIndexes(ended))
        QCOMPARE(index, NotRunningIcon);

    // The service ended the interpreter: its batch file went on with exit code 0.
    QFile endedFile(m_prefix->driveC(Ended));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_prefix->driveC(Ended)).size() > 0, 30000);
    QVERIFY(endedFile.open(QIODevice::ReadOnly));
    QCOMPARE(endedFile.readAll().trimmed(), QByteArray("ended 0"));
    QCOMPARE(m_tray->state(), QProcess::Running);
    QVERIFY(!QFile::exists(m_tmp.filePath(QStringLiteral("boxes.log"))));
}

void TstTrayWine::cleanupTestCase()
{
    if (m_tray) {
        m_tray->kill();
        m_tray->waitForFinished(10000);
    }
    m_prefix.reset();
}

bool TstTrayWine::choose(const TrayDesktop::Window& icon, int entry) const
{
    if (!m_desktop.useMenu(m_tray->processId(), icon, {}))
        return false;
    // Wine gives keys only to a window with the X input focus, which no
    // window of a menu opened from the tray has: the entry is clicked. The
    // menu holds seven entries and three separators inside a small frame.
    const TrayDesktop::Window menu = m_desktop.popupOf(m_tray->processId(), 40);
    if (menu.id.isEmpty())
        return false;
    const double entryHeight = (menu.height - 2 * 4 - 3 * 9) / 7.0;
    const int y = int(4 + entryHeight * (entry + 0.5));
    return m_desktop
               .run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"),
                                                menu.id, QString::number(menu.width / 2), QString::number(y),
                                                QStringLiteral("click"), QStringLiteral("1")})
               .exitCode == 0;
}

qint64 TstTrayWine::explorerPid() const
{
    const QByteArray prefix = "WINEPREFIX=" + QFile::encodeName(m_prefix->path());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains("explorer.exe"))
            continue;
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(prefix))
            return pid;
    }
    return 0;
}

QStringList TstTrayWine::lines() const
{
    return TrayLogFile::lines(m_tmp.filePath(QStringLiteral("tray.log")));
}

int TstTrayWine::indexOf(const QString& text, int from) const
{
    return TrayLogFile::indexOf(lines(), text, from);
}

bool TstTrayWine::waitForLine(const QString& text, int from)
{
    QDeadlineTimer deadline(60000);
    while (indexOf(text, from) < 0 && m_tray->state() == QProcess::Running && !deadline.hasExpired())
        QTest::qWait(50);
    return indexOf(text, from) >= 0;
}

QList<int> TstTrayWine::iconIndexes(int from) const
{
    static const QRegularExpression index(QStringLiteral("index= (\\d+)$"));
    QList<int> indexes;
    const QStringList all = lines();
    for (int i = from; i < all.size(); ++i) {
        const QRegularExpressionMatch m = index.match(all.at(i));
        if (m.hasMatch())
            indexes << m.captured(1).toInt();
    }
    return indexes;
}

QTEST_GUILESS_MAIN(TstTrayWine)
#include "tst_tray_wine.moc"
