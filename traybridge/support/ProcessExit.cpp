/*
 * Flushes both standard streams, then ends the process through _Exit.
 */
#include "support/ProcessExit.h"

#include <cstdio>
#include <cstdlib>

namespace tb {

void endProcess(int exitCode)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exitCode);
}

} // namespace tb
