#pragma once

// The CI step's JUnit XML: one testcase per test, in order, that GitLab,
// GitHub and Jenkins show per test. Each testcase goes to the file as soon
// as its test has ended, so the step holds one test's part of it at most.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "verdict.hpp"

// Appends `bytes` as XML character data: markup escaped, and every byte
// that XML cannot hold (a control byte, a byte that is not part of valid
// UTF-8, a character XML excludes) shown as \xNN, so the document always
// parses. In an attribute, quotes, tab, CR and line feed are escaped as
// well. Stops before the first piece (a character, an escape) that would
// take `xml` more than `budget` bytes past where it was; returns how many
// of `bytes` it took.
std::size_t appendEscaped(std::string& xml, std::string_view bytes, bool attribute,
                          std::size_t budget = std::numeric_limits<std::size_t>::max());

// The most of a child's output, as written after escaping, that its
// testcase holds.
inline constexpr std::size_t keptOutput = std::size_t{1} << 20U;

// One testcase.
struct JunitCase {
  std::string_view classname;  // "ci" for a test, "ci.update" for the update
  std::string_view name;       // unique in the document
  double seconds = 0;
  Outcome outcome = Outcome::passed;
  std::string_view message;  // why it did not pass
  bool ran = false;          // it ran, so it has a system-out
  std::string_view output;   // what was collected of its standard output
  bool relayed = false;      // memory could not hold it all: `output` is its start only
};

// What the suite's header says.
struct SuiteCounts {
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  double seconds = 0;
  void add(Outcome outcome);
};

// The document, written to `fd` as it goes through a buffer of a fixed
// size. The header, which counts the cases, comes last: room is kept for it
// at the start of the file and filled in by finish(). After a failed write
// nothing more is written; the errno is kept.
class JunitStream {
 public:
  // A document of at most `most` testcases.
  JunitStream(int fd, std::size_t most);
  void add(const JunitCase& testcase);
  // Writes what is left and the header; returns 0 or the errno of the first
  // write that failed.
  int finish(const SuiteCounts& counts);

 private:
  void flush(bool whole);
  void systemOut(std::string_view output, bool relayed);

  int fd_;
  std::string buffer_;
  std::size_t room_;  // the bytes kept at the start for the header
  int errno_ = 0;
};

// A whole document that reads as a failed run, for the JUnit file while
// the run has not finished: a job killed meanwhile, or one whose document
// cannot be written, leaves it, never an older one.
std::string unfinishedDocument();
