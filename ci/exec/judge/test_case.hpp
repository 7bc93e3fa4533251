#pragma once

// A test as it decided, for whatever keeps a record of the run's cases
// (the JUnit file): the judge says what each case is, the record says how
// it is written.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "verdict.hpp"

// The most of a child's output, and of its standard error, that a case
// holds, as written after escaping.
inline constexpr std::size_t keptOutput = std::size_t{1} << 20U;

// A try of a test that was run again: what its case keeps of it once a
// later try decided, its streams already in the record's own form, so that
// the output buffers can serve the next try.
struct EarlierTry {
  std::string message;
  std::string type;
  double seconds = 0;
  std::string out;  // standard output as the record keeps it
  std::string err;  // standard error, the same
};

// One case: a test, or the update, and its deciding try, after the tries
// before it that did not pass.
struct TestCase {
  std::string_view classname;  // "ci" for a test, "ci.update" for the update, "ci.step" for the run
  std::string_view name;       // unique in the run
  double seconds = 0;          // of all its tries
  std::string_view
      timestamp;  // when its first try started, ISO 8601 in UTC; empty for a test that did not run
  Outcome outcome = Outcome::passed;
  std::string_view message;             // why it did not pass
  std::string_view type;                // what kind of failure that is
  bool ran = false;                     // it ran, so it has a standard output
  std::string_view output;              // what was collected of its standard output
  std::size_t outputBytes = 0;          // all that it wrote to standard output
  bool relayed = false;                 // memory could not hold it all: `output` is its start only
  std::string_view errors;              // the start of its standard error
  std::size_t errorBytes = 0;           // all that it wrote to standard error
  std::string_view leak;                // why it is leaky, or empty
  double lastSeconds = 0;               // of the deciding try, when there were tries before it
  std::span<const EarlierTry> earlier;  // the tries before the deciding one, none of which passed
};

// The run's counts, as the JUnit suite's header says them.
struct SuiteCounts {
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  double seconds = 0;
  void add(Outcome outcome);
};

// Keeps the run's cases as they decide.
class CaseRecord {
 public:
  CaseRecord() = default;
  CaseRecord(const CaseRecord&) = delete;
  CaseRecord& operator=(const CaseRecord&) = delete;
  virtual ~CaseRecord() = default;

  virtual void add(const TestCase& testcase) = 0;
  // The try just ended, as a later try's case will hold it.
  [[nodiscard]] virtual EarlierTry kept(const TestCase& testcase) const = 0;
};
