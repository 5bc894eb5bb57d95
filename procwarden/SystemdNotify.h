#pragma once

#include "ServiceTypes.h"

// Status reports to systemd's notification socket (NOTIFY_SOCKET) when
// systemd runs the POSIX service host.
namespace posixhost {
// The Win32 name of a service state; "other" for the rest.
const char* stateName(PwDword state);

// Tells systemd the state in status; true when there is no manager to tell.
// Fails with the last error set.
bool notifySystemd(const ServiceStatus& status);
} // namespace posixhost
