/*
 * Tracks the web UI's launch and liveness, and turns them into a CTreeModel status record for the
 * tray. start_stablediffusion runs the start script on a detached thread that appends its output
 * to the start log, and marks a launch as followed. Liveness probes set the not-working flag
 * through set_status_is_stable_diffusion_run. Each update_tree_model call then advances the launch
 * counter, checks the log for RuntimeError lines, and picks the status text, the icon and the
 * start/stop states. The start log path is chosen once per process and shared by every reader.
 */
#include "backend/CStableDiffusionManger.h"

#include "backend/UtilityManager.h"
#include "support/DebugPrefix.h"
#include "support/UserPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <string>

// Shared by all managers and reset to 1 when a followed launch ends; its parity picks which launch
// icon is shown.
int launch_counter = 1;

CStableDiffusionManger::CStableDiffusionManger()
    : m_stablediffusion_status(QStringLiteral("m_stablediffusion_status->don't INIT"))
{
    TB_TIMED << "Create! ";
}

void CStableDiffusionManger::start_stablediffusion(QString path)
{
    TB_TIMED;
    // The launch thread appends the script's output to the start log.
    m_thread =
        std::thread(static_cast<void (*)(const std::string&, const QString&)>(&UtilityManager::startUtility),
                    path.toUtf8().toStdString(), startLogPath());
    // Detached and never joined, so the member is no longer joinable and a later start can assign
    // a new thread to it.
    m_thread.detach();
    m_tree_model.setIs_launch_process(true);
    m_tree_model.setIs_start_enabled(false);
}

void CStableDiffusionManger::set_process_start_stable(bool bVal)
{
    TB_TIMED << "bVal=" << bVal;
    m_tree_model.setIs_launch_process(bVal);
}

void CStableDiffusionManger::set_status_is_stable_diffusion_run(bool run)
{
    m_tree_model.setIs_stable_diffusion_not_work(!run);
}

CTreeModel CStableDiffusionManger::update_tree_model()
{
    // While a launch is followed, each call is one tick: the counter goes from 1 to 2 and shows
    // IconLaunchSecond, then 3 shows IconLaunchFirst, so the icons alternate.
    if (m_tree_model.is_launch_process()) {
        m_tree_model.setIs_stop_enabled(true);
        m_tree_model.setIs_start_enabled(false);
        ++launch_counter;
        m_tree_model.setIcon_index(launch_counter % 2 == 0 ? CTreeModel::IconLaunchSecond
                                                           : CTreeModel::IconLaunchFirst);

        // countRuntimeErrors gives -1 for an unreadable log, which is not above 1, so that never
        // ends the launch; a single RuntimeError line is also tolerated.
        if (countRuntimeErrors() > 1) {
            qDebug() << " AHTUNG ЧТО-ТО СЛОМАЛОСЬ";
            launch_counter = 1;
            m_tree_model.setStatus(QStringLiteral("STABLE_DIFFUSION_RUNTIME_ERRORS"));
            m_tree_model.setIs_launch_process(false);
        } else if (m_tree_model.is_stable_diffusion_not_work()) {
            m_tree_model.setStatus(QStringLiteral("%1 : %2")
                                       .arg(QStringLiteral("STABLE_DIFFUSION_LAUNCH_PROCESS"))
                                       .arg(launch_counter));
        } else {
            // The web UI answered: the launch is over and the counter is reset, so the next call
            // takes the WORK branch.
            launch_counter = 1;
            m_tree_model.setStatus(QStringLiteral("STABLE_DIFFUSION_START_END"));
            m_tree_model.setIs_launch_process(false);
        }
    } else if (m_tree_model.is_stable_diffusion_not_work()) {
        TB_TIMED << "STABLE_DIFFUSION_NOT_WORK";
        m_tree_model.setStatus(QStringLiteral("STABLE_DIFFUSION_NOT_WORK"));
        m_tree_model.setIcon_index(CTreeModel::IconNotRunning);
        m_tree_model.setIs_start_enabled(true);
        m_tree_model.setIs_stop_enabled(false);
    } else {
        m_tree_model.setStatus(QStringLiteral("STABLE_DIFFUSION_WORK"));
        m_tree_model.setIs_start_enabled(false);
        m_tree_model.setIs_stop_enabled(true);
        m_tree_model.setIcon_index(CTreeModel::IconRunning);
    }
    // A copy; changes the caller makes do not reach the manager.
    return m_tree_model;
}

QString CStableDiffusionManger::get_stablediffusion_status()
{
    return m_stablediffusion_status;
}

namespace {

QString chooseStartLogPath()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    bool beside = QFileInfo(appDir).isWritable();
#ifndef Q_OS_WIN
    // Program folders under /usr belong to the system, also for root.
    if (appDir == QLatin1String("/usr") || appDir.startsWith(QLatin1String("/usr/")))
        beside = false;
#endif
    if (beside)
        return appDir + QStringLiteral("/start.log");
    const QString dir = UserPaths::stateDir();
    QDir().mkpath(dir);
    return dir + QStringLiteral("/start.log");
}

} // namespace

QString CStableDiffusionManger::startLogPath()
{
    // A function-local static is set up once, thread-safely, so the launch thread and the GUI
    // thread get the same path even if the folder's writability changes later.
    static const QString path = chooseStartLogPath();
    qDebug() << path;
    return path;
}

QString startLogPath()
{
    return CStableDiffusionManger::startLogPath();
}

// Rereads the whole log on each call and counts lines, not occurrences: two "RuntimeError" on one
// line count once.
int countRuntimeErrors()
{
    QFile file(startLogPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    QTextStream in(&file);
    int count = 0;
    while (!in.atEnd()) {
        if (in.readLine().contains(QLatin1String("RuntimeError")))
            ++count;
    }
    file.close();
    return count;
}
