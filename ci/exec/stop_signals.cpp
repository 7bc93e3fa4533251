#include "stop_signals.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

constexpr std::array<int, 3> stopSignals{SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the run plan.
volatile std::sig_atomic_t received = 0;

// The running child, or 0. Read by the handler, so it must be lock-free.
std::atomic<pid_t> runningChild{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Whether SIGHUP is passed on too: only the session leader gets a
// terminal's hang-up, and then nothing else passes it to the child.
volatile std::sig_atomic_t passHangUp = 0;

// The set of stop signals that have the driver's handler; empty until
// catchStopSignals() has run.
sigset_t caught;
bool anyCaught = false;

// The driver's process id, for the handler to tell the driver from a child
// of vfork.
volatile pid_t driverPid = 0;

void onStopSignal(int signal) {
  const int savedErrno = errno;
  // A child of vfork shares the driver's memory until its execve, and once
  // it has restored the caller's mask a signal sent to its process group
  // can reach it there. It must touch nothing of the driver's and end as
  // the default action would have ended it: the action is reset and the
  // signal sent again, to be delivered once this handler returns. kill and
  // getpid are plain system calls, safe in the child.
  if (::getpid() != driverPid) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)::sigemptyset(&action.sa_mask);
    (void)::sigaction(signal, &action, nullptr);
    (void)::kill(::getpid(), signal);
    errno = savedErrno;
    return;
  }
  if (received == 0) {
    received = signal;
  }
  if (signal == SIGTERM || (signal == SIGHUP && passHangUp != 0)) {
    const pid_t child = runningChild.load();
    if (child > 0) {
      (void)::kill(child, signal);
    }
  }
  errno = savedErrno;
}

}  // namespace

Error catchStopSignals() {
  if (::sigemptyset(&caught) != 0) {
    return systemReason(errno);
  }
  driverPid = ::getpid();
  passHangUp = ::getsid(0) == driverPid ? 1 : 0;
  for (const int signal : stopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) {
      return systemReason(errno);
    }
    if (current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // No SA_RESTART: a write blocked on a reader that takes nothing must
    // return, so that the stop is not held up by it.
    action.sa_flags = 0;
    // While one stop signal is handled the others wait, so `received` holds
    // the first of them.
    (void)::sigemptyset(&action.sa_mask);
    for (const int other : stopSignals) {
      (void)::sigaddset(&action.sa_mask, other);
    }
    if (::sigaction(signal, &action, nullptr) != 0) {
      return systemReason(errno);
    }
    (void)::sigaddset(&caught, signal);
    anyCaught = true;
  }
  return std::nullopt;
}

int stopSignal() { return received; }

void endBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  (void)::sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  sigset_t only;
  (void)::sigemptyset(&only);
  (void)::sigaddset(&only, signal);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  ::_exit(128 + signal);
}

ChildSignals::~ChildSignals() {
  ended();
  unblock();
}

int ChildSignals::block() {
  if (!anyCaught) {
    return 0;
  }
  if (::sigprocmask(SIG_BLOCK, &caught, &saved_) != 0) {
    return errno;
  }
  blocked_ = true;
  return 0;
}

void ChildSignals::prepareChild() const {
  if (blocked_) {
    (void)::sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
}

void ChildSignals::started(pid_t pid) {
  if (!blocked_) {
    return;
  }
  runningChild.store(pid);
  forwarding_ = true;
}

void ChildSignals::unblock() {
  if (blocked_) {
    (void)::sigprocmask(SIG_SETMASK, &saved_, nullptr);
    blocked_ = false;
  }
}

void ChildSignals::ended() {
  if (forwarding_) {
    runningChild.store(0);
    forwarding_ = false;
  }
}

Unblocked::Unblocked(const sigset_t* mask) {
  changed_ = mask != nullptr && ::sigprocmask(SIG_SETMASK, mask, &blocked_) == 0;
}

Unblocked::~Unblocked() {
  if (changed_) {
    (void)::sigprocmask(SIG_SETMASK, &blocked_, nullptr);
  }
}
