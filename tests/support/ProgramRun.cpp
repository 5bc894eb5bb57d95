/*
 * Sets up a private temporary tree for one traybridge run and drives a copy of the binary inside
 * it. prepare() must come first: it makes the folders, copies the program, writes a file and a
 * setting for each name in valueNames(), and installs a ctlrunner script that records its calls.
 * start() then launches the program with an environment that points the registry, logs, home and
 * XDG folders into the tree. readErrors() gathers stderr into lines that count(), indexOf(), the
 * waitFor methods and iconIndexes() search, while ctlrunnerCalls(), opened() and boxes() read the
 * record files the run leaves behind.
 */
#include "ProgramRun.h"

#include "Binary.h"
#include "SettingsStore.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

namespace {

// Truncates any old content, and a short write counts as failure. Empty permissions leave the
// file's defaults untouched.
bool writeFile(const QString& path, const QByteArray& content, QFileDevice::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return !permissions || file.setPermissions(permissions);
}

// rwxr-xr-x, used for the scripts and the copied program.
const QFileDevice::Permissions executable =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

// Wraps text in single quotes for /bin/sh, turning each inner quote into '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s'.
QByteArray shellQuoted(const QString& text)
{
    QByteArray quoted = text.toUtf8();
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

} // namespace

// Each name serves as both a setting name and a file name under files/.
const QStringList& ProgramRun::valueNames()
{
    static const QStringList names{QStringLiteral("path_python_progress_bar"),
                                   QStringLiteral("path_python_tcp_server"),
                                   QStringLiteral("path_qt_systray_gui"),
                                   QStringLiteral("path_stable_difusson_bat"), QStringLiteral("path_python")};
    return names;
}

// m_tmpDir is set here although the folder itself is only made by prepare(). Connecting stderr now
// means no output is missed once the program starts.
ProgramRun::ProgramRun() : m_dir(QDir::tempPath() + QStringLiteral("/traybridge-run-XXXXXX"))
{
    m_tmpDir = root() + QStringLiteral("/tmp");
    connect(&m_process, &QProcess::readyReadStandardError, this, &ProgramRun::readErrors);
}

ProgramRun::~ProgramRun()
{
    // A program still running is killed rather than terminated, so destruction does not wait on
    // its shutdown.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool ProgramRun::prepare()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    QDir r(root());
    for (const char* sub :
         {"app", "files", "home", "tmp", "xdg", "registry/SOFTWARE/Cinema4DPluginSettings"}) {
        if (!r.mkpath(QString::fromLatin1(sub))) {
            m_error = QStringLiteral("cannot make ") + QString::fromLatin1(sub);
            return false;
        }
    }
    // The runtime folder is the user's own (mode 0700), as a session's is.
    QFile::setPermissions(m_tmpDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString program = binary(QStringLiteral("traybridge"));
    // QFile::copy does not overwrite an existing target, so a second prepare() on the same object
    // fails here.
    if (!QFile::copy(program, appDir() + QStringLiteral("/traybridge"))) {
        m_error = QStringLiteral("cannot copy ") + program;
        return false;
    }
    QFile::setPermissions(appDir() + QStringLiteral("/traybridge"), executable);

    for (const QString& name : valueNames()) {
        QByteArray content = "stand-in for " + name.toUtf8() + '\n';
        QFileDevice::Permissions permissions = {};
        // This is the only executable entry: a shell script that appends to the launch record and
        // then loops while its parent exists. kill -0 only tests whether that process is there.
        if (name == QLatin1String("path_stable_difusson_bat")) {
            // Runs as long as the program that started it.
            content = "#!/bin/sh\necho launched >> " + shellQuoted(launchRecord()) +
                      "\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.2; done\n";
            permissions = executable;
        }
        if (!writeFile(valueFile(name), content, permissions)) {
            m_error = QStringLiteral("cannot write ") + valueFile(name);
            return false;
        }
        // Each setting holds the absolute path of its file, e.g. root/files/path_python.
        setValue(name, valueFile(name).toUtf8());
    }
    // ctlrunner exits 0 by default, and a later call can install it with another code.
    installCtlrunner(0);
    return true;
}

QString ProgramRun::valueFile(const QString& name) const
{
    return root() + QStringLiteral("/files/") + name;
}

void ProgramRun::setValue(const QString& name, const QByteArray& value)
{
    SettingsStore::write(root() + QStringLiteral("/registry"), name, value);
}

void ProgramRun::removeValue(const QString& name)
{
    SettingsStore::remove(root() + QStringLiteral("/registry"), name);
}

void ProgramRun::installCtlrunner(int exitCode)
{
    // The script appends all of its arguments as one line, so ctlrunnerCalls() returns one entry
    // per call. It then exits with the given code; for example, 3 ends it with "exit 3".
    const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " +
                              shellQuoted(root() + "/ctlrunner.calls") + "\nexit " +
                              QByteArray::number(exitCode) + "\n";
    // Removing first creates a new file rather than rewriting one in place.
    QFile::remove(ctlrunnerPath());
    writeFile(ctlrunnerPath(), script, executable);
}

QStringList ProgramRun::ctlrunnerCalls() const
{
    QFile file(root() + QStringLiteral("/ctlrunner.calls"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A missing file means no calls yet and gives an empty list, and blank lines are dropped.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList ProgramRun::opened() const
{
    QFile file(root() + QStringLiteral("/opened.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Each line is one entry written to TRAYBRIDGE_OPEN_LOG; a missing file gives an empty list.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList ProgramRun::boxes() const
{
    QFile file(root() + QStringLiteral("/boxes.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Each line is one entry written to TRAYBRIDGE_BOX_LOG; a missing file gives an empty list.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void ProgramRun::start(const QString& platform, const QString& display, const QStringList& arguments,
                       const QStringList& wrapper)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    // An empty display removes DISPLAY altogether rather than setting it to an empty value.
    if (display.isEmpty())
        env.remove(QStringLiteral("DISPLAY"));
    else
        env.insert(QStringLiteral("DISPLAY"), display);
    // These three variables send the registry and both logs into the run's tree.
    env.insert(QStringLiteral("TRAYBRIDGE_REGISTRY_ROOT"), root() + QStringLiteral("/registry"));
    env.insert(QStringLiteral("TRAYBRIDGE_BOX_LOG"), root() + QStringLiteral("/boxes.log"));
    env.insert(QStringLiteral("TRAYBRIDGE_OPEN_LOG"), root() + QStringLiteral("/opened.log"));
    env.insert(QStringLiteral("HOME"), root() + QStringLiteral("/home"));
    env.insert(QStringLiteral("TMPDIR"), m_tmpDir);
    // TMPDIR and XDG_RUNTIME_DIR share the owner-only tmp folder that prepare() made.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_tmpDir);
    // The user's own folders lie in HOME; the desktop's folders are the run's.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root() + QStringLiteral("/home/.config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), root() + QStringLiteral("/home/.local/state"));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), root() + QStringLiteral("/xdg"));
    // A fixed locale keeps program output independent of the host's settings.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // The tray icon docks through XEmbed, not through a desktop bus.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    // Clearing these keeps the host's message format and filters from changing the stderr lines
    // that the checks match.
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(root());
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // Only stderr is read; stdout goes to the null device.
    m_process.setStandardOutputFile(QProcess::nullDevice());

    const QString program = appDir() + QStringLiteral("/traybridge");
    // A wrapper's first item is the program to run and the rest are its own arguments, placed
    // before the traybridge path and its arguments. For example, {w, -x} runs w -x
    // root/app/traybridge followed by the arguments.
    if (wrapper.isEmpty())
        m_process.start(program, arguments);
    else
        m_process.start(wrapper.first(), wrapper.mid(1) + QStringList{program} + arguments);
    // The result is not checked here, and a failed start shows up as NotRunning in the wait
    // methods.
    m_process.waitForStarted(20000);
}

void ProgramRun::readErrors()
{
    // Output may end mid-line, so the tail stays in m_partial until its newline arrives. For
    // example, "ab\ncd" adds "ab" and keeps "cd".
    m_partial += m_process.readAllStandardError();
    int newline;
    while ((newline = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromUtf8(m_partial.left(newline));
        m_partial.remove(0, newline + 1);
    }
}

int ProgramRun::count(const QString& text) const
{
    int n = 0;
    for (const QString& line : m_lines)
        n += line.contains(text) ? 1 : 0;
    return n;
}

int ProgramRun::indexOf(const QString& text, int from) const
{
    // A negative `from` searches from the first line, and -1 means the text was not found.
    for (int i = qMax(0, from); i < m_lines.size(); ++i) {
        if (m_lines.at(i).contains(text))
            return i;
    }
    return -1;
}

bool ProgramRun::waitForLine(const QString& text, int timeoutMs, int from)
{
    QDeadlineTimer deadline(timeoutMs);
    // QTest::qWait keeps the event loop running, so readErrors() is delivered while this waits.
    while (indexOf(text, from) < 0) {
        if (deadline.hasExpired())
            return false;
        // Once the program has exited no more lines come, so a last read decides the result
        // instead of waiting out the timeout.
        if (m_process.state() == QProcess::NotRunning) {
            readErrors();
            return indexOf(text, from) >= 0;
        }
        QTest::qWait(20);
    }
    return true;
}

bool ProgramRun::waitForCount(const QString& text, int wanted, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (count(text) < wanted) {
        // Returns early when the program is gone, reporting whether the count was reached anyway.
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return count(text) >= wanted;
        QTest::qWait(20);
    }
    return true;
}

bool ProgramRun::waitForExit(int timeoutMs)
{
    // A process that has already ended skips the wait. On timeout, pending lines stay unread.
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
        return false;
    readErrors();
    // A last line without a trailing newline is added only here, once the process is done.
    if (!m_partial.isEmpty()) {
        m_lines << QString::fromUtf8(m_partial);
        m_partial.clear();
    }
    return true;
}

QList<int> ProgramRun::iconIndexes(int from) const
{
    // Takes the number from lines such as "... CForm::setIcon(int) ] : index= 2", so that line
    // adds 2 to the list.
    static const QRegularExpression index(QStringLiteral("CForm::setIcon\\(int\\) \\] : index= (\\d+)"));
    QList<int> indexes;
    // Scans from line `from` onward, so the indexes come in log order and earlier lines are
    // ignored.
    for (int i = qMax(0, from); i < m_lines.size(); ++i) {
        const QRegularExpressionMatch m = index.match(m_lines.at(i));
        if (m.hasMatch())
            indexes << m.captured(1).toInt();
    }
    return indexes;
}
