#pragma once

#include <sys/types.h>

#include <csignal>

#include "error.hpp"

// The signals that stop a run: SIGTERM, SIGINT and SIGHUP.
//
// SIGTERM is meant for the driver alone (kill, a CI runner, a service
// manager, docker stop), so the driver passes each one on to the child it is
// running. SIGINT and SIGHUP come from a terminal, which sends them to the
// whole foreground group: the child has them already. The one exception is
// a hang-up when the driver leads its session (ssh -t, a shell that exec'd
// it): the kernel sends SIGHUP to the session leader alone, so the driver
// passes it on, as a shell passes it on to its jobs. Whatever the signal,
// the driver waits for the child, writes its line, starts nothing more and
// then ends by the same signal.

// Catches each stop signal that the caller did not ignore; an ignored one
// stays ignored. The handlers do not restart interrupted calls, so a write
// that waits for a reader returns once a stop arrives. The result says why
// a handler could not be installed.
Error catchStopSignals();

// The first stop signal that arrived, or 0 when none has.
int stopSignal();

// Ends the process by `signal`: its default action is restored and it is
// raised. Where raising does nothing (the driver is PID 1 of a pid
// namespace, whose default-action signals the kernel drops), the process
// exits with status 128 + `signal` instead.
[[noreturn]] void endBySignal(int signal);

// Keeps the driver's handlers out of a child started by vfork, which shares
// the driver's memory until it calls execve, passes SIGTERM on to that child
// while it runs, and makes sure that a stop signal is either seen before the
// start or passed on after it. Use:
//   block(), then stopped(): start nothing if it is true;
//   vfork, prepareChild() in the child, started() in the driver;
//   while reading the child's pipes the signals stay blocked, except while
//   waiting with waitMask() (ppoll) or writing under Unblocked;
//   ended() once the child has exited and before it is reaped, so that no
//   signal is passed to a process id freed for reuse, and unblock(): in
//   either order while the signals are blocked, since no handler can run.
class ChildSignals {
 public:
  ChildSignals() = default;
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  ~ChildSignals();

  // Blocks the caught stop signals, keeping the caller's mask to restore.
  // Returns 0 or the errno of the call that failed.
  int block();

  // Whether a stop signal has arrived. Asked once the signals are blocked,
  // the answer cannot go stale before the child starts: a signal that comes
  // later waits, and is passed on once the child exists.
  [[nodiscard]] static bool stopped() { return stopSignal() != 0; }

  // In the child, before execve: the caller's mask is restored. A stop
  // signal that reaches the child before its execve runs the driver's
  // handler there, which sees that it is not in the driver and ends the
  // child by the signal, as the default action would; execve itself gives
  // the caught signals their default action back. Makes only system calls.
  void prepareChild() const;

  // In the driver, once `pid` exists: SIGTERM (and SIGHUP when the driver
  // leads its session) goes to it from the first moment the signals are
  // let through. With `ownGroup`, the child leads a process group of its
  // own, out of reach of the terminal: every stop signal goes to that
  // group. Either way SIGCONT follows, for a child that stopped itself.
  void started(pid_t pid, bool ownGroup = false);

  // The caller's mask, which lets the stop signals through, for ppoll to
  // wait with; null when nothing was blocked.
  [[nodiscard]] const sigset_t* waitMask() const { return blocked_ ? &saved_ : nullptr; }

  // Restores the caller's mask for good, so that a signal held back
  // meanwhile is handled (and passed on) now.
  void unblock();

  // Stops passing signals on.
  void ended();

  // Whether started() has to be followed by ended() before the reap.
  [[nodiscard]] bool forwarding() const { return forwarding_; }

 private:
  sigset_t saved_{};
  bool blocked_ = false;
  bool forwarding_ = false;
};

// Lets the stop signals through for as long as it lives, where they were
// blocked by `signals`: a write that may wait for a slow reader must not
// hold a stop back.
class Unblocked {
 public:
  explicit Unblocked(const sigset_t* mask);
  Unblocked(const Unblocked&) = delete;
  Unblocked& operator=(const Unblocked&) = delete;
  ~Unblocked();

 private:
  sigset_t blocked_{};
  bool changed_ = false;
};
