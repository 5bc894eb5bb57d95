/*
 * Raises the soft open-files limit to the hard one and reports the soft limit, or -1 when it
 * cannot be read or is unlimited.
 */
#include "bridge/OpenFilesLimit.h"

#include <sys/resource.h>

namespace tb {

bool raiseOpenFilesLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // The soft limit is already at the ceiling, so there is nothing to set.
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

long long openFilesLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return static_cast<long long>(limit.rlim_cur);
}

} // namespace tb
