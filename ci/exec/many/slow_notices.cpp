/*
 * Goes through the jobs once a call, writes a notice for each slow mark that has passed, and
 * returns the shortest time to a coming one, by which a caller can bound its wait. The marks live
 * in each Job and are set anew by Starts::start() for each try.
 */
#include "slow_notices.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "escape.hpp"
#include "report_line.hpp"

namespace {

// Seconds as few digits as say them: 120, 1.5.
std::string secondsText(std::chrono::nanoseconds time) {
  std::array<char, 32> digits{};
  const double seconds = std::chrono::duration<double>(time).count();
  const auto [end, failed] = std::to_chars(digits.begin(), digits.end(), seconds);
  return failed == std::errc() ? std::string(digits.begin(), end) : std::string("?");
}

}  // namespace

std::optional<std::chrono::nanoseconds> sayWhatRunsSlow(const std::deque<std::unique_ptr<Job>>& jobs,
                                                        Progress* progress) {
  std::optional<std::chrono::steady_clock::time_point> now;
  std::optional<std::chrono::nanoseconds> next;
  for (const std::unique_ptr<Job>& job : jobs) {
    if (!job->slowEvery || !job->reader.active()) {
      continue;
    }
    // Read once at most, so that all jobs are measured against the same moment.
    if (!now) {
      now = std::chrono::steady_clock::now();
    }
    // A late call catches up: with a slow time of 60 s, at 130 s it says 60 and 120, and 50 s are
    // left.
    while (*now >= job->slowAt) {
      ++job->slowSaid;
      job->slowAt += *job->slowEvery;
      if (progress != nullptr) {
        progress->erase();
      }
      const std::string line = "step: SLOW [> " +
                               secondsText(*job->slowEvery * static_cast<long>(job->slowSaid)) + " s] " +
                               nameShown(*job->name) + "\n";
      std::array<iovec, 1> piece{pieceOf(line)};
      (void)writeFully(STDERR_FILENO, piece);
    }
    const std::chrono::nanoseconds left = job->slowAt - *now;
    next = next ? std::min(*next, left) : left;
  }
  // Empty when no job being read has a slow time.
  return next;
}
