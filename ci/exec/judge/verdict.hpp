#pragma once

// The CI step's verdicts, taken from how each child ended and what it
// printed, never from parsing the report.

#include <cstddef>
#include <string>
#include <string_view>

#include "run_observer.hpp"

enum class Outcome { passed, failed, error, skipped };

struct Verdict {
  Outcome outcome = Outcome::skipped;
  std::string
      reason;  // why it did not pass, as raw bytes, at most longestReason of them; empty when it passed
};

// A reason is one line, and not a long one.
inline constexpr std::size_t longestReason = 500;

// Output up to its first line feed.
std::string_view firstLine(std::string_view output);

// Output up to its first space, tab, CR or line feed.
std::string_view firstWord(std::string_view output);

// A test passes when its script exited with status 0 and the first word
// of its output is `passWord`. One whose script never started is an error,
// which names why; `scriptPresent` says whether ./ci/grpc/call.py exists,
// which python3's own exit status cannot tell. A failed update is an error
// too: the tests then ran against another compiler.
Verdict judge(const ChildRecord& child, std::string_view passWord, bool scriptPresent);

// `reason` cut to at most longestReason bytes, never inside a UTF-8
// sequence.
std::string capped(std::string reason);
