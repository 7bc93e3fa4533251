#pragma once

// What a caller may ask of a child run beyond the driver's way of running
// it: a process group of its own, time limits, a bound on the wait after a
// stop, a bound on helpers that hold its output once it has exited, and
// standard error kept rather than dropped. The driver asks for none of it
// and pays nothing.

#include <chrono>
#include <optional>

#include "kept_errors.hpp"

struct ChildLimits {
  using Clock = std::chrono::steady_clock;
  // The child leads a process group of its own: the stop signals are passed
  // on to the whole group, and once the child has exited what is left of the
  // group is killed.
  bool ownGroup = false;
  // Its own limit, from its start. The time in which its output was not read
  // (it waited its turn with nowhere to put its bytes) does not count.
  std::optional<std::chrono::nanoseconds> timeout;
  // The run's limit, which counts all the time.
  std::optional<Clock::time_point> runDeadline;
  // At a limit the child, with its group, gets SIGTERM and SIGCONT, and this
  // much later SIGKILL.
  std::chrono::nanoseconds grace{};
  // After a stop, how long until the child, with its group, gets SIGKILL;
  // none: it is waited for as long as it runs.
  std::optional<std::chrono::nanoseconds> stopGrace;
  // Once the child has exited while helpers still hold its pipes, how long
  // they are given; none: the pipes are read to their end.
  std::optional<std::chrono::nanoseconds> leakTimeout;
  // Where standard error is kept; it is dropped when null.
  KeptErrors* errors = nullptr;
  // After how long, and each time as long again, a caller that runs many
  // says the child still runs; none: it never says so. It bears on no
  // reading.
  std::optional<std::chrono::nanoseconds> slow;

  // Whether it asks for more than the driver's way of reading a child.
  [[nodiscard]] bool any() const {
    return ownGroup || timeout || runDeadline || stopGrace || leakTimeout || errors != nullptr;
  }
};

// Which limit ended a child.
enum class Limit { none, own, run };
