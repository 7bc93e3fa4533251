#pragma once

// The CI step's closing lines on standard error: the counts, what did not
// pass and why, what did not run and why, and where the files are.

#include <string>
#include <string_view>
#include <vector>

#include "escape.hpp"
#include "numbers.hpp"
#include "run_results.hpp"

// What the closing lines say besides the tally.
struct Closing {
  const std::vector<std::string>& names;  // the run's
  std::string cause;                      // why the run ended early, or empty
  std::vector<std::size_t> unrun;         // the tests that did not run, for that cause
  double seconds = 0;                     // the whole run's time
  std::vector<std::string> notes;         // lines said after the tests': a file error, an empty list
  std::vector<std::string> written;       // the files written, as "the report is in X"
};

// The counts: "1,998 passed, 2 failed, 0 errors, 0 skipped, 1 flaky,
// 0 leaky in 4 m 12 s".
std::string countsLine(const RunResults& results, double seconds);

// The lines, each ended by a line feed: the counts, a failed update, one
// line per test that did not pass with its reason, one per flaky test, one
// per leaky test, one for each of the ten slowest that ran past their slow
// time, the cause of an early end with the tests it left unrun, the
// notes, and the files written.
std::string stepSummary(const RunResults& results, const Closing& closing);
