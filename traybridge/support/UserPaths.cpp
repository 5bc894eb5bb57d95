/*
 * Builds per-user locations: a state folder under the platform's data base or the XDG state base,
 * and the socket name for the single-instance channel.
 */
#include "support/UserPaths.h"

#include <QDir>
#include <QStandardPaths>

namespace UserPaths {

QString stateDir()
{
#ifdef Q_OS_WIN
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // An unset or relative XDG_STATE_HOME is ignored, as the XDG rules require, and ~/.local/state
    // is used instead.
    if (!QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
#endif
    return QDir::cleanPath(base) + QStringLiteral("/traybridge");
}

QString ipcName()
{
#ifdef Q_OS_WIN
    return QStringLiteral(IPC_NAME);
#else
    // Qt checks that the folder is the user's own (mode 0700).
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return QStringLiteral(IPC_NAME);
    return runtime + QStringLiteral("/" IPC_NAME);
#endif
}

} // namespace UserPaths
