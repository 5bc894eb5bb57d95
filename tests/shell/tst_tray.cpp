// The real program in a real tray: Xvfb with trayer as the tray host, the icon
// clicked and its menu used through xdotool, the stand-in web UI and stand-in
// ctlrunner tools as the outside peers, real processes named "Cinema 4D.exe".
#include "Binary.h"
#include "DebugLines.h"
#include "FakeWebUi.h"
#include "ProgramRun.h"
#include "StaleSocket.h"
#include "TrayDesktop.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

namespace {

// Markers of the program's log that the tests count and look up: the start and stop slots, each
// tray refresh, and the running copy's reaction when a second copy knocks.
const QString startLine = QStringLiteral("[ void CForm::start_stablediffusion() ] : ");
const QString stopLine = QStringLiteral("[ void CForm::request_stop_stablediffusion() ] : ");
const QString refreshLine = QStringLiteral("][ void CForm::update_tree() ] :");
const QString recovLine = QStringLiteral("Recov Msg. Open old App. '");

// How the test reaches another network namespace (own loopback, same files).
QStringList otherNetwork()
{
    // Plain "unshare -n" is tried first, then "-rn", which also maps the user to root in a new
    // user namespace. Each is probed by running "true" inside it; the first that ends normally
    // with code 0 within 10 s is returned.
    for (const QStringList& wrapper : {QStringList{QStringLiteral("unshare"), QStringLiteral("-n")},
                                       QStringList{QStringLiteral("unshare"), QStringLiteral("-rn")}}) {
        QProcess probe;
        probe.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral("true")});
        if (probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
            probe.exitCode() == 0)
            return wrapper;
    }
    // An empty list means neither wrapper works here; secondCopyHandsOverWhenPortFree then skips.
    return {};
}

} // namespace

// The desktop is shared by every test and comes up once. The fake web UI and the "Cinema 4D.exe"
// processes are torn down after each test, so every test starts with no peers running.
class TstTray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void iconFollowsLaunchAndWebUi();
    void startIsDisabledRightAfterItIsChosen();
    void clicksOnIconAndBalloon();
    void stopRequest_data();
    void stopRequest();
    void quitAlwaysRunsStopRequest_data();
    void quitAlwaysRunsStopRequest();
    void startWithoutBatchSettingEnds();
    void watcherEndsProgramWhenCinemaGoes();
    void secondCopyWhilePortHeldEndsWithOne();
    void secondCopyHandsOverWhenPortFree();
    void staleEntryRemovedAndBlockIs76Bytes();

private:
    // Starts the program as the running copy and waits for its tray icon.
    bool startPrimary(ProgramRun& run, TrayDesktop::Window& icon);
    bool prepareAndStartPrimary(ProgramRun& run, TrayDesktop::Window& icon);
    // Opens the context menu with the right button and presses keys in it.
    bool useMenu(ProgramRun& run, const TrayDesktop::Window& icon, const QStringList& keys);
    // A visible window of the program other than its tray icon.
    TrayDesktop::Window popupOf(const ProgramRun& run, int minHeight) const;
    void keepScreenshot(const QString& name, int height = 120);

    TrayDesktop m_desktop;
    FakeWebUi m_webUi;
    QList<QProcess*> m_cinema;
};

void TstTray::initTestCase()
{
    // If the desktop cannot start, the whole test case fails here and no test runs.
    QVERIFY2(m_desktop.start(binary(QStringLiteral("tray_probe"))), qPrintable(m_desktop.error()));
}

void TstTray::cleanup()
{
    // Each Cinema process is killed and waited for, up to 10 s, before it is deleted, so no
    // QProcess is destroyed while it still runs.
    m_webUi.stop();
    for (QProcess* p : qAsConst(m_cinema)) {
        p->kill();
        p->waitForFinished(10000);
    }
    // The list is emptied as well as deleted: the watcher test names its folders by the list's
    // size, so they start again from c4d-0.
    qDeleteAll(m_cinema);
    m_cinema.clear();
}

bool TstTray::startPrimary(ProgramRun& run, TrayDesktop::Window& icon)
{
    // "[ ContinueInit ]" is the line the program writes once its start-up checks pass. If it never
    // comes, the whole transcript goes to the warnings and the start counts as failed.
    run.start(QStringLiteral("xcb"), m_desktop.display());
    if (!run.waitForLine(QStringLiteral("[ ContinueInit ]"))) {
        qWarning().noquote() << run.transcript();
        return false;
    }
    // An empty window id means no icon of this pid showed up in the tray within 20 s.
    icon = m_desktop.waitForTrayIcon(run.pid(), 20000);
    return !icon.id.isEmpty();
}

bool TstTray::prepareAndStartPrimary(ProgramRun& run, TrayDesktop::Window& icon)
{
    // On a failed preparation the program is never started, and the reason goes to the warnings.
    if (!run.prepare()) {
        qWarning().noquote() << run.error();
        return false;
    }
    return startPrimary(run, icon);
}

TrayDesktop::Window TstTray::popupOf(const ProgramRun& run, int minHeight) const
{
    // Callers pass 40 as minHeight when they look for the balloon.
    return m_desktop.popupOf(run.pid(), minHeight);
}

bool TstTray::useMenu(ProgramRun& run, const TrayDesktop::Window& icon, const QStringList& keys)
{
    // An empty key list only opens the menu; clicksOnIconAndBalloon uses that for its screenshot.
    return m_desktop.useMenu(run.pid(), icon, keys);
}

void TstTray::keepScreenshot(const QString& name, int height)
{
    const QString shot = QDir::tempPath() + QStringLiteral("/tst_tray-") + name;
    QVERIFY(m_desktop.screenshot(shot));
    QImage image(shot);
    QVERIFY(!image.isNull());
    // The crop below takes the rightmost 320 columns, so a narrower screen could not be cropped.
    QVERIFY(image.width() >= 320);
    // The top right corner holds the tray, its menu and its balloon.
    const QString cropped = shot + QStringLiteral(".png");
    // With a 1024-pixel-wide screen the crop spans columns 704 to 1023 and the top `height` rows:
    // 120 by default, 200 for the menu. It is saved under a second name, then renamed over the
    // shot.
    QVERIFY(image.copy(image.width() - 320, 0, 320, height).save(cropped));
    QFile::remove(shot);
    QVERIFY(QFile::rename(cropped, shot));
    // The docs keep one copy; it is rewritten only when asked for.
    const QString kept = qEnvironmentVariable("TB_SOURCE_DIR") + QStringLiteral("/docs/screenshots/") + name;
    // QFile::copy does not overwrite, so any old copy is removed first. It is replaced only when
    // it is missing or TB_UPDATE_SCREENSHOTS is set.
    if (!QFile::exists(kept) || qEnvironmentVariableIsSet("TB_UPDATE_SCREENSHOTS")) {
        QDir().mkpath(QFileInfo(kept).path());
        QFile::remove(kept);
        QVERIFY(QFile::copy(shot, kept));
    }
    QFile::remove(shot);
}

void TstTray::iconFollowsLaunchAndWebUi()
{
    ProgramRun run;
    TrayDesktop::Window icon;
    QVERIFY(prepareAndStartPrimary(run, icon));

    // Not running: entry 2 from the start, and refreshes that keep it write no "index=".
    QVERIFY(run.waitForCount(refreshLine, 3));
    // After three refreshes only the first index, 2, has been logged: refreshes that keep the icon
    // write no index line.
    QCOMPARE(run.iconIndexes(), QList<int>{2});

    // Down then Return picks the first enabled menu entry from the top, which is start here.
    QVERIFY(useMenu(run, icon, {QStringLiteral("Down"), QStringLiteral("Return")}));
    QVERIFY(run.waitForLine(startLine));
    const int started = run.indexOf(startLine);
    QVERIFY(run.waitForLine(QStringLiteral("index="), 5000, started));
    // Choosing start sets entry 0 before any refresh, within 5 s of the start line.
    QCOMPARE(run.iconIndexes(started).constFirst(), 0);
    // The launch record appears once the batch file has actually been launched.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(run.launchRecord()), 10000);

    // While the web UI does not answer, each refresh flips between 0 and 1.
    QTRY_VERIFY_WITH_TIMEOUT(run.iconIndexes(started).size() >= 5, 15000);
    const QList<int> launching = run.iconIndexes(started);
    // Five logged indexes must read 0, 1, 0, 1, 0: entry i is i % 2.
    for (int i = 0; i < launching.size(); ++i)
        QCOMPARE(launching.at(i), i % 2);
    QVERIFY(useMenu(run, icon, {QStringLiteral("Escape")}));

    // The stand-in web UI answers the next liveness probe: entry 3.
    QVERIFY2(m_webUi.start(), qPrintable(m_webUi.error()));
    // The last index becomes 3 once the web UI answers, within 20 s.
    QTRY_VERIFY_WITH_TIMEOUT(run.iconIndexes(started).constLast() == 3, 20000);
    // Log size at that moment. The next two refreshes keep entry 3 and so must log no index after
    // it.
    const int running = run.lines().size();
    QVERIFY(run.waitForCount(refreshLine, run.count(refreshLine) + 2));
    QCOMPARE(run.iconIndexes(running), QList<int>());
    QCOMPARE(run.iconIndexes().constLast(), 3);

    // Quitting from the menu ends with code 0 and calls the tool once with SIGNAL_STOP, and start
    // was logged only once in the whole run.
    QVERIFY(useMenu(run, icon, {QStringLiteral("q")}));
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.ctlrunnerCalls(), QStringList{QStringLiteral("SIGNAL_STOP")});
    QCOMPARE(run.count(startLine), 1);
}

void TstTray::startIsDisabledRightAfterItIsChosen()
{
    ProgramRun run;
    TrayDesktop::Window icon;
    QVERIFY(prepareAndStartPrimary(run, icon));

    QVERIFY(useMenu(run, icon, {QStringLiteral("Down"), QStringLiteral("Return")}));
    QVERIFY(run.waitForLine(startLine));
    // Downwards from the top: the first enabled entry. With start disabled that
    // is stop (once a refresh enabled it) or, below start, "Open images folder";
    // never start.
    const QString imagesLine = QStringLiteral("[ void CForm::open_images_folder() ] : ");
    QVERIFY(useMenu(run, icon, {QStringLiteral("Down"), QStringLiteral("Return")}));
    // The poll stops at whatever happens first: the program ends, stop or the images folder is
    // chosen, or start runs a second time. The next check then demands that start ran only once.
    QTRY_VERIFY_WITH_TIMEOUT(!run.isRunning() || run.count(stopLine) > 0 || run.count(imagesLine) > 0 ||
                                 run.count(startLine) > 1,
                             10000);
    QCOMPARE(run.count(startLine), 1);
    // When stop was the entry chosen, the tool's exit-code line for 0 is awaited before quitting.
    if (run.count(stopLine) > 0)
        QVERIFY(run.waitForLine(QStringLiteral("Процесс завершился с кодом возврата: 0")));
    QVERIFY(useMenu(run, icon, {QStringLiteral("q")}));
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.count(startLine), 1);
}

void TstTray::clicksOnIconAndBalloon()
{
    ProgramRun run;
    TrayDesktop::Window icon;
    QVERIFY(prepareAndStartPrimary(run, icon));
    const QString showLine = QStringLiteral("[ void CForm::showMessage() ] : ");

    // Button 2 is the middle button. Exactly one middle click must be logged, even after the
    // double click that follows.
    QVERIFY(m_desktop.click(icon, 2));
    QVERIFY(run.waitForLine(QStringLiteral("] : QSystemTrayIcon::MiddleClick")));
    QVERIFY(m_desktop.doubleClick(icon));
    QVERIFY(run.waitForLine(QStringLiteral("] : QSystemTrayIcon::DoubleClick")));
    QCOMPARE(run.count(QStringLiteral("QSystemTrayIcon::MiddleClick")), 1);
    // The double click's first press is a single click and shows the balloon once.
    QCOMPARE(run.count(showLine), 1);
    // The balloon from the double click's first press must appear, log messageClicked when
    // clicked, and then go away.
    QTRY_VERIFY_WITH_TIMEOUT(!popupOf(run, 40).id.isEmpty(), 10000);
    QVERIFY(m_desktop.click(popupOf(run, 40), 1));
    QVERIFY(run.waitForLine(QStringLiteral("[ void CForm::messageClicked() ] : ")));
    QTRY_VERIFY_WITH_TIMEOUT(popupOf(run, 40).id.isEmpty(), 10000);

    // Log size before the single click, so the searches below skip everything logged earlier.
    const int before = run.lines().size();
    QVERIFY(m_desktop.click(icon, 1));
    QVERIFY(
        run.waitForLine(QStringLiteral("[ void CForm::iconActivated(QSystemTrayIcon::ActivationReason) ] : "
                                       "QSystemTrayIcon::Trigger"),
                        10000, before));
    const int trigger = run.indexOf(QStringLiteral("QSystemTrayIcon::Trigger"), before);
    // The showMessage line must come right after the Trigger line, with a refresh on the line
    // after that.
    QCOMPARE(run.indexOf(showLine, before), trigger + 1);
    // showMessage refreshes the tray before it shows the balloon.
    QVERIFY(run.lines().value(trigger + 2).contains(refreshLine));
    TrayDesktop::Window balloon;
    // The assignment inside the condition keeps the last window found, for the position checks
    // below.
    QTRY_VERIFY_WITH_TIMEOUT(!(balloon = popupOf(run, 40)).id.isEmpty(), 10000);
    // Beside the icon, at the top of the screen.
    QVERIFY(balloon.y <= icon.y + icon.height + 20);
    QVERIFY(balloon.x <= icon.x && balloon.x + balloon.width >= icon.x);
    keepScreenshot(QStringLiteral("tray-balloon.png"));
    QVERIFY(m_desktop.click(balloon, 1));
    QVERIFY(run.waitForCount(QStringLiteral("[ void CForm::messageClicked() ] : "), 2));
    QTRY_VERIFY_WITH_TIMEOUT(popupOf(run, 40).id.isEmpty(), 10000);

    // The menu is only opened, shot 200 rows tall so it fits, and closed with Escape; the program
    // must still be running.
    QVERIFY(useMenu(run, icon, {}));
    keepScreenshot(QStringLiteral("tray-menu.png"), 200);
    QVERIFY(m_desktop.keys({QStringLiteral("Escape")}));
    QVERIFY(run.isRunning());
}

void TstTray::stopRequest_data()
{
    // tool says how ctlrunner is prepared, outcome is the log line awaited after stop, and only
    // the success row switches the icon to entry 2 at once.
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("switchesToNotRunning");

    QTest::newRow("success") << "exit 0"
                             << "Процесс завершился с кодом возврата: 0" << true;
    QTest::newRow("failure code") << "exit 7"
                                  << "Процесс завершился с кодом возврата: 7" << false;
    QTest::newRow("missing tool") << "missing"
                                  << "Ошибка запуска процесса: 2" << false;
    QTest::newRow("not executable") << "not executable"
                                    << "Ошибка запуска процесса: 13" << false;
}

void TstTray::stopRequest()
{
    QFETCH(QString, tool);
    QFETCH(QString, outcome);
    QFETCH(bool, switchesToNotRunning);

    ProgramRun run;
    TrayDesktop::Window icon;
    QVERIFY(prepareAndStartPrimary(run, icon));

    // Stop is offered while a launch is followed.
    QVERIFY(useMenu(run, icon, {QStringLiteral("Down"), QStringLiteral("Return")}));
    QVERIFY(run.waitForLine(startLine));
    // Two logged indexes after start show that the refreshes follow the launch, so stop is
    // offered.
    QTRY_VERIFY_WITH_TIMEOUT(run.iconIndexes(run.indexOf(startLine)).size() >= 2, 10000);

    // The tool is changed only after start: replaced by one that exits with 7, removed, or left
    // with owner read and write permissions and no execute bit.
    if (tool == QLatin1String("exit 7"))
        run.installCtlrunner(7);
    else if (tool == QLatin1String("missing"))
        QVERIFY(QFile::remove(run.ctlrunnerPath()));
    else if (tool == QLatin1String("not executable"))
        QVERIFY(QFile::setPermissions(run.ctlrunnerPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    // Only the two rows whose outcome begins with "Ошибка" fail to start the tool; the row for
    // code 7 counts as started.
    const bool started = !outcome.startsWith(QStringLiteral("Ошибка"));
    QVERIFY(useMenu(run, icon, {QStringLiteral("Down"), QStringLiteral("Return")}));
    QVERIFY(run.waitForLine(outcome));
    const int stop = run.indexOf(stopLine);
    QVERIFY(stop >= 0);
    // In every row the stop slot resets the start flag to false after the stop line.
    QVERIFY(run.indexOf(QStringLiteral("set_process_start_stable(bool) ] : bVal= false"), stop) > stop);
    QCOMPARE(run.count(QStringLiteral("Процесс успешно запущен.")), started ? 1 : 0);
    QCOMPARE(run.ctlrunnerCalls(), started ? QStringList{QStringLiteral("SIGNAL_STOP")} : QStringList());

    // Entry 2 at once, before any refresh, only for exit code 0.
    const int result = run.indexOf(outcome);
    // Up to 5 s for the first refresh after the outcome line. nextIndex is the first index change
    // after that line, or -1 when there is none.
    QVERIFY(run.waitForLine(refreshLine, 5000, result));
    const int nextRefresh = run.indexOf(refreshLine, result);
    const int nextIndex = run.indexOf(QStringLiteral("CForm::setIcon(int) ] : index="), result);
    // Code 0 must set entry 2 before that refresh. In the other rows no index may be set before
    // it; -1 passes too.
    if (switchesToNotRunning) {
        QVERIFY(nextIndex > result && nextIndex < nextRefresh);
        QCOMPARE(run.iconIndexes(result).constFirst(), 2);
    } else {
        QVERIFY2(nextIndex < 0 || nextIndex > nextRefresh, run.transcript().constData());
    }
    // The launch is no longer followed: the web UI shows as not running.
    QTRY_COMPARE_WITH_TIMEOUT(run.iconIndexes().constLast(), 2, 10000);
    QVERIFY(run.isRunning());
}

void TstTray::quitAlwaysRunsStopRequest_data()
{
    QTest::addColumn<int>("toolCode"); // -1: no tool
    QTest::newRow("tool succeeds") << 0;
    QTest::newRow("tool fails") << 9;
    QTest::newRow("tool missing") << -1;
}

void TstTray::quitAlwaysRunsStopRequest()
{
    QFETCH(int, toolCode);

    ProgramRun run;
    TrayDesktop::Window icon;
    QVERIFY(prepareAndStartPrimary(run, icon));
    // A negative code removes the tool; any other code installs one that exits with it.
    if (toolCode < 0)
        QVERIFY(QFile::remove(run.ctlrunnerPath()));
    else
        run.installCtlrunner(toolCode);

    QVERIFY(useMenu(run, icon, {QStringLiteral("q")}));
    QVERIFY(run.waitForExit());
    // Quit ends normally with code 0 whatever the tool does, and runs the stop request exactly
    // once.
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.count(stopLine), 1);
    if (toolCode < 0) {
        QCOMPARE(run.count(QStringLiteral("Ошибка запуска процесса: 2")), 1);
        QCOMPARE(run.ctlrunnerCalls(), QStringList());
    } else {
        QCOMPARE(run.count(QStringLiteral("Процесс завершился с кодом возврата: %1").arg(toolCode)), 1);
        QCOMPARE(run.ctlrunnerCalls(), QStringList{QStringLiteral("SIGNAL_STOP")});
    }
    // Quit leaves the icon to the end of the process.
    QCOMPARE(run.count(QStringLiteral("hide_icon")), 0);
}

void TstTray::startWithoutBatchSettingEnds()
{
    ProgramRun run;
    TrayDesktop::Window icon;
    QVERIFY(prepareAndStartPrimary(run, icon));
    // The setting is removed only after the program is up, so start-up passes and choosing start
    // then hits the missing value.
    run.removeValue(QStringLiteral("path_stable_difusson_bat"));

    QVERIFY(useMenu(run, icon, {QStringLiteral("Down"), QStringLiteral("Return")}));
    QVERIFY(run.waitForExit());
    QCOMPARE(run.exitCode(), 1);
    // Start sets only entry 0 before the program ends with code 1, launches nothing, and shows
    // exactly one box naming the setting.
    QCOMPARE(run.iconIndexes(run.indexOf(startLine)), QList<int>{0});
    QVERIFY(!QFile::exists(run.launchRecord()));
    QCOMPARE(run.boxes().filter(QStringLiteral("path_stable_difusson_bat")).size(), 1);
}

void TstTray::watcherEndsProgramWhenCinemaGoes()
{
    ProgramRun run;
    TrayDesktop::Window icon;
    QVERIFY(prepareAndStartPrimary(run, icon));

    // Never ran: checks go on and nothing happens.
    QVERIFY(run.waitForLine(QStringLiteral("Процесс Cinema 4D.exe не запущен."), 15000));
    QVERIFY(run.isRunning());

    // Two copies whose names differ only in case. The check must still see the second copy once
    // the first has gone.
    for (const QString& name : {QStringLiteral("Cinema 4D.exe"), QStringLiteral("cinema 4d.EXE")}) {
        // One folder per copy, c4d-0 and c4d-1, each with /bin/sleep under the name. Run with 120
        // it lives two minutes unless killed.
        const QString dir = run.root() + QStringLiteral("/c4d-") + QString::number(m_cinema.size());
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), dir + QLatin1Char('/') + name));
        auto* cinema = new QProcess;
        // The process is listed before it starts, so cleanup kills it even if a later check fails.
        m_cinema << cinema;
        cinema->start(dir + QLatin1Char('/') + name, {QStringLiteral("120")});
        QVERIFY(cinema->waitForStarted(10000));
    }
    QVERIFY(run.waitForLine(QStringLiteral("Процесс Cinema 4D.exe обнаружен!"), 15000));

    // One of two copies ends: the watch goes on.
    m_cinema.first()->kill();
    QVERIFY(m_cinema.first()->waitForFinished(10000));
    const int found = run.count(QStringLiteral("обнаружен!"));
    // One more detection line within 15 s shows the watch goes on with only the second copy left.
    const bool stillSeen = run.waitForCount(QStringLiteral("обнаружен!"), found + 1, 15000);
    // On failure the warning shows whether the second copy still runs, with the log lines of the
    // checker, the form and the exit.
    if (!stillSeen)
        qWarning().noquote() << "second copy running:" << (m_cinema.last()->state() == QProcess::Running)
                             << "\n"
                             << run.lines()
                                    .filter(QRegularExpression(QStringLiteral("Cinema|КТО|CForm|exit")))
                                    .join(QLatin1Char('\n'));
    QVERIFY(stillSeen);
    QVERIFY(run.isRunning());

    m_cinema.last()->kill();
    QVERIFY(m_cinema.last()->waitForFinished(10000));
    // Once the last copy is killed, the program must end normally with code 0 within 20 s.
    QVERIFY(run.waitForExit(20000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);

    // Lines that must appear in this order, searched from the first detection line on. The checker
    // reports the loss, the form runs the stop request, the tool exits with 0, and the icon is
    // hidden.
    const QStringList steps{
        QStringLiteral("Процесс Cinema 4D.exe не запущен."),
        QStringLiteral("][ void QThreadProcessChecker::execute() ] : КТО-то грохнул синьку.."),
        QStringLiteral("][ void CForm::cinema_4D_doesnt_work() ] :"),
        stopLine,
        QStringLiteral("Процесс завершился с кодом возврата: 0"),
        QStringLiteral("[ void CForm::hide_icon() ]: ")};
    QString missing;
    QVERIFY2(
        DebugLines::textsInOrder(run.lines(), steps, run.indexOf(QStringLiteral("обнаружен!")), &missing),
        qPrintable(QStringLiteral("missing or out of order: ") + missing));
    QCOMPARE(run.ctlrunnerCalls(), QStringList{QStringLiteral("SIGNAL_STOP")});
}

void TstTray::secondCopyWhilePortHeldEndsWithOne()
{
    ProgramRun first;
    TrayDesktop::Window icon;
    QVERIFY(prepareAndStartPrimary(first, icon));

    ProgramRun second;
    QVERIFY2(second.prepare(), qPrintable(second.error()));
    // Sharing the temporary folder gives both copies the same local socket folder.
    second.setTmpDir(first.tmpDir());
    // In the same network the first copy holds the port, so the second ends with 1, shows one
    // critical box and never tries the local socket.
    second.start(QStringLiteral("xcb"), m_desktop.display());
    QVERIFY(second.waitForExit());
    QCOMPARE(second.exitCode(), 1);
    QCOMPARE(second.boxes().size(), 1);
    QVERIFY2(second.boxes().constFirst().startsWith(
                 QStringLiteral("critical\tError\tUnable to start the server: ")),
             qPrintable(second.boxes().constFirst()));
    QCOMPARE(second.count(QStringLiteral("connectToServer(IPC_NAME)")), 0);

    // The running copy was never asked: no balloon.
    QVERIFY(first.waitForCount(refreshLine, first.count(refreshLine) + 1));
    QCOMPARE(first.count(recovLine), 0);
    QCOMPARE(first.count(QStringLiteral("CForm::showMessage()")), 0);
    QVERIFY(popupOf(first, 40).id.isEmpty());
    QVERIFY(first.isRunning());
}

void TstTray::secondCopyHandsOverWhenPortFree()
{
    const QStringList network = otherNetwork();
    if (network.isEmpty())
        QSKIP("no network namespace for the second copy here");

    ProgramRun first;
    TrayDesktop::Window icon;
    QVERIFY(prepareAndStartPrimary(first, icon));

    // In a network namespace of its own the second copy gets the port; the
    // local socket folder is shared, so its knock reaches the first copy.
    for (int knock = 1; knock <= 2; ++knock) {
        ProgramRun second;
        QVERIFY2(second.prepare(), qPrintable(second.error()));
        second.setTmpDir(first.tmpDir());
        // Its answer arrives in the event loop, which runs only with a tray.
        second.start(QStringLiteral("xcb"), m_desktop.display(), {QStringLiteral("--from-the-plugin")},
                     network);
        QVERIFY(second.waitForExit());
        if (second.exitStatus() != QProcess::NormalExit || second.exitCode() != 3)
            qWarning().noquote() << second.transcript();
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 3);

        // Exactly one hand-over line, ending in a process id of one to six digits.
        static const QRegularExpression handedOver(QStringLiteral(
            "^\\[main\\] : the message from opening the form was sent successfully\\. end the current "
            "process '\\d{1,6}'$"));
        QCOMPARE(second.lines().filter(handedOver).size(), 1);
        // The argument line must come after the hand-over line and end with the argument passed,
        // and the icon is hidden after it.
        const int argumentLine = second.indexOf(QStringLiteral("[ operator() ] : "));
        QVERIFY(argumentLine > second.lines().indexOf(handedOver));
        QVERIFY(second.lines().at(argumentLine).endsWith(QStringLiteral(" --from-the-plugin")));
        QVERIFY(second.indexOf(QStringLiteral("[ void CForm::hide_icon() ]: ")) > argumentLine);
        QCOMPARE(second.count(QStringLiteral("[ContinueInit]")), 0);
        QCOMPARE(second.boxes(), QStringList());

        // The first copy logs one recovery line per knock, 1 then 2, and shows a balloon each
        // time.
        QVERIFY(first.waitForCount(recovLine, knock));
        static const QRegularExpression recov(QStringLiteral("^Recov Msg\\. Open old App\\. '\\d{1,6}'$"));
        QCOMPARE(first.lines().filter(recov).size(), knock);
        QVERIFY(first.waitForCount(QStringLiteral("[ void CForm::showMessage() ] : "), knock));
        QTRY_VERIFY_WITH_TIMEOUT(!popupOf(first, 40).id.isEmpty(), 10000);
    }
    QVERIFY(first.isRunning());
}

void TstTray::staleEntryRemovedAndBlockIs76Bytes()
{
    ProgramRun run;
    QVERIFY2(run.prepare(), qPrintable(run.error()));
    // leaveStaleSocket leaves an entry at the program's local socket path on which nothing
    // listens.
    const QString entry = run.tmpDir() + QStringLiteral("/ipc_stablediffusion");
    QVERIFY(leaveStaleSocket(entry));
    TrayDesktop::Window icon;
    // startPrimary, not prepareAndStartPrimary: preparing again would come after the entry was
    // left.
    QVERIFY(startPrimary(run, icon));
    // Connecting to the stale entry is refused before start-up passes, the program listens on the
    // same path anyway, and no box is shown.
    QVERIFY(run.indexOf(QStringLiteral("[Client::displayError] : The connection was refused by the peer.")) <
            run.indexOf(QStringLiteral("[ ContinueInit ]")));
    QCOMPARE(run.boxes(), QStringList());

    QLocalSocket knock;
    knock.connectToServer(entry);
    QVERIFY(knock.waitForConnected(10000));
    QByteArray received;
    // Reads until the program closes the connection; the read after the loop takes any bytes that
    // arrived with the close.
    QTRY_VERIFY_WITH_TIMEOUT((received += knock.readAll(), knock.state() == QLocalSocket::UnconnectedState),
                             10000);
    received += knock.readAll();
    // Eight fixed bytes, then each of the 34 characters as a zero byte followed by the character.
    // That gives 8 + 34 × 2 = 76 bytes.
    QByteArray expected = QByteArray::fromHex("0000004800000044");
    for (const char c : QByteArray("THE APPLICATION IS ALREADY RUNNING"))
        expected += QByteArray(1, '\0') + c;
    QCOMPARE(received.size(), 76);
    QCOMPARE(received.toHex(), expected.toHex());
    // The program answers this knock with its recovery line once.
    QVERIFY(run.waitForCount(recovLine, 1));
}

// The test needs no GUI of its own: every window checked belongs to the program, on the desktop's
// display.
QTEST_GUILESS_MAIN(TstTray)
#include "tst_tray.moc"
