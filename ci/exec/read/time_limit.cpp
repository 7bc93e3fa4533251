/*
 * Decides when a child gets which signal, from moments the caller passes in; no clock is read
 * here. next() gives the moment to wait for and check() acts on it, moving stage_ forward from
 * running to terminating to killed. A stop's deadline runs beside these stages and can lead from
 * running straight to killed.
 */
#include "time_limit.hpp"

#include <algorithm>
#include <csignal>

namespace {

using Clock = TimeLimit::Clock;

// The earlier of `a` and `b`, either of which may be absent.
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a || !b) {
    return a ? a : b;
  }
  return std::min(*a, *b);
}

}  // namespace

TimeLimit::TimeLimit(const ChildLimits* limits, pid_t child, Clock::time_point started)
    : target_(limits != nullptr && limits->ownGroup ? -child : child),
      group_(limits != nullptr && limits->ownGroup) {
  if (limits == nullptr) {
    return;
  }
  if (limits->timeout) {
    own_ = started + *limits->timeout;
  }
  run_ = limits->runDeadline;
  grace_ = limits->grace;
  stopGrace_ = limits->stopGrace;
}

std::optional<Clock::time_point> TimeLimit::next() const {
  std::optional<Clock::time_point> due;
  if (stage_ == Stage::running) {
    // A paused limit of its own is no reason to wake, as resume() will move it; the run's still
    // counts.
    due = earlier(pausedAt_ ? std::nullopt : own_, run_);
  } else if (stage_ == Stage::terminating) {
    due = killAt_;
  }
  return stage_ == Stage::killed ? std::nullopt : earlier(due, stopKillAt_);
}

void TimeLimit::check(Clock::time_point now) {
  if (stage_ == Stage::running) {
    const bool runOut = run_ && now >= *run_;
    if (runOut || (own_ && !pausedAt_ && now >= *own_)) {
      // When both limits have passed, the run's is reported.
      fired_ = runOut ? Limit::run : Limit::own;
      kill(SIGTERM);
      // A suspended child handles SIGTERM only once continued.
      kill(SIGCONT);
      killAt_ = now + grace_;
      stage_ = Stage::terminating;
    }
  }
  // Tested afresh, so with a zero grace SIGKILL follows SIGTERM in the same call.
  if (stage_ != Stage::killed &&
      ((stage_ == Stage::terminating && now >= *killAt_) || (stopKillAt_ && now >= *stopKillAt_))) {
    kill(SIGKILL);
    stage_ = Stage::killed;
  }
}

void TimeLimit::stopped(Clock::time_point now) {
  // A repeated stop does not extend the first one's grace.
  if (stopGrace_ && !stopKillAt_) {
    stopKillAt_ = now + *stopGrace_;
  }
}

void TimeLimit::pause(Clock::time_point now) {
  if (!pausedAt_) {
    pausedAt_ = now;
  }
}

void TimeLimit::resume(Clock::time_point now) {
  if (pausedAt_) {
    // Paused from 4 s to 7 s, a limit at 10 s moves to 13 s.
    if (own_) {
      *own_ += now - *pausedAt_;
    }
    pausedAt_.reset();
  }
}

void TimeLimit::finish() const {
  if (group_) {
    kill(SIGKILL);
  }
}

void TimeLimit::kill(int signal) const { (void)::kill(target_, signal); }
