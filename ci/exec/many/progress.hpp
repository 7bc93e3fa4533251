#pragma once

// A status line on a terminal for a long run: tests done of all, failed so
// far, running now and the time since the start, redrawn in place at most a
// few times a second on standard error, and erased before the closing
// lines. It never appears where standard error is not a terminal, so CI
// logs stay clean; standard output is never written.

#include <chrono>
#include <cstddef>
#include <string>

#include "tally.hpp"

class Progress : public TestEnds {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether there is a terminal to draw on: standard error is one.
  static bool wanted();

  // For a run of `total` tests that began at `started`.
  Progress(std::size_t total, Clock::time_point started);

  void decided(bool passed) override;
  void running(std::size_t count) { running_ = count; }

  // Draws the line when something changed or the clock moved on, unless
  // it was drawn less than a quarter of a second ago.
  void draw();
  // Takes the line away, when it is shown: before a report line goes to the
  // same terminal, and before the closing lines.
  void erase();
  // How long until the clock shown should move on, for a wait.
  [[nodiscard]] std::chrono::milliseconds untilNext() const;
  // Whether report lines go to the terminal the line is drawn on, and so
  // must not meet it.
  [[nodiscard]] bool sharesTheTerminal() const { return shared_; }

 private:
  [[nodiscard]] std::string text() const;

  std::size_t total_;
  Clock::time_point started_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  std::size_t running_ = 0;
  bool shown_ = false;
  bool shared_ = false;
  std::string last_;
  Clock::time_point drawn_{};
};
