#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <span>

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

// A descriptor that is readable once a child has ended: SIGCHLD, blocked for
// good, through a signalfd, made on first use; -1 when none can be made.
// A reader that waits for an exit polls it, and after a wait in which it was
// ready, calls noteChildEnds().
int childEndDescriptor();
// Empties the descriptor and counts that children ended.
void noteChildEnds();
// Closes the descriptor, for a start that lacks one, and says whether
// there was one; the next that asks for it makes another.
bool giveBackChildEndDescriptor();
// How many times noteChildEnds() was called: a reader that saw one count
// when it last looked at its child and sees another now knows that some
// child has ended since.
unsigned long childEnds();

// Runs the handlers of the stop signals that wait, blocked: a ppoll that
// finds descriptors ready returns without running them, so a loop kept
// busy by output would never see a stop. Asks the kernel once
// (sigpending), and lets the signals through (`waitMask`) only when one
// waits.
void takePendingSignals(const sigset_t* waitMask);

// Moves the places of the running children to memory that a process forked
// later shares, so that it can see them (see forwardedChildren()). Call
// before any child starts; false when no such memory could be had.
bool shareForwarding();

// The places: each running child, or minus its group's id; 0 when free.
std::span<const std::atomic<pid_t>> forwardedChildren();

// Whether `pid` is a child that the stop signals are passed on to.
bool isForwarded(pid_t pid);

// Ends the process by `signal`: its default action is restored and it is
// raised. Where raising does nothing (the driver is PID 1 of a pid
// namespace, whose default-action signals the kernel drops), the process
// exits with status 128 + `signal` instead.
[[noreturn]] void endBySignal(int signal);

// Keeps the driver's handlers out of a child started by vfork, which shares
// the driver's memory until it calls execve: the caught stop signals are
// blocked from block() to unblock(), except where the driver waits
// (waitMask()) or writes (Unblocked). A stop signal is thus either seen
// before a start, by stopped(), or held back until the child exists, and
// passed on to it then (see Forwarding).
class BlockedStops {
 public:
  BlockedStops() = default;
  BlockedStops(const BlockedStops&) = delete;
  BlockedStops& operator=(const BlockedStops&) = delete;
  ~BlockedStops() { unblock(); }

  // Blocks the caught stop signals, keeping the caller's mask to restore.
  // Returns 0 or the errno of the call that failed.
  int block();

  // Whether a stop signal has arrived. Asked once the signals are blocked,
  // the answer cannot go stale before a child starts: a signal that comes
  // later waits, and is passed on once the child exists.
  [[nodiscard]] static bool stopped() { return stopSignal() != 0; }

  // In the child, before execve: the caller's mask is restored. A stop
  // signal that reaches the child before its execve runs the driver's
  // handler there, which sees that it is not in the driver and ends the
  // child by the signal, as the default action would; execve itself gives
  // the caught signals their default action back. Makes only system calls.
  void prepareChild() const;

  // The caller's mask, which lets the stop signals through, for ppoll to
  // wait with; null when nothing was blocked.
  [[nodiscard]] const sigset_t* waitMask() const { return blocked_ ? &saved_ : nullptr; }
  [[nodiscard]] bool blocked() const { return blocked_; }

  // Restores the caller's mask for good, so that a signal held back
  // meanwhile is handled (and passed on) now.
  void unblock();

 private:
  sigset_t saved_{};
  bool blocked_ = false;
};

// One running child that the stop signals are passed on to, from started()
// until ended(); the driver may have several at once.
class Forwarding {
 public:
  Forwarding() = default;
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;
  ~Forwarding() { ended(); }

  // In the driver, once `pid` exists and while `blocked` holds the signals
  // back: SIGTERM (and SIGHUP when the driver leads its session) goes to it
  // from the first moment the signals are let through. With `ownGroup`,
  // the child leads a process group of its own, out of reach of the
  // terminal: every stop signal goes to that group. Either way SIGCONT
  // follows, for a child that stopped itself. False when every place for a
  // running child is taken: then no signal is passed on to it.
  bool started(pid_t pid, bool ownGroup, const BlockedStops& blocked);

  // Stops passing signals on: once the child has exited and before it is
  // reaped, so that no signal goes to a process id freed for reuse.
  void ended();

  // Whether started() has to be followed by ended() before the reap.
  [[nodiscard]] bool active() const { return slot_ != nullptr; }

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

// How many children the stop signals can be passed on to at once.
inline constexpr std::size_t mostForwarded = 256;

// Both, for a driver that runs one child at a time. Use:
//   block(), then stopped(): start nothing if it is true;
//   vfork, prepareChild() in the child, started() in the driver;
//   while reading the child's pipes the signals stay blocked, except while
//   waiting with waitMask() (ppoll) or writing under Unblocked;
//   ended() once the child has exited and before it is reaped, and
//   unblock(): in either order while the signals are blocked, since no
//   handler can run.
class ChildSignals {
 public:
  int block() { return blocked_.block(); }
  [[nodiscard]] static bool stopped() { return BlockedStops::stopped(); }
  void prepareChild() const { blocked_.prepareChild(); }
  void started(pid_t pid, bool ownGroup = false) { (void)forwarding_.started(pid, ownGroup, blocked_); }
  [[nodiscard]] const sigset_t* waitMask() const { return blocked_.waitMask(); }
  void unblock() { blocked_.unblock(); }
  void ended() { forwarding_.ended(); }
  Forwarding& forwarding() { return forwarding_; }
  [[nodiscard]] const BlockedStops& blocked() const { return blocked_; }

 private:
  // Declared first, so that the forwarding ends before the signals are let through.
  BlockedStops blocked_;
  Forwarding forwarding_;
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
