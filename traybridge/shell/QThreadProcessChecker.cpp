/*
 * Runs a thread that polls for Cinema 4D at a fixed interval. When the process has been seen
 * running and is then no longer found, the thread leaves its loop and emits
 * signal_cinema_4D_doesnt_work. The interval is shared by every instance and is read when the
 * thread starts.
 */
#include "shell/QThreadProcessChecker.h"

#include "shell/ProcessChecker.h"
#include "support/DebugPrefix.h"
#include "support/IdleTimer.h"

#include <QTimer>

#include <atomic>

namespace {

std::atomic<int> g_checkIntervalMs{QThreadProcessChecker::checkIntervalMs};

} // namespace

QThreadProcessChecker::QThreadProcessChecker(QObject* parent) : QThread(parent) {}

QThreadProcessChecker::~QThreadProcessChecker()
{
    request_stop();
    wait();
}

void QThreadProcessChecker::request_stop()
{
    requestInterruption();
    quit();
}

void QThreadProcessChecker::setCheckIntervalForTests(int ms)
{
    g_checkIntervalMs = ms;
}

void QThreadProcessChecker::run()
{
    execute();
}

void QThreadProcessChecker::execute()
{
    ProcessChecker checker;
    bool gone = false;
    // The thread sleeps until the timer fires.
    QTimer check;
    check.setTimerType(tb::idleTimerType());
    connect(&check, &QTimer::timeout, [&] {
        if (isInterruptionRequested()) {
            quit();
            return;
        }
        const bool running = checker.checkProcesses();
        // A missing process counts only after it has been seen running, so starting the thread
        // before Cinema 4D does not end it.
        if (seenRunning) {
            if (!running) {
                gone = true;
                quit();
            }
        } else if (running) {
            seenRunning = true;
        }
    });
    check.start(g_checkIntervalMs);
    exec();
    if (!gone)
        return;
    TB_TIMED << "КТО-то грохнул синьку..";
    emit signal_cinema_4D_doesnt_work();
}
