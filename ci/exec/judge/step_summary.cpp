#include "step_summary.hpp"

#include <cstring>

#include "error.hpp"

namespace {

// A test's name as the summary shows it; the empty name as "".
std::string nameShown(std::string_view name) { return name.empty() ? std::string("\"\"") : shown(name); }

const char* wordFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::failed:
      return "FAIL";
    case Outcome::error:
      return "ERROR";
    case Outcome::skipped:
      return "NOT RUN";
    case Outcome::passed:
      break;
  }
  return "ok";
}

}  // namespace

std::string shown(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\n') {
      text += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      appendHexEscape(text, byte);
    } else {
      text += c;
    }
  }
  return text;
}

std::string stepSummary(const ChildKept* update, const Verdict& updateVerdict,
                        std::span<const ChildKept> tests, std::span<const Verdict> verdicts, int stopSignal,
                        const StepOptions& options) {
  std::string names;
  std::string reasons;
  std::size_t failed = 0;
  std::size_t unrun = 0;
  if (update != nullptr && updateVerdict.outcome != Outcome::passed) {
    reasons += std::string("step: ") + wordFor(updateVerdict.outcome) +
               " update: " + shown(updateVerdict.reason) + "\n";
  }
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const Outcome outcome = verdicts[i].outcome;
    if (outcome == Outcome::skipped) {
      ++unrun;
    } else if (outcome != Outcome::passed) {
      ++failed;
      names += (names.empty() ? "" : ", ") + nameShown(tests[i].name);
      reasons += std::string("step: ") + wordFor(outcome) + " " + nameShown(tests[i].name) + ": " +
                 shown(verdicts[i].reason) + "\n";
    }
  }
  const std::string of = std::to_string(tests.size()) + (tests.size() == 1 ? " test" : " tests");
  std::string text;
  if (failed > 0) {
    text = "step: " + std::to_string(failed) + " of " + of + " failed: " + names + "\n";
  } else if (unrun == 0) {
    text = tests.empty() ? "step: no test was named\n" : "step: all " + of + " passed\n";
  }
  text += reasons;
  if (stopSignal != 0) {
    const char* abbreviation = ::sigabbrev_np(stopSignal);
    text += "step: stopped by SIG" + std::string(abbreviation != nullptr ? abbreviation : "?") + "; " +
            std::to_string(unrun) + " of " + of + " did not run\n";
  }
  if (options.report) {
    text += "step: the report is in " + shown(*options.report) + "\n";
  }
  if (options.junit) {
    text += "step: the JUnit XML is in " + shown(*options.junit) + "\n";
  }
  return text;
}
