#include "backend/QThreadExecuteUtil.h"

#include "CRegedit.h"

#include <QTimer>

#include <string>

QThreadExecuteUtil::QThreadExecuteUtil(QObject* parent) : Heartbeat(periodMs, parent) {}

void QThreadExecuteUtil::started()
{
    QTimer::singleShot(0, this, &QThreadExecuteUtil::readSettings);
}

void QThreadExecuteUtil::readSettings()
{
    if (!isRunning())
        return;
    // The texts are not used here; a failed read is reported by the reader and
    // the heartbeat runs on.
    std::string progressBar;
    CRegedit::ReadPathInstallClient("path_python_progress_bar", progressBar);
    std::string python;
    CRegedit::ReadPathInstallClient("path_python", python);
}

void QThreadExecuteUtil::beat()
{
    emit signal_get_stable_diffusion_progress_bar();
}
