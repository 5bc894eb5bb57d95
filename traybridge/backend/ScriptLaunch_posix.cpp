/*
 * Starts a program on POSIX with posix_spawn: stdin comes from /dev/null, stdout and stderr are
 * appended to a log, and the child gets a new session with default signals. A detached thread
 * waits on the child, so it is reaped whenever it ends, and fills a shared Reaped record. run
 * waits up to waitMs on that record, then reports Exited with the code, Crashed, or StillRunning.
 * It returns a default Outcome when spawning fails.
 */
#include "backend/ScriptLaunch.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ScriptLaunch {

namespace {

// The end of one child, filled by the thread that reaps it.
struct Reaped
{
    // Guards done and status, which both the waiting caller and the reaper thread touch.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int status = 0;
};

class SpawnSetup
{
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

} // namespace

Outcome run(const std::string& program, const std::vector<std::string>& args, const std::string& logPath,
            int waitMs)
{
    // O_CLOEXEC keeps the log out of other children; this child gets it only through the dup2
    // actions. If neither the log nor /dev/null opens, the child keeps our stdout and stderr.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (log >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, log, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, log, STDERR_FILENO);
    }
    // A session of its own: the web UI outlives the tray program's terminal and
    // process group. Signals as a fresh program has them.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGHUP);
    // Empty mask: the child starts with no signal blocked, whatever the spawning thread blocks.
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    // After dup2 the child holds its own copies, so ours can be closed at once.
    if (log >= 0)
        ::close(log);
    Outcome outcome;
    if (spawned != 0)
        return outcome;

    // A thread of its own reaps the child whenever it ends, so that a program
    // left running never becomes a zombie.
    auto reaped = std::make_shared<Reaped>();
    std::thread([pid, reaped] {
        int status = 0;
        // Retries only on EINTR; on any other waitpid error status stays 0, which reads as exit
        // code 0.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(reaped->mutex);
        reaped->done = true;
        reaped->status = status;
        reaped->ended.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(reaped->mutex);
    // The predicate covers spurious wakeups and a reaper that finished before the wait began; a
    // negative waitMs returns at once with the predicate's value.
    if (!reaped->ended.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return reaped->done; })) {
        outcome.end = End::StillRunning;
        return outcome;
    }
    if (WIFEXITED(reaped->status)) {
        outcome.end = End::Exited;
        outcome.exitCode = WEXITSTATUS(reaped->status);
    } else {
        // Ended by a signal: reported with code 1.
        outcome.end = End::Crashed;
        outcome.exitCode = 1;
    }
    return outcome;
}

} // namespace ScriptLaunch
