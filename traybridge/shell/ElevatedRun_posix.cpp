/*
 * Runs a program with root rights on POSIX systems. If the process already has effective uid 0,
 * the program is spawned directly; otherwise it runs through pkexec. With pkexec, start() blocks
 * until the child ends, because only the exit status shows whether authorization was refused. A
 * direct spawn returns at once, and wait() reaps the child later. exitCode() needs the child
 * reaped by wait() first, and m_error keeps an errno value for the last failure.
 */
#include "shell/ElevatedRun.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// Exit codes of pkexec for its own refusals.
constexpr int pkexecDismissed = 126;
constexpr int pkexecNotAuthorized = 127;

// Retries waitpid when a signal interrupts it, so a caught signal is not taken for a failed wait.
pid_t waitFor(pid_t pid, int& status)
{
    pid_t result;
    do {
        result = waitpid(pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

ElevatedRun::~ElevatedRun()
{
    close();
}

bool ElevatedRun::start(const std::string& program, const std::vector<std::string>& arguments)
{
    close();
    m_ended = false;
    m_refused = false;
    // An effective uid of 0 needs no authorization prompt, so pkexec is skipped and program is
    // spawned by its own path, with no PATH search.
    const bool privileged = geteuid() == 0;

    // The argv for pkexec is pkexec, then program, then the arguments; e.g. a tool with the single
    // argument on gives {pkexec, tool, on, nullptr}.
    std::vector<std::string> items;
    if (!privileged)
        items.push_back("pkexec");
    items.push_back(program);
    items.insert(items.end(), arguments.begin(), arguments.end());
    // argv points into items, which must stay alive through the spawn call; posix_spawn takes
    // non-const char pointers.
    std::vector<char*> argv;
    for (std::string& item : items)
        argv.push_back(&item[0]);
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int failed = privileged ? posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                                  : posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv.data(), environ);
    // posix_spawn and posix_spawnp return the error number rather than setting errno.
    if (failed != 0) {
        m_error = static_cast<unsigned long>(failed);
        return false;
    }
    m_process = pid;
    if (privileged)
        return true;

    // Whether pkexec let the program run is known only when it has ended.
    wait();
    // Only a normal exit with 126 (dialog dismissed) or 127 (not authorized) counts as a refusal.
    // m_error then becomes ECANCELED or EACCES, and the handle is dropped so hasProcess() is
    // false.
    if (m_ended && WIFEXITED(m_status) &&
        (WEXITSTATUS(m_status) == pkexecDismissed || WEXITSTATUS(m_status) == pkexecNotAuthorized)) {
        m_error = WEXITSTATUS(m_status) == pkexecDismissed ? ECANCELED : EACCES;
        m_refused = true;
        m_process = 0;
        return false;
    }
    return true;
}

bool ElevatedRun::hasProcess() const
{
    return m_process != 0;
}

void ElevatedRun::wait()
{
    // A second call does nothing: once m_ended is set, the status from the first reap is kept.
    if (m_process == 0 || m_ended)
        return;
    int status = 0;
    if (waitFor(static_cast<pid_t>(m_process), status) < 0) {
        m_error = static_cast<unsigned long>(errno);
        return;
    }
    m_status = status;
    m_ended = true;
}

bool ElevatedRun::exitCode(unsigned long& code)
{
    if (m_process == 0 || !m_ended) {
        // With no process the error is EBADF. A process not yet reaped keeps the error from a
        // failed wait, or gets ECHILD when there was none.
        m_error = m_process == 0 ? EBADF : (m_error ? m_error : ECHILD);
        return false;
    }
    if (WIFEXITED(m_status)) {
        code = static_cast<unsigned long>(WEXITSTATUS(m_status));
        return true;
    }
    // Ended by a signal: reported the way a shell does, never as success.
    code = 128ul + static_cast<unsigned long>(WTERMSIG(m_status));
    return true;
}

void ElevatedRun::close()
{
    // An ended process has been reaped by wait(); nothing is held open.
    m_process = 0;
}
