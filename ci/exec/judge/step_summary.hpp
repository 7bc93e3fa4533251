#pragma once

// The CI step's closing lines on standard error: the counts, what did not
// pass and why, what did not run and why, and where the files are.

#include <string>
#include <string_view>
#include <vector>

#include "tally.hpp"

// `bytes` with CR, tab, line feed, every other control byte and DEL written
// as escapes (\r, \t, \n, \xNN), so that one reason stays one line.
std::string shown(std::string_view bytes);

// `number` with a comma between each group of three digits: 1,998.
std::string withCommas(std::size_t number);

// A duration as a person reads it: "0.4 s", "12.3 s", "4 m 12 s", "1 h 0 m 5 s".
std::string duration(double seconds);

// What the closing lines say besides the tally.
struct Closing {
  const std::vector<std::string>& names;  // the run's
  std::string cause;                      // why the run ended early, or empty
  double seconds = 0;                     // the whole run's time
  std::vector<std::string> notes;         // lines said after the tests': a file error, an empty list
  std::vector<std::string> written;       // the files written, as "the report is in X"
};

// The lines, each ended by a line feed: the counts, a failed update, one
// line per test that did not pass with its reason, the cause of an early
// end with the tests it left unrun, the notes, and the files written.
std::string stepSummary(const Tally& tally, const Closing& closing);
