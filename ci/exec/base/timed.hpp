#pragma once

// How long a child run took, measured only for an observer.

#include <chrono>

class Timed {
 public:
  explicit Timed(bool wanted) : start_(wanted ? std::chrono::steady_clock::now() : Clock::time_point()) {}
  // When it started; the clock's epoch when nothing is measured.
  [[nodiscard]] std::chrono::steady_clock::time_point started() const { return start_; }
  // The time since the start; zero when nothing was measured.
  [[nodiscard]] std::chrono::nanoseconds elapsed() const {
    return start_ == Clock::time_point() ? std::chrono::nanoseconds() : Clock::now() - start_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_;
};
