#pragma once

#include <QtGlobal>

namespace tb {

// The timer type of the periodic work the program does while it waits.
// On Windows a precise timer is a multimedia timer, which holds the whole
// system's timer resolution at 1 ms for as long as it runs; a coarse timer
// there is a plain window timer that fires on the system tick (15.625 ms,
// which divides the heartbeat periods), at most one tick early. Elsewhere a
// precise timer costs nothing extra and never fires early.
constexpr Qt::TimerType idleTimerType()
{
#ifdef Q_OS_WIN
    return Qt::CoarseTimer;
#else
    return Qt::PreciseTimer;
#endif
}

} // namespace tb
