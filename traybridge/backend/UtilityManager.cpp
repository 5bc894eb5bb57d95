/*
 * Runs a start script through ScriptLaunch, with the child's output appended to the start log.
 * exec notes the log's size before the run. Once the program has ended within the wait, it reads
 * back only the bytes added since as the program's output. startUtility is what the manager's
 * launch thread calls; a script still running when the wait ends is left running and does not
 * count as failed. The wait defaults to UtilityManager::waitMs, and tests can change it through
 * setWaitForTests.
 */
#include "backend/UtilityManager.h"

#include "backend/CStableDiffusionManger.h"
#include "backend/ScriptLaunch.h"
#include "support/DebugPrefix.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Atomic, because tests set it on one thread while launch threads read it.
std::atomic<int> g_waitMs{UtilityManager::waitMs};

QDebug startUtilityLine()
{
    return tb::timedPrefix(qDebug(), __TIME__, "static void UtilityManager::startUtility(const string&)");
}

} // namespace

void UtilityManager::setWaitForTests(int ms)
{
    g_waitMs = ms;
}

int UtilityManager::wait()
{
    return g_waitMs;
}

std::pair<int, QString> exec(const QString& program, const QStringList& args, const QString& logPath,
                             bool* leftRunning)
{
    // Cleared first, so the caller sees false on every path but StillRunning.
    if (leftRunning)
        *leftRunning = false;
    QByteArray argumentText;
    std::vector<std::string> arguments;
    for (const QString& argument : args) {
        // argumentText only feeds the log line; the launcher gets arguments.
        argumentText += ' ' + argument.toUtf8();
        arguments.push_back(argument.toStdString());
    }

    // What the program adds to the log is its output.
    QFile log(logPath);
    // Offset where this run's output begins, 0 when the log does not exist yet. Lines another
    // writer appends meanwhile are returned too.
    const qint64 logStart = log.open(QIODevice::ReadOnly) ? log.size() : 0;
    log.close();

    tb::shortPrefix(qDebug(), "exec", "] : Proc.start: ") << program << " " << argumentText.constData();
    const ScriptLaunch::Outcome outcome =
        ScriptLaunch::run(QDir::toNativeSeparators(program).toStdString(), arguments, logPath.toStdString(),
                          UtilityManager::wait());
    switch (outcome.end) {
    case ScriptLaunch::End::NotStarted:
        return {1, QStringLiteral("Error")};
    case ScriptLaunch::End::StillRunning:
        if (leftRunning)
            *leftRunning = true;
        // Not finished within the wait: 1 and no output, with leftRunning telling this apart from
        // a failed start.
        return {1, QStringLiteral("Error")};
    case ScriptLaunch::End::Exited:
    case ScriptLaunch::End::Crashed:
        break;
    }
    QByteArray output;
    // If the log cannot be reopened or the seek fails, the output is empty but the exit code
    // stands.
    if (log.open(QIODevice::ReadOnly) && log.seek(logStart))
        output = log.readAll();
    return {outcome.exitCode, QString::fromUtf8(output.constData())}; // up to the first zero byte
}

std::pair<int, QString> exec(const QString& program, const QStringList& args)
{
    // Passes no leftRunning, so the caller cannot tell a program still running from one that never
    // started.
    return exec(program, args, CStableDiffusionManger::startLogPath());
}

void UtilityManager::startUtility(const std::string& utilityPath)
{
    // Uses the manager's log path, decided once per process.
    startUtility(utilityPath, CStableDiffusionManger::startLogPath());
}

void UtilityManager::startUtility(const std::string& utilityPath, const QString& logPath)
{
    startUtilityLine() << "before run utilityPath=" << utilityPath.c_str();
    bool leftRunning = false;
    const std::pair<int, QString> ret =
        exec(QString::fromStdString(utilityPath), QStringList(), logPath, &leftRunning);
    if (leftRunning) {
        // A start script that runs the web UI in the foreground: not a failure.
        startUtilityLine() << "still running after" << UtilityManager::wait()
                           << "ms, left running; its output goes to" << logPath;
    } else {
        startUtilityLine() << "Ret.first: " << ret.first << "Ret.second: " << ret.second;
        if (ret.first != 0)
            startUtilityLine() << "AHTUNG RUN utilityPath=" << utilityPath.c_str();
    }
    startUtilityLine() << "End BEFORE EXIT run utilityPath=" << utilityPath.c_str();
}
