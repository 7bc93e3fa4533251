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
  // Why it did not pass, as raw bytes, at most longestReason of them; empty
  // when it passed. Escaped only where it is shown.
  std::string reason;
  // What kind of failure it is, for the JUnit file: "exit status",
  // "signal", "word", "timeout", "not started", "output" or "leak"; empty
  // when it passed.
  std::string_view type;
};

// A reason is one line, and not a long one: at most this many bytes, a cut
// one ending in cutMark.
inline constexpr std::size_t longestReason = 500;
inline constexpr std::string_view cutMark = "\u2026";

// Output up to its first line feed, looking no further than a reason can
// quote: a line longer than that is cut there.
std::string_view firstLine(std::string_view output);

// Output up to its first space, tab, CR or line feed, looking no further
// than a reason can quote.
std::string_view firstWord(std::string_view output);

// Whether the first word of `output` is `word`: it starts with `word`,
// followed by the end or by a space, tab, CR or line feed.
bool startsWithWord(std::string_view output, std::string_view word);

// What a verdict rests on beside the child's record.
struct Judging {
  std::string_view passWord;
  bool scriptPresent = true;   // whether ./ci/grpc/call.py exists, which python3's exit status cannot tell
  std::string_view errorLine;  // the last line of its standard error that is not blank
  std::string_view limit;      // for a child whose time ran out: which limit, in words
};

// A test passes when its script exited with status 0 and the first word
// of its output is the pass word. One whose script never started is an
// error, which names why. One whose time ran out failed, whatever it
// printed. A failed update is an error too: the tests then ran against
// another compiler. A reason quotes the first line of the output, or when
// there is none, the last line of standard error.
Verdict judge(const ChildRecord& child, const Judging& judging);

// `reason` cut to at most longestReason bytes, never inside a UTF-8
// sequence, and marked as cut; one that fits, as it is.
std::string capped(std::string reason);
