#include "verdict.hpp"

#include "error.hpp"
#include "escape.hpp"

namespace {

// The most of an output that a reason may quote, and one byte more, to tell
// that there was more: no verdict looks further into an output than this,
// past the pass word, however large it is.
constexpr std::size_t looked = longestReason + 1;

bool separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `text` between double quotes, as it is: the closing lines and the JUnit
// file escape it as they show it.
std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// `prefix`, then ": " and `line` when there is one.
std::string withLine(std::string prefix, std::string_view line) {
  if (!line.empty()) {
    prefix += ": ";
    prefix.append(line.substr(0, looked));
  }
  return prefix;
}

// What a reason quotes of a child's output: its first line, or when it
// printed nothing, the last line of its standard error, said to be that.
std::string quotedLine(const ChildRecord& child, const Judging& judging) {
  if (!child.output.empty()) {
    return std::string(firstLine(child.output));
  }
  if (!judging.errorLine.empty()) {
    return "standard error: " + std::string(judging.errorLine.substr(0, looked));
  }
  return {};
}

// Why the output's first word is not the pass word, saying what came and
// what was wanted.
std::string wrongWord(const ChildRecord& child, const Judging& judging) {
  const std::string_view output = child.output;
  const std::string wanted = "the first word should be " + inQuotes(judging.passWord);
  if (output.empty()) {
    const std::string line = quotedLine(child, judging);
    return "no output; " + wanted + (line.empty() ? "" : "; " + line);
  }
  const std::string_view word = firstWord(output);
  if (word.empty()) {
    const char* what = output[0] == '\n'   ? "a line feed"
                       : output[0] == '\r' ? "a CR"
                       : output[0] == '\t' ? "a tab"
                                           : "a space";
    return std::string("the output starts with ") + what + "; " + wanted;
  }
  const std::string_view line = firstLine(output);
  return withLine("the first word is " + inQuotes(word) + ", not " + inQuotes(judging.passWord),
                  line.size() > word.size() ? line : std::string_view());
}

// How a child that ran ended, as a JUnit failure's type.
std::string_view endingType(const Error& error) {
  if (!error) {
    return "word";
  }
  if (error->rfind("exit status ", 0) == 0) {
    return "exit status";
  }
  if (error->rfind("signal: ", 0) == 0) {
    return "signal";
  }
  return "output";
}

}  // namespace

std::string_view firstLine(std::string_view output) {
  const std::string_view start = output.substr(0, looked);
  return start.substr(0, start.find('\n'));
}

std::string_view firstWord(std::string_view output) {
  const std::string_view start = output.substr(0, looked);
  std::size_t end = 0;
  while (end < start.size() && !separator(start[end])) {
    ++end;
  }
  return start.substr(0, end);
}

bool startsWithWord(std::string_view output, std::string_view word) {
  return output.substr(0, word.size()) == word &&
         (output.size() == word.size() || separator(output[word.size()]));
}

std::string capped(std::string reason) {
  if (reason.size() <= longestReason) {
    return reason;
  }
  reason.resize(wholeCharacters(reason, longestReason - cutMark.size()));
  reason += cutMark;
  return reason;
}

Verdict judge(const ChildRecord& child, const Judging& judging) {
  const std::string line = quotedLine(child, judging);
  if (child.update) {
    if (child.limit != Limit::none) {
      return {Outcome::error, capped(withLine("the update failed: " + std::string(judging.limit), line)),
              "timeout"};
    }
    if (!child.error) {
      return {Outcome::passed, "", ""};
    }
    return {Outcome::error, capped(withLine("the update failed: " + *child.error, line)),
            child.started ? endingType(child.error) : "not started"};
  }
  if (!child.started) {
    return {Outcome::error, capped("the script never started: " + child.error.value_or("")), "not started"};
  }
  if (child.limit != Limit::none) {
    return {Outcome::failed, capped(withLine(std::string(judging.limit), line)), "timeout"};
  }
  // python3 says it cannot open the script on its standard error, and
  // exits with status 2.
  if (child.error == "exit status 2" && child.output.empty() && !judging.scriptPresent) {
    return {Outcome::error, "the script never started: no ./ci/grpc/call.py in the working directory",
            "not started"};
  }
  if (child.error) {
    return {Outcome::failed, capped(withLine(*child.error, line)), endingType(child.error)};
  }
  if (!startsWithWord(child.output, judging.passWord)) {
    return {Outcome::failed, capped(wrongWord(child, judging)), "word"};
  }
  return {Outcome::passed, "", ""};
}
