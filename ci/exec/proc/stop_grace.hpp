#pragma once

// How long the driver goes on writing once a stop signal has arrived: for as
// long as its reader takes bytes, and no longer than a grace in which the
// reader took none. A periodic timer bounds every wait of a write (in the
// kernel's write itself, or in poll), so a pipe, file, terminal or socket
// that takes nothing cannot hold a stopped run for longer than that.

#include <chrono>

// The grace: after a stop, a write that has made no progress for this long
// is given up.
inline constexpr std::chrono::milliseconds stopGrace{1000};

// Called by the stop signal handler, in the driver, on the first stop: gives
// SIGALRM a handler that interrupts calls, and starts a timer that raises it
// once every grace. Makes only async-signal-safe system calls. Before a stop
// nothing of this runs, so children start with SIGALRM as the caller left it.
void startGraceTimer();

// Starts the current period anew, after a write took bytes: the next tick
// comes a whole grace later. Returns false when the timer cannot be set, so
// no wait can be bounded.
bool restartGrace();

// Whether a tick came since the last restart: the reader took nothing for a
// whole grace.
bool graceOver();
