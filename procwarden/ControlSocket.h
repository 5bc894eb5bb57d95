#pragma once

#include "ServiceHost.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pollfd;

// The POSIX host's end of the control channel (ControlChannel.h).
namespace posixhost {

// The listening socket; only the service's own user may connect.
class ControlSocket
{
public:
    ControlSocket() = default;
    // Removes the socket file while it is still the one this host made.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Fails with the last error set.
    bool open(const std::string& path);
    int fd() const { return m_fd; }

private:
    std::string m_path;
    int m_fd = -1;
    std::uint64_t m_inode = 0;
    std::uint64_t m_device = 0;
};

// The clients of the control channel. Each one is read as its bytes come, with
// its own deadline, so that no client waits for another; the control loop
// never blocks on a client.
class ControlClients
{
public:
    // Clients waiting for their request line at one time; beyond it the
    // oldest goes, so that a flood cannot take the descriptors.
    static constexpr std::size_t MaxPending = 64;

    // The handler, when the service takes controls at all; nullptr otherwise.
    using ActiveHandler = host::HandlerFunction (*)();

    explicit ControlClients(ActiveHandler activeHandler);
    ~ControlClients();
    ControlClients(const ControlClients&) = delete;
    ControlClients& operator=(const ControlClients&) = delete;

    // Takes every connection waiting on the listening socket. A caller
    // without the right is refused at once, before anything is read.
    void acceptAll(int listenFd);
    // Poll entries for the waiting clients, appended to fds.
    void addPollFds(std::vector<pollfd>& fds) const;
    // Milliseconds until the next deadline; -1 without waiting clients.
    int msToNextDeadline() const;
    // Reads what the clients sent (fds from firstFd on are theirs, in order),
    // serves complete requests and refuses late or malformed ones.
    void serve(const std::vector<pollfd>& fds, std::size_t firstFd);

private:
    struct Pending;

    std::size_t find(int fd) const;
    void drop(std::size_t index);
    void read(std::size_t index);

    ActiveHandler m_activeHandler;
    std::vector<Pending> m_pending;
};

} // namespace posixhost
