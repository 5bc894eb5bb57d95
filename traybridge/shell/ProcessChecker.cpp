/*
 * Answers whether an executable with a given name is running by comparing, case-insensitively,
 * against the names ProcessList reports; checkProcesses applies this to the one name it looks for
 * and logs the answer.
 */
#include "shell/ProcessChecker.h"

#include "shell/ProcessList.h"
#include "support/DebugPrefix.h"

#include <string>
#include <vector>

ProcessChecker::ProcessChecker(QObject* parent) : QObject(parent) {}

bool ProcessChecker::isProcessRunning(const QString& processName)
{
    std::vector<std::string> names;
    // A listing that fails counts as not running.
    if (!ProcessList::executableNames(names))
        return false;
    for (const std::string& name : names) {
        if (QString::compare(QString::fromStdString(name), processName, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool ProcessChecker::checkProcesses()
{
    const bool running = isProcessRunning(QStringLiteral("Cinema 4D.exe"));
    if (running)
        TB_TIMED << "Процесс Cinema 4D.exe обнаружен!";
    else
        TB_TIMED << "Процесс Cinema 4D.exe не запущен.";
    return running;
}
