#pragma once

// A child run's limits in time, as its reader keeps them. At a limit (its
// own or the run's) the child, with its group when it leads one, gets
// SIGTERM and SIGCONT, and a grace later SIGKILL. After a stop, SIGKILL
// once the stop's grace is over. Its own limit does not count the time in
// which its output was not read. The clock is read only where there is a
// limit.

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "child_limits.hpp"

class TimeLimit {
 public:
  using Clock = ChildLimits::Clock;

  // For `child`, started at `started`; `limits` may be null.
  TimeLimit(const ChildLimits* limits, pid_t child, Clock::time_point started);

  // Whether anything here needs the clock: a limit, or a stop's grace.
  [[nodiscard]] bool timed() const { return own_ || run_ || stopGrace_; }
  // Whether the child has a limit in time.
  [[nodiscard]] bool limited() const { return own_ || run_; }
  // Which limit ended it, if one did.
  [[nodiscard]] Limit fired() const { return fired_; }

  // The next moment something is due; none when nothing is.
  [[nodiscard]] std::optional<Clock::time_point> next() const;

  // Takes what is due at `now`.
  void check(Clock::time_point now);

  // A stop has come: from `now`, the stop's grace runs.
  void stopped(Clock::time_point now);

  // The output is not read from `now` on, or is read again: its own limit
  // waits meanwhile.
  void pause(Clock::time_point now);
  void resume(Clock::time_point now);
  [[nodiscard]] bool paused() const { return pausedAt_.has_value(); }

  // Once the child has exited: what is left of its group is killed, before
  // the reap frees the group's id for reuse. Nothing for a child without a
  // group of its own.
  void finish() const;

 private:
  enum class Stage { running, terminating, killed };
  void kill(int signal) const;

  pid_t target_;
  bool group_;
  std::optional<Clock::time_point> own_;
  std::optional<Clock::time_point> run_;
  std::chrono::nanoseconds grace_{};
  std::optional<std::chrono::nanoseconds> stopGrace_;
  std::optional<Clock::time_point> pausedAt_;
  std::optional<Clock::time_point> killAt_;      // after a limit's SIGTERM
  std::optional<Clock::time_point> stopKillAt_;  // after a stop
  Stage stage_ = Stage::running;
  Limit fired_ = Limit::none;
};
