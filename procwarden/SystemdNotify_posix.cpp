/*
 * Turns a service status into a systemd notification message and sends it as a single datagram to
 * the socket named by NOTIFY_SOCKET. Without that variable, a report is a no-op that succeeds.
 */
#include "SystemdNotify.h"

#include "HostError.h"
#include "UniqueFd.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace {

// Sends one message to systemd; true when there is no manager to tell.
bool sendMessage(const std::string& message)
{
    using posixhost::fail;
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path)
        return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    // The path must fit with room to spare and start with '/' for a file or '@' for an abstract
    // name.
    if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@'))
        return fail(EINVAL);
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@')
        address.sun_path[0] = '\0'; // abstract name
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail(errno);
    // The size counts only the name's bytes and no terminating NUL, so an abstract name is matched
    // exactly.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), size);
    // errno is saved before closing the socket, because closing could change it.
    const int error = errno;
    fd.reset();
    if (sent < 0)
        return fail(error);
    return true;
}

} // namespace

namespace posixhost {

const char* stateName(PwDword state)
{
    switch (state) {
    case svc::StateStopped:
        return "SERVICE_STOPPED";
    case svc::StateStartPending:
        return "SERVICE_START_PENDING";
    case svc::StateStopPending:
        return "SERVICE_STOP_PENDING";
    case svc::StateRunning:
        return "SERVICE_RUNNING";
    default:
        return "other";
    }
}

bool notifySystemd(const ServiceStatus& status)
{
    std::string message;
    switch (status.dwCurrentState) {
    case svc::StateRunning:
        // READY=1 tells systemd the start is complete, and STOPPING=1 tells it the stop has begun.
        message = "READY=1\nSTATUS=running";
        break;
    case svc::StateStopPending:
        message = "STOPPING=1\nSTATUS=stopping";
        break;
    case svc::StateStartPending:
        message = "STATUS=starting";
        break;
    case svc::StateStopped:
        message = "STATUS=stopped";
        // For example, exit code 12 gives "STATUS=stopped\nERRNO=12". A zero exit code adds
        // nothing.
        if (status.dwWin32ExitCode != 0)
            message += "\nERRNO=" + std::to_string(status.dwWin32ExitCode);
        break;
    default:
        // For example, state 7 gives "STATUS=other".
        message = std::string("STATUS=") + stateName(status.dwCurrentState);
        break;
    }
    return sendMessage(message);
}

} // namespace posixhost
