#pragma once

// The POSIX host's last error: one errno value per thread, as Win32 keeps it;
// host::getLastError() reads it.
namespace posixhost {
// Keeps error as the calling thread's last error; returns false.
bool fail(int error);
} // namespace posixhost
