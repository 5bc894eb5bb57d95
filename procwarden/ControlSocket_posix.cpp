/*
 * Runs the listening side of the service's Unix-socket control channel and the clients on it.
 * ControlSocket::open binds the path, replacing a socket file no process listens on. It sets mode
 * 0600 and records inode and device, so the destructor unlinks only that same file. ControlClients
 * keeps each accepted client whose peer uid matches the effective uid pending, with a deadline.
 * The owner polls its descriptors from addPollFds, uses msToNextDeadline as the timeout, then
 * calls serve. A first line holding a decimal code 1–255 runs the active handler; other input,
 * silence or a closed connection gets the invalid reply.
 */
#include "ControlSocket.h"

#include "ControlChannel.h"
#include "HostError.h"
#include "UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace posixhost {

namespace {

// A socket file nobody listens on is left from an earlier run; one that
// answers belongs to a running copy.
bool removeStale(const sockaddr_un& address)
{
    // lstat does not follow a symlink at the path. A file that is not a socket is left alone and
    // reported as EADDRINUSE.
    struct stat existing
    {
    };
    if (::lstat(address.sun_path, &existing) != 0 || !S_ISSOCK(existing.st_mode)) {
        errno = EADDRINUSE;
        return false;
    }
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid())
        return false;
    // A successful connect means a live listener; only ECONNREFUSED marks the file stale. errno is
    // saved before reset(), since close may change it.
    const int result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    probe.reset();
    if (result == 0 || error != ECONNREFUSED) {
        errno = EADDRINUSE;
        return false;
    }
    return ::unlink(address.sun_path) == 0;
}

void reply(int client, const char* word)
{
    const std::string line = std::string(word) + "\n";
    // Never waits: a client that does not read gets what fits.
    (void)!::send(client, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void refuseInvalid(int client)
{
    std::fprintf(stderr, "procwarden: control refused: not a control code\n");
    reply(client, controlchannel::ReplyInvalid);
}

bool parseControl(const std::string& text, PwDword& control)
{
    // At most three digits. For example, "145" gives 145, while "0", "256", "+1" and "12 " are
    // refused.
    if (text.empty() || text.size() > 3)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 255)
        return false;
    control = value;
    return true;
}

using Clock = std::chrono::steady_clock;

} // namespace

ControlSocket::~ControlSocket()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Remove the socket only while it is still the one this host made.
        struct stat now
        {
        };
        // If the path now names another file, e.g. a newer host's socket, its inode or device
        // differs and it is kept.
        if (::stat(m_path.c_str(), &now) == 0 && now.st_ino == m_inode && now.st_dev == m_device)
            ::unlink(m_path.c_str());
    }
}

bool ControlSocket::open(const std::string& path)
{
    m_path = path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the closing zero, which the zeroed address supplies.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return fail(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());

    // The folder is the runtime directory under systemd; made here when run by hand.
    const std::string::size_type slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        ::mkdir(path.substr(0, slash).c_str(), 0755);

    // Closed again when any step fails.
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listening.valid())
        return fail(errno);
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // On EADDRINUSE, one stale-file removal is tried, then one more bind.
        if (errno != EADDRINUSE || !removeStale(address))
            return fail(errno);
        if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return fail(errno);
    }
    // Only the service's own user may connect (and root, who is refused
    // by the user check); set before listen, so no one connects earlier.
    if (::chmod(path.c_str(), 0600) != 0)
        return fail(errno);
    struct stat made
    {
    };
    ::stat(path.c_str(), &made);
    // Stat result kept for the destructor's check.
    m_inode = made.st_ino;
    m_device = made.st_dev;
    if (::listen(listening.get(), SOMAXCONN) != 0)
        return fail(errno);
    // On success the descriptor passes from the guard to the member.
    m_fd = listening.release();
    return true;
}

struct ControlClients::Pending
{
    UniqueFd fd;
    std::string request;
    Clock::time_point deadline;
};

ControlClients::ControlClients(ActiveHandler activeHandler) : m_activeHandler(activeHandler) {}

ControlClients::~ControlClients() = default;

void ControlClients::acceptAll(int listenFd)
{
    for (;;) {
        // Non-blocking, so the loop ends with EAGAIN once the queue is empty and recv never stalls
        // the loop.
        UniqueFd client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.valid()) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors: the oldest waiting client makes room.
            if ((errno == EMFILE || errno == ENFILE) && !m_pending.empty()) {
                // The dropped client's descriptor is closed, freeing one for the next accept.
                drop(0);
                continue;
            }
            return;
        }
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        const bool known = ::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0;
        // SO_PEERCRED gives the peer's credentials from connect time. A failed query or any other
        // uid is refused and closed at once.
        if (!known || peer.uid != ::geteuid()) {
            std::fprintf(stderr, "procwarden: control refused: user %ld may not control the service\n",
                         known ? static_cast<long>(peer.uid) : -1L);
            reply(client.get(), controlchannel::ReplyDenied);
            continue;
        }
        // At MaxPending (64), the oldest client is closed to make room.
        if (m_pending.size() >= MaxPending)
            drop(0);
        m_pending.push_back({std::move(client), std::string(),
                             Clock::now() + std::chrono::milliseconds(controlchannel::RequestTimeoutMs)});
    }
}

void ControlClients::addPollFds(std::vector<pollfd>& fds) const
{
    for (const Pending& client : m_pending)
        fds.push_back({client.fd.get(), POLLIN, 0});
}

int ControlClients::msToNextDeadline() const
{
    if (m_pending.empty())
        return -1;
    Clock::time_point next = m_pending.front().deadline;
    for (const Pending& client : m_pending)
        next = std::min(next, client.deadline);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    // Rounding up keeps poll from waking just before a deadline. A past deadline gives 0, so poll
    // returns at once, and the wait is capped at 60000 ms.
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

void ControlClients::serve(const std::vector<pollfd>& fds, std::size_t firstFd)
{
    // Ready descriptors are collected first, because read() erases entries and shifts indices;
    // each one is then found by its fd.
    std::vector<int> ready;
    for (std::size_t i = firstFd; i < fds.size(); ++i)
        if (fds[i].revents)
            ready.push_back(fds[i].fd);
    for (int fd : ready) {
        const std::size_t index = find(fd);
        if (index < m_pending.size())
            read(index);
    }
    const Clock::time_point now = Clock::now();
    // Runs after the reads, so a request completing in this turn is served before its deadline is
    // checked.
    for (std::size_t i = 0; i < m_pending.size();) {
        if (m_pending[i].deadline <= now) {
            refuseInvalid(m_pending[i].fd.get());
            drop(i);
        } else {
            ++i;
        }
    }
}

std::size_t ControlClients::find(int fd) const
{
    for (std::size_t i = 0; i < m_pending.size(); ++i)
        if (m_pending[i].fd.get() == fd)
            return i;
    return m_pending.size();
}

void ControlClients::drop(std::size_t index)
{
    m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(index));
}

void ControlClients::read(std::size_t index)
{
    Pending& client = m_pending[index];
    char buffer[controlchannel::MaxRequest];
    // One recv per readiness; a request arriving in pieces builds up over several turns.
    const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        // Gone before its request was complete.
        refuseInvalid(client.fd.get());
        drop(index);
        return;
    }
    client.request.append(buffer, static_cast<std::size_t>(n));
    const std::string::size_type end = client.request.find('\n');
    if (end == std::string::npos) {
        // A client that reaches MaxRequest bytes without a newline is refused.
        if (client.request.size() >= controlchannel::MaxRequest) {
            refuseInvalid(client.fd.get());
            drop(index);
        }
        return;
    }
    // The descriptor moves to a local, so it stays open for the reply after the entry is erased
    // and closes when this function returns.
    const UniqueFd fd = std::move(client.fd);
    PwDword control = 0;
    const bool valid =
        end < controlchannel::MaxRequest && parseControl(client.request.substr(0, end), control);
    // Off the list before the handler runs: it may take a while, and the client is done.
    m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(index));
    if (!valid) {
        refuseInvalid(fd.get());
    } else if (host::HandlerFunction handler = m_activeHandler()) {
        handler(control);
        reply(fd.get(), controlchannel::ReplyOk);
    } else {
        reply(fd.get(), controlchannel::ReplyInactive);
    }
}

} // namespace posixhost
