#pragma once

// The CI step's JUnit XML: one testcase per test, in order, that GitLab,
// GitHub and Jenkins show per test. Each testcase goes to the file as soon
// as its test has ended, so the step holds one test's part of it at most.

#include <chrono>
#include <cstddef>
#include <limits>
#include <span>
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

// A try of a test that was run again: what its testcase keeps of it once
// a later try decided, its output already escaped, so that the output
// buffers can serve the next try.
struct JunitTry {
  std::string message;
  std::string type;
  double seconds = 0;
  std::string out;  // system-out, escaped and cut as a testcase's is
  std::string err;  // system-err, the same
};

// One testcase: a test, or the update, and its deciding try, after the
// tries before it that did not pass.
struct JunitCase {
  std::string_view classname;  // "ci" for a test, "ci.update" for the update
  std::string_view name;       // unique in the document
  double seconds = 0;          // of all its tries
  std::string_view
      timestamp;  // when its first try started, ISO 8601 in UTC; empty for a test that did not run
  Outcome outcome = Outcome::passed;
  std::string_view message;           // why it did not pass
  std::string_view type;              // what kind of failure that is
  bool ran = false;                   // it ran, so it has a system-out
  std::string_view output;            // what was collected of its standard output
  std::size_t outputBytes = 0;        // all that it wrote to standard output
  bool relayed = false;               // memory could not hold it all: `output` is its start only
  std::string_view errors;            // the start of its standard error
  std::size_t errorBytes = 0;         // all that it wrote to standard error
  double lastSeconds = 0;             // of the deciding try, when there were tries before it
  std::span<const JunitTry> earlier;  // the tries before the deciding one, none of which passed
};

// The try just ended, as a later try's testcase will hold it.
JunitTry keptTry(const JunitCase& testcase);

// What the suite's header says.
struct SuiteCounts {
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  double seconds = 0;
  void add(Outcome outcome);
};

// Where and when the suite ran, as its header says.
struct SuiteOrigin {
  std::string timestamp;  // ISO 8601, in UTC
  std::string hostname;
};

// `time` as ISO 8601 in UTC, to the second: 2026-12-21T11:40:00Z.
std::string isoTime(std::chrono::system_clock::time_point time);

// The document, written to `fd` as it goes through a buffer of a fixed
// size. The header, which counts the cases, comes last: room is kept for it
// at the start of the file and filled in by finish(). After a failed write
// nothing more is written; the errno is kept.
class JunitStream {
 public:
  // A document of at most `most` testcases, from `origin`.
  JunitStream(int fd, std::size_t most, SuiteOrigin origin);
  void add(const JunitCase& testcase);
  // Writes what is left and the header; returns 0 or the errno of the first
  // write that failed.
  int finish(const SuiteCounts& counts);

 private:
  void flush(bool whole);

  int fd_;
  SuiteOrigin origin_;
  std::string buffer_;
  std::size_t room_;  // the bytes kept at the start for the header
  int errno_ = 0;
};

// A whole document that reads as a failed run, for the JUnit file while
// the run has not finished: a job killed meanwhile, or one whose document
// cannot be written, leaves it, never an older one.
std::string unfinishedDocument();
