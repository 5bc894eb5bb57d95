/*
 * Manages a temporary Wine prefix for tests. init() checks the folder and the wine binary, then
 * boots the prefix with wineboot. settle() waits for the boot session's wineserver to end, and
 * keepAlive() starts a detached long-running cmd. run() starts any Windows program through the
 * wine binary, always with environment() pointing at this prefix. Registry values go through the
 * reg builtin in the 64-bit view, while files are written straight under drive_c by mapping C:
 * paths. The destructor ends the prefix's wineserver and the keep-alive process before the folder
 * is removed.
 */
#include "WinePrefix.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <csignal>

// QTemporaryDir replaces the XXXXXX suffix to make a unique folder under the system temp path;
// m_dir.isValid() tells init() whether that worked.
WinePrefix::WinePrefix() : m_dir(QDir::tempPath() + QStringLiteral("/wineprefix-XXXXXX")) {}

WinePrefix::~WinePrefix()
{
    // Runs with the prefix's environment so that wineserver -k ends the server of this prefix
    // only, and with it every process it still runs.
    QProcess kill;
    kill.setProcessEnvironment(environment());
    // wineserver is looked up next to the wine binary, so a TB_WINE override also picks its
    // matching server.
    kill.start(QFileInfo(wineBinary()).dir().filePath(QStringLiteral("wineserver")), {QStringLiteral("-k")});
    // Waits here because m_dir is destroyed after this body, and its folder should not be removed
    // while Wine still runs in it.
    kill.waitForFinished(30000);
    // The keep-alive was started detached, so no QProcess owns it; it is ended by its process id.
    if (m_keepAlivePid > 0)
        ::kill(static_cast<pid_t>(m_keepAlivePid), SIGKILL);
}

QString WinePrefix::wineBinary()
{
    // An empty TB_WINE counts as unset and falls back to the default path.
    const QString fromEnv = qEnvironmentVariable("TB_WINE");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStringLiteral("/usr/lib/wine/wine64");
}

QProcessEnvironment WinePrefix::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WINEPREFIX"), m_dir.path());
    // WINEDEBUG=-all silences Wine's debug channels, so the err text of a Result holds only the
    // program's own output.
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // An empty value after '=' disables the listed DLLs.
    env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    // Without DISPLAY, Wine programs find no X display to open windows on.
    env.remove(QStringLiteral("DISPLAY"));
    return env;
}

bool WinePrefix::init()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("cannot create a temporary folder for the prefix");
        return false;
    }
    if (!QFileInfo(wineBinary()).isExecutable()) {
        m_error = QStringLiteral("no Wine at ") + wineBinary();
        return false;
    }
    // Booting a fresh prefix can be slow, so wineboot -i gets three minutes.
    const Result boot = run(QStringLiteral("wineboot"), {QStringLiteral("-i")}, 180000);
    // Both a timeout (finished false) and a non-zero exit fail init(), with wineboot's stderr as
    // the reason.
    if (!boot.finished || boot.exitCode != 0) {
        m_error = QStringLiteral("wineboot failed: ") + QString::fromLocal8Bit(boot.err);
        return false;
    }
    return true;
}

WinePrefix::Result WinePrefix::run(const QString& program, const QStringList& args, int timeoutMs,
                                   const QString& workingDir) const
{
    QProcess proc;
    proc.setProcessEnvironment(environment());
    if (!workingDir.isEmpty())
        proc.setWorkingDirectory(workingDir);
    // The program goes first after the wine binary, so a builtin name ("reg", "sc") and a path to
    // an .exe are passed the same way.
    proc.start(wineBinary(), QStringList{program} + args);
    Result result;
    // A failed start returns the default Result: exitCode -1 and finished false.
    if (!proc.waitForStarted(30000))
        return result;
    result.finished = proc.waitForFinished(timeoutMs);
    // On timeout the process is killed and reaped; the Result still carries finished false, so
    // callers that check it treat the run as failed.
    if (!result.finished) {
        proc.kill();
        proc.waitForFinished(5000);
    }
    result.exitCode = proc.exitCode();
    result.out = proc.readAllStandardOutput();
    result.err = proc.readAllStandardError();
    return result;
}

bool WinePrefix::settle()
{
    QProcess wait;
    wait.setProcessEnvironment(environment());
    // wineserver -w blocks until the prefix's server has ended; after two minutes the wait is
    // given up and killed.
    wait.start(QFileInfo(wineBinary()).dir().filePath(QStringLiteral("wineserver")), {QStringLiteral("-w")});
    if (!wait.waitForFinished(120000)) {
        m_error = QStringLiteral("the boot session's wineserver did not end");
        wait.kill();
        wait.waitForFinished(5000);
        return false;
    }
    return true;
}

bool WinePrefix::keepAlive()
{
    qint64 pid = 0;
    QProcess proc;
    proc.setProcessEnvironment(environment());
    proc.setProgram(wineBinary());
    proc.setArguments(
        {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("ping -n 3600 127.0.0.1 >NUL")});
    // startDetached lets the process outlive this QProcess; its id is stored for the destructor.
    if (!proc.startDetached(&pid))
        return false;
    m_keepAlivePid = pid;
    return true;
}

QString WinePrefix::windowsPath(const QString& linuxPath)
{
    // Relative paths are made absolute first; for example "/tmp/a/b.exe" becomes "Z:\tmp\a\b.exe".
    QString p = QFileInfo(linuxPath).absoluteFilePath();
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return QStringLiteral("Z:") + p;
}

QString WinePrefix::system32() const
{
    return m_dir.path() + QStringLiteral("/drive_c/windows/system32");
}

QString WinePrefix::driveC(const QString& windowsPath) const
{
    // mid(3) drops the three characters of the drive prefix; "C:\a\b" becomes "a/b", giving
    // <prefix>/drive_c/a/b.
    QString relative = windowsPath.mid(3);
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return m_dir.path() + QStringLiteral("/drive_c/") + relative;
}

QString WinePrefix::settingsKey()
{
    return QStringLiteral("HKLM\\SOFTWARE\\Cinema4DPluginSettings");
}

bool WinePrefix::setSetting(const QString& name, const QString& value) const
{
    const Result result =
        run(QStringLiteral("reg"), {QStringLiteral("add"), settingsKey(), QStringLiteral("/v"), name,
                                    QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                                    value, QStringLiteral("/f"), QStringLiteral("/reg:64")});
    return result.finished && result.exitCode == 0;
}

bool WinePrefix::removeSetting(const QString& name) const
{
    const Result result =
        run(QStringLiteral("reg"), {QStringLiteral("delete"), settingsKey(), QStringLiteral("/v"), name,
                                    QStringLiteral("/f"), QStringLiteral("/reg:64")});
    return result.finished && result.exitCode == 0;
}

bool WinePrefix::writeFile(const QString& windowsPath, const QByteArray& content) const
{
    const QString path = driveC(windowsPath);
    // The result of mkpath is not checked; a folder that could not be made shows up as a failed
    // open below.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // True only when the file opened and every byte of content was written.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}
