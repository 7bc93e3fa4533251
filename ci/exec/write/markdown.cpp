#include "markdown.hpp"

#include <string_view>

namespace {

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

std::string cell(std::string_view name) { return markdownText(nameShown(name)); }

}  // namespace

std::string markdownText(std::string_view text) {
  static constexpr std::string_view markup = "&<>|`\\*_[]~";
  std::string cellText;
  for (const char c : shown(text)) {
    if (markup.find(c) != std::string_view::npos) {
      cellText += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
    } else {
      cellText += c;
    }
  }
  return cellText;
}

std::string markdownSummary(const Tally& tally, const Closing& closing) {
  std::string text = "### Tests: " + markdownText(countsLine(tally, closing.seconds)) + "\n\n";
  const Verdict& update = tally.update();
  const bool updateFailed = update.outcome != Outcome::passed && update.outcome != Outcome::skipped;
  if (updateFailed || !tally.notPassed().empty()) {
    text += "| test | result | time | reason |\n| --- | --- | --- | --- |\n";
    if (updateFailed) {
      text += std::string("| update | ") + resultOf(update.outcome) + " | | " + markdownText(update.reason) +
              " |\n";
    }
    for (const NotPassed& test : tally.notPassed()) {
      text += "| " + cell(closing.names[test.index]) + " | " + resultOf(test.verdict.outcome) + " | " +
              duration(test.seconds) + " | " + markdownText(test.verdict.reason) + " |\n";
    }
    text += "\n";
  }
  if (!tally.flaky().empty()) {
    text +=
        "Flaky, passed on a later try:\n\n| test | passed on try | time | the first try |\n"
        "| --- | --- | --- | --- |\n";
    for (const Flaky& test : tally.flaky()) {
      text += "| " + cell(closing.names[test.index]) + " | " + std::to_string(test.tries) + " | " +
              duration(test.seconds) + " | " + markdownText(test.firstReason) + " |\n";
    }
    text += "\n";
  }
  if (!closing.cause.empty()) {
    text += "Not run: " + withCommas(closing.names.size() - tally.ran()) + " of " +
            withCommas(closing.names.size()) + ", for " + markdownText(closing.cause) + ".\n\n";
  }
  if (!tally.slowest().empty()) {
    text += "Slowest:\n\n| test | time |\n| --- | --- |\n";
    for (const TestTime& test : tally.slowest()) {
      text += "| " + cell(closing.names[test.index]) + " | " + duration(test.seconds) + " |\n";
    }
    text += "\n";
  }
  return text;
}
