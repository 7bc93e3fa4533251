/*
 * Builds the text of the closing lines from the tally's results and what the caller adds in
 * Closing. stepSummary puts the lines together, starting with countsLine, and looks up test names
 * by the indices the tally holds. Names and reasons pass through shown() or nameShown(), so that a
 * line feed inside one cannot break its line. Nothing is printed here: the functions return
 * strings.
 */
#include "step_summary.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "error.hpp"

namespace {

const char* wordFor(Outcome outcome) {
  // With no default case, a compiler that checks switches can point out an outcome added later.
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

// Only 1 takes the singular: "1 error", but "0 errors".
std::string counted(std::size_t number, const char* one, const char* many) {
  return withCommas(number) + " " + (number == 1 ? one : many);
}

}  // namespace

// An empty name is shown as a pair of quotes, so that its line still has something where the name
// belongs.
std::string nameShown(std::string_view name) { return name.empty() ? std::string("\"\"") : shown(name); }

std::string shown(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // A plain char may be signed; without the cast, the bytes of UTF-8 text from 0x80 up could be
    // negative and be taken for control bytes.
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

std::string withCommas(std::size_t number) {
  std::string digits = std::to_string(number);
  // Works from the right, so an insertion does not shift the places still to come: 1234567 becomes
  // 1234,567 and then 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, 1, ',');
  }
  return digits;
}

std::string duration(double seconds) {
  std::array<char, 64> text{};
  // From 0.9995 on, three decimals would round to "1.000 s", so the next form takes over. Negative
  // times show as 0.000 s.
  if (seconds < 0.9995) {
    (void)std::snprintf(text.data(), text.size(), "%.3f s", std::max(seconds, 0.0));
    return text.data();
  }
  // From 59.95 on, one decimal would round to "60.0 s".
  if (seconds < 59.95) {
    (void)std::snprintf(text.data(), text.size(), "%.1f s", seconds);
    return text.data();
  }
  // Rounded once, before the division, so that no part can read 60: 119.7 becomes 120 and shows as
  // "2 m 0 s", and 3605 as "1 h 0 m 5 s".
  const auto whole = static_cast<unsigned long long>(std::llround(seconds));
  if (whole < 3600) {
    (void)std::snprintf(text.data(), text.size(), "%llu m %llu s", whole / 60, whole % 60);
  } else {
    (void)std::snprintf(text.data(), text.size(), "%llu h %llu m %llu s", whole / 3600, whole / 60 % 60,
                        whole % 60);
  }
  return text.data();
}

std::string countsLine(const Tally& tally, double seconds) {
  const SuiteCounts& counts = tally.counts();
  return withCommas(tally.passed()) + " passed, " + withCommas(counts.failures) + " failed, " +
         counted(counts.errors, "error", "errors") + ", " + withCommas(counts.skipped) + " skipped, " +
         withCommas(tally.flaky().size()) + " flaky in " + duration(seconds);
}

// closing.names must be the list that the tally's indices refer to, as they are used without a
// check.
std::string stepSummary(const Tally& tally, const Closing& closing) {
  std::string text = "step: " + countsLine(tally, closing.seconds) + "\n";
  const Verdict& update = tally.update();
  // An update that passed or was skipped gets no line of its own.
  if (update.outcome != Outcome::passed && update.outcome != Outcome::skipped) {
    text += std::string("step: ") + wordFor(update.outcome) + " update: " + shown(update.reason) + "\n";
  }
  for (const NotPassed& test : tally.notPassed()) {
    text += std::string("step: ") + wordFor(test.verdict.outcome) + " " +
            nameShown(closing.names[test.index]) + ": " + shown(test.verdict.reason) +
            (test.tries > 1 ? " (each of " + std::to_string(test.tries) + " tries failed)" : "") + "\n";
  }
  for (const Flaky& test : tally.flaky()) {
    text += "step: FLAKY " + nameShown(closing.names[test.index]) + ": passed on try " +
            std::to_string(test.tries) + "; the first failed: " + shown(test.firstReason) + "\n";
  }
  if (!closing.cause.empty()) {
    text += "step: " + shown(closing.cause);
    const std::size_t unrun = closing.names.size() - tally.ran();
    if (unrun > 0) {
      text += "; " + withCommas(unrun) + " of " + counted(closing.names.size(), "test", "tests") +
              " did not run: ";
      for (std::size_t i = tally.ran(); i < closing.names.size(); ++i) {
        text += (i == tally.ran() ? "" : ", ") + nameShown(closing.names[i]);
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
