// Win32-style events and threads of the POSIX service host, and the per-thread
// last error that every host function sets when it fails.
#include "HostError.h"
#include "ServiceHost.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Each thread starts at 0. Only fail() changes the value, and success never clears it.
thread_local PwDword t_lastError = 0;

// Events and threads: both are waited on until signalled.
struct Waitable
{
    std::mutex mutex;
    std::condition_variable changed;
    // Nothing resets this, so an event stays signalled once set, and setting it again changes
    // nothing.
    bool signalled = false;

    void signal()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            signalled = true;
        }
        // Notifying after the lock is released lets woken waiters take the mutex at once.
        changed.notify_all();
    }
};

using WaitableRef = std::shared_ptr<Waitable>;

Waitable* waitable(host::Handle handle)
{
    // A handle is a heap-allocated shared_ptr to the Waitable. A null handle yields nullptr, which
    // callers turn into EBADF.
    return handle ? static_cast<WaitableRef*>(handle)->get() : nullptr;
}

} // namespace

namespace posixhost {

bool fail(int error)
{
    t_lastError = static_cast<PwDword>(error);
    return false;
}

} // namespace posixhost

namespace host {

using posixhost::fail;

Handle createEvent()
{
    return new WaitableRef(std::make_shared<Waitable>());
}

bool setEvent(Handle event)
{
    Waitable* object = waitable(event);
    if (!object)
        return fail(EBADF);
    object->signal();
    return true;
}

WaitResult waitForSingleObject(Handle object, PwDword milliseconds)
{
    Waitable* w = waitable(object);
    if (!w) {
        fail(EBADF);
        return WaitResult::Failed;
    }
    std::unique_lock<std::mutex> lock(w->mutex);
    if (milliseconds == Infinite) {
        // The predicate returns at once when the object is already signalled and guards against
        // spurious wakeups.
        w->changed.wait(lock, [w] { return w->signalled; });
        return WaitResult::Object0;
    }
    // wait_for returns the predicate's final value, so a signal that comes right at the deadline
    // still counts as Object0.
    const bool signalled =
        w->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [w] { return w->signalled; });
    return signalled ? WaitResult::Object0 : WaitResult::Timeout;
}

Handle createThread(ThreadFunction function, void* parameter)
{
    if (!function) {
        fail(EINVAL);
        return nullptr;
    }
    // The thread keeps its own reference, so closing the handle before the thread ends still
    // leaves the Waitable alive for its signal.
    auto done = std::make_shared<Waitable>();
    try {
        std::thread([function, parameter, done] {
            function(parameter);
            done->signal();
        }).detach();
    } catch (const std::system_error& error) {
        // std::thread throws when no thread can be started, and the error code's value becomes the
        // last error.
        fail(error.code().value());
        return nullptr;
    }
    return new WaitableRef(done);
}

void sleep(PwDword milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool closeHandle(Handle object)
{
    if (!object)
        return fail(EBADF);
    // This deletes only this handle's reference; the object lives on while a running thread holds
    // another.
    delete static_cast<WaitableRef*>(object);
    return true;
}

PwDword getLastError()
{
    return t_lastError;
}

} // namespace host
