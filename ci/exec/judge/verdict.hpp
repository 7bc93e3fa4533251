#pragma once

// The CI step's verdicts, taken from how each child ended and what it
// printed, never from parsing the report.

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"

// What the step keeps of one child: the update or one test.
struct ChildKept {
  bool update = false;
  std::string name;
  bool ran = false;           // the child ran to its end; false for a test that a stop left unrun
  bool started = false;       // the program was executed
  Error error;                // how it ended, or why it did not start
  std::string output;         // the start of its standard output, at most keptOutput bytes
  std::size_t collected = 0;  // the bytes of standard output collected in memory
  bool relayed = false;       // more went straight to the report than memory held
  double seconds = 0;
};

// The most of a child's output the step keeps for its JUnit report.
inline constexpr std::size_t keptOutput = std::size_t{1} << 20U;

enum class Outcome { passed, failed, error, skipped };

struct Verdict {
  Outcome outcome = Outcome::skipped;
  std::string reason;  // why it did not pass, as raw bytes; empty when it passed
};

// Output up to its first line feed.
std::string_view firstLine(std::string_view output);

// Output up to its first space, tab, CR or line feed.
std::string_view firstWord(std::string_view output);

// A test passes when its script exited with status 0 and the first word
// of its output is `passWord`. One whose script never started is an error,
// which names why; `scriptPresent` says whether ./ci/grpc/call.py exists,
// which python3's own exit status cannot tell. A failed update is an error
// too: the tests then ran against another compiler.
Verdict judge(const ChildKept& child, std::string_view passWord, bool scriptPresent);
