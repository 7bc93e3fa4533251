#pragma once

// Where a run's tests come from when they are not all known at its start:
// each take adds the next test to the end of the names the run was given,
// so that a test's place among them is the order it was taken in.

#include "stop_signals.hpp"

class TestSource {
 public:
  TestSource() = default;
  TestSource(const TestSource&) = delete;
  TestSource& operator=(const TestSource&) = delete;
  virtual ~TestSource() = default;

  // Adds the next test to the run's names; false when there is none now.
  // With `mayWait`, no test of the run is running, and it may wait for one
  // to come, with the stop signals that `blocked` holds let through.
  virtual bool take(bool mayWait, const BlockedStops& blocked) = 0;
  // Whether a take may still find a test.
  [[nodiscard]] virtual bool mayHaveMore() const = 0;
};
