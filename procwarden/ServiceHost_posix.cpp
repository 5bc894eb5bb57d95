// The POSIX service host: the program is its own service manager. The thread
// that calls the dispatcher runs the control loop (and with it the control
// handler) while ServiceMain runs on a thread of its own, as under the Service
// Control Manager. Controls come from SIGTERM/SIGINT (the stop control) and
// from the local control channel (ControlSocket_posix.cpp); status reports go
// to systemd's notification socket when there is one (SystemdNotify_posix.cpp)
// and to the standard error stream (the journal). Events and threads are in
// Win32Sync_posix.cpp.
#include "ServiceHost.h"

#include "ControlChannel.h"
#include "ControlSocket.h"
#include "HostError.h"
#include "SystemdNotify.h"
#include "UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

using posixhost::fail;

struct Dispatcher
{
    std::mutex mutex;
    bool running = false;
    std::string serviceName;
    host::HandlerFunction handler = nullptr;
    bool reported = false;
    ServiceStatus status{};
    bool serviceMainReturned = false;
    bool stopHeld = false;
    UniqueFd wakeFd;

    void wake()
    {
        const std::uint64_t one = 1;
        if (wakeFd.valid())
            (void)!::write(wakeFd.get(), &one, sizeof one);
    }
};

Dispatcher g_dispatcher;

int serviceHandle; // its address is the status handle

// The handler, when the service takes controls at all.
host::HandlerFunction activeHandler()
{
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    if (!g_dispatcher.handler)
        return nullptr;
    if (g_dispatcher.reported && g_dispatcher.status.dwCurrentState == svc::StateStopped)
        return nullptr;
    return g_dispatcher.handler;
}

// SIGTERM and SIGINT are the stop control. A stop that comes while the
// service is still starting is held until it has reported its next state.
void deliverStop(bool fromSignal)
{
    host::HandlerFunction handler = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
        const bool starting = !g_dispatcher.handler || !g_dispatcher.reported ||
                              g_dispatcher.status.dwCurrentState == svc::StateStartPending;
        if (fromSignal && starting) {
            g_dispatcher.stopHeld = true;
            return;
        }
        if (!fromSignal && (!g_dispatcher.stopHeld || starting))
            return;
        g_dispatcher.stopHeld = false;
        if (g_dispatcher.reported && g_dispatcher.status.dwCurrentState == svc::StateStopped)
            return;
        handler = g_dispatcher.handler;
    }
    handler(svc::ControlStop);
}

} // namespace

namespace host {

bool startServiceCtrlDispatcher(const ServiceTableEntry* table)
{
    if (!table || !table[0].serviceName || !table[0].serviceProc)
        return fail(EINVAL);
    {
        std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
        if (g_dispatcher.running)
            return fail(EALREADY);
        g_dispatcher.running = true;
        g_dispatcher.serviceName = table[0].serviceName;
        g_dispatcher.handler = nullptr;
        g_dispatcher.reported = false;
        g_dispatcher.serviceMainReturned = false;
        g_dispatcher.stopHeld = false;
    }
    auto leave = [](int error) {
        std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
        g_dispatcher.running = false;
        return fail(error);
    };

    // Every thread made from here on inherits the mask, so the signals reach only the signalfd.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);
    UniqueFd signalFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!signalFd.valid()) {
        const int error = errno;
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return leave(error);
    }

    auto control = std::make_unique<posixhost::ControlSocket>();
    if (!control->open(controlchannel::socketPath())) {
        const int error = static_cast<int>(getLastError());
        std::fprintf(stderr, "procwarden: cannot open the control channel %s: %s\n",
                     controlchannel::socketPath().c_str(), std::strerror(error));
        signalFd.reset();
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return leave(error);
    }
    g_dispatcher.wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!g_dispatcher.wakeFd.valid()) {
        const int error = errno;
        control.reset();
        signalFd.reset();
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return leave(error);
    }

    const ServiceMainFunction serviceMain = table[0].serviceProc;
    std::thread serviceThread([serviceMain, name = std::string(table[0].serviceName)]() mutable {
        char* argv[] = {&name[0], nullptr};
        serviceMain(1, argv);
        {
            std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
            g_dispatcher.serviceMainReturned = true;
        }
        g_dispatcher.wake();
    });

    posixhost::ControlClients clients(activeHandler);
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
            if (g_dispatcher.serviceMainReturned)
                break;
        }
        fds.assign({{signalFd.get(), POLLIN, 0},
                    {g_dispatcher.wakeFd.get(), POLLIN, 0},
                    {control->fd(), POLLIN, 0}});
        clients.addPollFds(fds);
        if (::poll(fds.data(), fds.size(), clients.msToNextDeadline()) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The stop comes first; no client is waited for.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                deliverStop(true);
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(g_dispatcher.wakeFd.get(), &count, sizeof count);
            deliverStop(false);
        }
        clients.serve(fds, 3);
        if (fds[2].revents & POLLIN)
            clients.acceptAll(control->fd());
    }
    serviceThread.join();

    control.reset();
    g_dispatcher.wakeFd.reset();
    signalFd.reset();
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    g_dispatcher.running = false;
    g_dispatcher.handler = nullptr;
    return true;
}

ServiceStatusHandle registerServiceCtrlHandler(const char* serviceName, HandlerFunction handler)
{
    std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
    if (!g_dispatcher.running) {
        fail(ENXIO);
        return nullptr;
    }
    if (!serviceName || g_dispatcher.serviceName != serviceName || !handler) {
        fail(ENOENT);
        return nullptr;
    }
    g_dispatcher.handler = handler;
    return &serviceHandle;
}

bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status)
{
    if (handle != &serviceHandle)
        return fail(EBADF);
    if (status.dwCurrentState < svc::StateStopped || status.dwCurrentState > 7)
        return fail(EINVAL);
    {
        std::lock_guard<std::mutex> lock(g_dispatcher.mutex);
        if (!g_dispatcher.running)
            return fail(ENXIO);
        g_dispatcher.status = status;
        g_dispatcher.reported = true;
    }
    g_dispatcher.wake();

    std::fprintf(
        stderr, "procwarden: status %s (controls accepted %lu, exit code %lu, checkpoint %lu)\n",
        posixhost::stateName(status.dwCurrentState), static_cast<unsigned long>(status.dwControlsAccepted),
        static_cast<unsigned long>(status.dwWin32ExitCode), static_cast<unsigned long>(status.dwCheckPoint));
    return posixhost::notifySystemd(status);
}

} // namespace host
