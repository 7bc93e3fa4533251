/*
 * Turns the results of a finished run into the text of its closing lines and hands it back as one
 * string, writing nothing itself. The sections are appended in a fixed order, starting with the
 * line from countsLine. Tests appear in the results as indexes into closing.names, so both
 * arguments must describe the same list of tests. Names and reasons pass through nameShown and
 * shown, while notes and file lines are appended as they come.
 */
#include "step_summary.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "error.hpp"

namespace {

// Passed leaves the switch and shares the final return, so the function has a word for a value
// outside the enumerators too.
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

// Only exactly 1 takes the singular, so zero reads "0 errors".
std::string counted(std::size_t number, const char* one, const char* many) {
  return withCommas(number) + " " + (number == 1 ? one : many);
}

}  // namespace

std::string countsLine(const RunResults& results, double seconds) {
  const SuiteCounts& counts = results.counts;
  // The flaky and leaky numbers are the sizes of the lists that stepSummary walks, so they match
  // the lines printed below them.
  return withCommas(results.passed) + " passed, " + withCommas(counts.failures) + " failed, " +
         counted(counts.errors, "error", "errors") + ", " + withCommas(counts.skipped) + " skipped, " +
         withCommas(results.flaky.size()) + " flaky, " + withCommas(results.leaky.size()) + " leaky in " +
         duration(seconds);
}

std::string stepSummary(const RunResults& results, const Closing& closing) {
  std::string text = "step: " + countsLine(results, closing.seconds) + "\n";
  const Verdict& update = results.update;
  // A skipped update is passed over in silence like a successful one.
  if (update.outcome != Outcome::passed && update.outcome != Outcome::skipped) {
    text += std::string("step: ") + wordFor(update.outcome) + " update: " + shown(update.reason) + "\n";
  }
  for (const NotPassed& test : results.notPassed) {
    // The remark on tries needs more than one: 3 tries add "(each of 3 tries failed)", a single
    // try adds nothing.
    text += std::string("step: ") + wordFor(test.verdict.outcome) + " " +
            nameShown(closing.names[test.index]) + ": " + shown(test.verdict.reason) +
            (test.tries > 1 ? " (each of " + std::to_string(test.tries) + " tries failed)" : "") + "\n";
  }
  for (const Flaky& test : results.flaky) {
    text += "step: FLAKY " + nameShown(closing.names[test.index]) + ": passed on try " +
            std::to_string(test.tries) + "; the first failed: " + shown(test.firstReason) + "\n";
  }
  for (const std::size_t index : results.leaky) {
    text += "step: LEAK " + nameShown(closing.names[index]) + ": " + shown(results.leakText) + "\n";
  }
  for (const TestTime& test : results.slow) {
    text += "step: SLOW " + nameShown(closing.names[test.index]) + ": " + duration(test.seconds) + "\n";
  }
  // Unrun tests are named only under a cause; with an empty cause closing.unrun is ignored. Two
  // unrun out of five names add "; 2 of 5 tests did not run: " and both names, separated by a
  // comma.
  if (!closing.cause.empty()) {
    text += "step: " + shown(closing.cause);
    if (!closing.unrun.empty()) {
      text += "; " + withCommas(closing.unrun.size()) + " of " +
              counted(closing.names.size(), "test", "tests") + " did not run: ";
      for (std::size_t i = 0; i < closing.unrun.size(); ++i) {
        text += (i == 0 ? "" : ", ") + nameShown(closing.names[closing.unrun[i]]);
      }
    }
    text += "\n";
  }
  for (const std::string& note : closing.notes) {
    text += "step: " + note + "\n";
  }
  for (const std::string& file : closing.written) {
    text += "step: " + file + "\n";
  }
  return text;
}
