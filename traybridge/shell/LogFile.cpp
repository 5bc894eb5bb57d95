/*
 * Implements the file side of the log: a Qt message handler appends each message to a
 * size-limited, rotated file under a mutex, then forwards it to the handler it replaced. All
 * settings live in one State reached through state(). install() sets the path and limits and hooks
 * the handler once; uninstall() restores the previous handler. install() closes the file, and the
 * next line reopens it lazily, so a new path takes effect on that line.
 */
#include "shell/LogFile.h"

#include "support/UserPaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

namespace LogFile {

namespace {

struct State
{
    QMutex mutex;
    QFile file;
    QString path;
    qint64 maxBytes = defaultMaxBytes;
    int keep = defaultKeep;
    bool installed = false;
    QtMessageHandler previous = nullptr;
};

// Lives as long as the process: threads may still write while it ends.
State& state()
{
    static State* const s = new State;
    return *s;
}

// A line written while this thread is already writing one (a warning of the
// file itself) only goes to the previous output.
thread_local bool writing = false;

const char* levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    // Reached only for a value outside the listed enum cases, since every listed case returns.
    return "debug";
}

QString rotated(const QString& path, int n)
{
    return path + QLatin1Char('.') + QString::number(n);
}

// With keep 3, traybridge.log.3 is removed, .2 becomes .3, .1 becomes .2, and the current file
// becomes .1. With keep 0 the current file is simply deleted.
void rotate(State& s)
{
    s.file.close();
    QFile::remove(rotated(s.path, s.keep));
    // Counts down from the highest number so each rename lands on a name already freed.
    for (int n = s.keep - 1; n >= 1; --n)
        QFile::rename(rotated(s.path, n), rotated(s.path, n + 1));
    if (s.keep > 0)
        QFile::rename(s.path, rotated(s.path, 1));
    else
        QFile::remove(s.path);
}

bool openFile(State& s)
{
    if (s.file.isOpen())
        return true;
    // Creates the log folder on first use; mkpath also succeeds when the folder already exists.
    QDir().mkpath(QFileInfo(s.path).path());
    s.file.setFileName(s.path);
    return s.file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

void write(State& s, QtMsgType type, const QString& message)
{
    const QByteArray line =
        (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QLatin1Char(' ') +
         QLatin1String(levelName(type)) + QLatin1Char(' ') + message + QLatin1Char('\n'))
            .toUtf8();
    if (!openFile(s))
        return;
    // An empty file is never rotated, so a single line larger than maxBytes is still written. With
    // the default 2097152 bytes, a file of 2097100 bytes plus a 60-byte line gives 2097160, so the
    // file rotates first.
    if (s.file.size() > 0 && s.file.size() + line.size() > s.maxBytes) {
        rotate(s);
        if (!openFile(s))
            return;
    }
    s.file.write(line);
    // Flushed per line, so each line reaches the file at once instead of waiting in QFile's
    // buffer.
    s.file.flush();
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    State& s = state();
    QtMessageHandler previous = nullptr;
    // A warning raised by QFile inside write() re-enters here on the same thread while the mutex
    // is held. The flag sends that warning only to the previous output instead of locking the
    // mutex again.
    if (!writing) {
        writing = true;
        {
            QMutexLocker lock(&s.mutex);
            if (s.installed)
                write(s, type, message);
            // Read under the lock and called after the lock is released, so the previous output
            // runs without the mutex held, except for a re-entered line.
            previous = s.previous;
        }
        writing = false;
    } else {
        // Inside write() on this thread, which holds the lock.
        previous = s.previous;
    }
    // The line has already reached the file before the previous output sees it.
    if (previous)
        previous(type, context, message);
}

} // namespace

QString defaultPath()
{
    // Tests give each run of the program a file of its own.
    const QString fromEnvironment = qEnvironmentVariable("TRAYBRIDGE_LOG_FILE");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return UserPaths::stateDir() + QStringLiteral("/traybridge.log");
}

void install(const QString& path, qint64 maxBytes, int keep)
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    // Closing the file makes the next line reopen it at the new path.
    if (s.file.isOpen())
        s.file.close();
    s.path = path;
    s.maxBytes = maxBytes;
    s.keep = keep;
    // The handler is hooked only once; a second hook would store the handler itself as previous
    // and forward each line to itself without end.
    if (!s.installed) {
        s.installed = true;
        s.previous = qInstallMessageHandler(handler);
    }
}

void uninstall()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.installed)
        return;
    qInstallMessageHandler(s.previous);
    s.installed = false;
    // After this, lines from other threads pass straight to the previous output because installed
    // is false, and path() returns empty.
    s.file.close();
    s.path.clear();
}

QString path()
{
    State& s = state();
    QMutexLocker lock(&s.mutex);
    return s.path;
}

} // namespace LogFile
