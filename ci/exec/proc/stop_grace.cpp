#include "stop_grace.hpp"

#include <sys/time.h>

#include <cerrno>
#include <csignal>

namespace {

volatile std::sig_atomic_t ticked = 0;

void onTick(int /*signal*/) { ticked = 1; }

// A timer that fires once a grace from now and then once every grace, so
// that a tick lost to a race (one that lands just before a write starts to
// sleep) is followed by another.
bool setTimer() {
  constexpr auto micros = std::chrono::duration_cast<std::chrono::microseconds>(stopGrace).count();
  const timeval period{micros / 1'000'000, micros % 1'000'000};
  const itimerval timer{period, period};
  return ::setitimer(ITIMER_REAL, &timer, nullptr) == 0;
}

}  // namespace

void startGraceTimer() {
  const int savedErrno = errno;
  struct sigaction action {};
  action.sa_handler = onTick;
  // No SA_RESTART: the tick is there to make a sleeping write return.
  action.sa_flags = 0;
  (void)::sigemptyset(&action.sa_mask);
  if (::sigaction(SIGALRM, &action, nullptr) == 0) {
    (void)setTimer();
  }
  errno = savedErrno;
}

bool restartGrace() {
  // The timer first, then the flag: a tick between the two would be a whole
  // grace late, and clearing the flag after it loses nothing.
  if (!setTimer()) {
    return false;
  }
  ticked = 0;
  return true;
}

bool graceOver() { return ticked != 0; }
