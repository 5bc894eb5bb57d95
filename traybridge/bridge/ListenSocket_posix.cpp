/*
 * Accepts connections from a listening descriptor and checks, without waiting, whether one is
 * queued. errno is mapped to four outcomes, so that an empty queue can be told apart from a full
 * descriptor table.
 */
#include "bridge/ListenSocket.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace tb {

AcceptResult acceptConnection(std::intptr_t listenDescriptor)
{
    for (;;) {
        // SOCK_CLOEXEC keeps the accepted descriptor out of any child process started later.
        const int descriptor = ::accept4(static_cast<int>(listenDescriptor), nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0)
            return {AcceptOutcome::Accepted, descriptor};
        switch (errno) {
        case EINTR:
            // A signal cut the call short, so it is retried to learn the real outcome.
            continue;
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return {AcceptOutcome::NoneWaiting, -1};
        // These errors mean descriptors or kernel memory ran out; reporting them apart lets the
        // caller pause instead of retrying at once.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return {AcceptOutcome::NoDescriptor, -1};
        default:
            return {AcceptOutcome::Failed, -1};
        }
    }
}

bool connectionWaiting(std::intptr_t listenDescriptor)
{
    pollfd entry{static_cast<int>(listenDescriptor), POLLIN, 0};
    int ready;
    do {
        // A zero timeout makes poll a check that never blocks.
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & POLLIN) != 0;
}

} // namespace tb
