#pragma once

#include <sys/types.h>

#include <csignal>

#include "error.hpp"

// The signals that stop a run: SIGTERM, SIGINT and SIGHUP.
//
// SIGTERM is meant for the driver alone (kill, a CI runner, a service
// manager, docker stop), so the driver passes each one on to the child it is
// running. SIGINT and SIGHUP come from a terminal, which sends them to the
// whole foreground group: the child has them already. Either way the driver
// waits for the child, writes its line, starts nothing more and then ends by
// the same signal.

// Catches each stop signal that the caller did not ignore; an ignored one
// stays ignored. The result says why a handler could not be installed.
Error catchStopSignals();

// The first stop signal that arrived, or 0 when none has.
int stopSignal();

// Ends the process by `signal`: its default action is restored and it is
// raised. Where raising does nothing (the driver is PID 1 of a pid
// namespace, whose default-action signals the kernel drops), the process
// exits with status 128 + `signal` instead.
[[noreturn]] void endBySignal(int signal);

// Keeps the driver's handlers out of a child started by vfork, which shares
// the driver's memory until it calls execve, and passes SIGTERM on to that
// child while it runs. Use: block(), vfork, prepareChild() in the child,
// started() in the driver, ended() once the child has exited and before it
// is reaped, so that no signal is passed to a process id freed for reuse.
class ChildSignals {
 public:
  ChildSignals() = default;
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  ~ChildSignals();

  // Blocks the caught stop signals, keeping the caller's mask to restore.
  // Returns 0 or the errno of the call that failed.
  int block();

  // In the child, before execve: the caught stop signals get their default
  // action back and the caller's mask is restored. Makes only system calls.
  void prepareChild() const;

  // In the driver, once `pid` exists: SIGTERM goes to it from now on, and
  // the caller's mask is restored, so that a signal held back meanwhile is
  // handled (and passed on) now.
  void started(pid_t pid);

  // Stops passing SIGTERM on.
  void ended();

  // Whether started() has to be followed by ended() before the reap.
  [[nodiscard]] bool forwarding() const { return forwarding_; }

 private:
  sigset_t saved_{};
  bool blocked_ = false;
  bool forwarding_ = false;
};
