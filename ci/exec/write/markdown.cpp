/*
 * Builds the run's summary as one Markdown string, section by section, leaving out each section
 * that has nothing to show. Text takes one of two routes: names, reasons and other outside bytes
 * become code spans, while the step's own sentences have their markup characters escaped. Tests
 * are held as indexes into the closing's names, so the results and the closing must come from the
 * same run.
 */
#include "markdown.hpp"

#include <algorithm>
#include <string_view>

namespace {

// How many of the tests left unrun are named.
constexpr std::size_t unrunNamed = 50;

const char* resultOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::failed:
      return "failed";
    case Outcome::error:
      return "error";
    case Outcome::skipped:
      return "not run";
    case Outcome::passed:
      break;
  }
  return "passed";
}

// The empty name as the closing lines show it.
std::string_view nameOrQuotes(std::string_view name) { return name.empty() ? "\"\"" : name; }

std::string nameCell(std::string_view name) { return codeSpan(nameOrQuotes(name), true); }

// An empty reason leaves the cell blank, since a code span around nothing would still show its
// padding.
std::string reasonCell(std::string_view reason) { return reason.empty() ? "" : codeSpan(reason, true); }

}  // namespace

// One pass over the input, so the ampersand of a reference just written is not escaped again: a
// pipe becomes &#124; and stays that way.
std::string markdownText(std::string_view text) {
  static constexpr std::string_view markup = "&<>|`\\*_[]~";
  std::string escaped;
  for (const char c : text) {
    if (markup.find(c) != std::string_view::npos) {
      escaped += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The fence is one backtick longer than the longest run inside: text with runs of one and three
// gets a fence of four, text with none gets a single one. The runs are counted on what shown()
// returns, as that is what lands between the fences.
std::string codeSpan(std::string_view bytes, bool inTable) {
  const std::string text = shown(bytes);
  std::size_t longest = 0;
  std::size_t run = 0;
  std::string inside;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
    if (inTable && c == '|') {
      inside += '\\';
    }
    inside += c;
  }
  const std::string fence(longest + 1, '`');
  // One space inside each end, which renderers take away, so that a
  // backtick at either end cannot join the fence.
  return fence + " " + inside + " " + fence;
}

std::string markdownSummary(const RunResults& results, const Closing& closing) {
  std::string text = "### Tests: " + markdownText(countsLine(results, closing.seconds)) + "\n\n";
  const Verdict& update = results.update;
  // A skipped update counts as no failure, so it adds no row and does not by itself bring up the
  // table.
  const bool updateFailed = update.outcome != Outcome::passed && update.outcome != Outcome::skipped;
  if (updateFailed || !results.notPassed.empty()) {
    text += "| test | result | time | reason |\n| --- | --- | --- | --- |\n";
    if (updateFailed) {
      text += std::string("| update | ") + resultOf(update.outcome) + " | | " + reasonCell(update.reason) +
              " |\n";
    }
    for (const NotPassed& test : results.notPassed) {
      text += "| " + nameCell(closing.names[test.index]) + " | " + resultOf(test.verdict.outcome) + " | " +
              duration(test.seconds) + " | " + reasonCell(test.verdict.reason) + " |\n";
    }
    // The blank line ends the table; without it the next paragraph would be read as another row.
    text += "\n";
  }
  if (!results.flaky.empty()) {
    text +=
        "Flaky, passed on a later try:\n\n| test | passed on try | time | the first try |\n"
        "| --- | --- | --- | --- |\n";
    for (const Flaky& test : results.flaky) {
      text += "| " + nameCell(closing.names[test.index]) + " | " + std::to_string(test.tries) + " | " +
              duration(test.seconds) + " | " + reasonCell(test.firstReason) + " |\n";
    }
    text += "\n";
  }
  if (!results.leaky.empty()) {
    text += "Leaky, " + markdownText(results.leakText) + ":\n\n| test |\n| --- |\n";
    for (const std::size_t index : results.leaky) {
      text += "| " + nameCell(closing.names[index]) + " |\n";
    }
    text += "\n";
  }
  // The cause decides whether this part appears: with an empty one, unrun tests are not mentioned
  // here.
  if (!closing.cause.empty()) {
    const std::size_t total = closing.names.size();
    const std::size_t unrun = closing.unrun.size();
    text += withCommas(unrun) + " of " + withCommas(total) + (total == 1 ? " test" : " tests") +
            " did not run: " + markdownText(shown(closing.cause)) + ".";
    for (std::size_t i = 0; i < unrun && i < unrunNamed; ++i) {
      text += (i == 0 ? " Not run: " : ", ") + codeSpan(nameOrQuotes(closing.names[closing.unrun[i]]), false);
    }
    // With 53 tests unrun, 50 are named and the line ends in "and 3 more"; with exactly 50 nothing
    // is added.
    if (unrun > unrunNamed) {
      text += ", and " + withCommas(unrun - unrunNamed) + " more";
    }
    text += "\n\n";
  }
  for (const std::string& note : closing.notes) {
    text += markdownText(note) + "\n\n";
  }
  if (!results.slowest.empty()) {
    text += "Slowest:\n\n| test | time |\n| --- | --- |\n";
    for (const TestTime& test : results.slowest) {
      text += "| " + nameCell(closing.names[test.index]) + " | " + duration(test.seconds) + " |\n";
    }
    text += "\n";
  }
  return text;
}
