#include "verdict.hpp"

#include "error.hpp"

namespace {

// `prefix`, then ": " and `line` when there is one.
std::string withLine(std::string prefix, std::string_view line) {
  if (!line.empty()) {
    prefix += ": ";
    prefix.append(line.substr(0, longestReason));
  }
  return prefix;
}

// What a reason quotes of a child's output: its first line, or when it
// printed nothing, the last line of its standard error, said to be that.
std::string quotedLine(const ChildRecord& child, const Judging& judging) {
  if (!child.output.empty()) {
    return std::string(firstLine(child.output).substr(0, longestReason));
  }
  if (!judging.errorLine.empty()) {
    return "standard error: " + std::string(judging.errorLine.substr(0, longestReason));
  }
  return {};
}

// Why the output's first word is not the pass word, saying what came and
// what was wanted.
std::string wrongWord(const ChildRecord& child, const Judging& judging) {
  const std::string_view output = child.output;
  const std::string wanted = "the first word should be " + quoted(judging.passWord);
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
  return withLine(
      "the first word is " + quoted(word.substr(0, longestReason)) + ", not " + quoted(judging.passWord),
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

std::string_view firstLine(std::string_view output) { return output.substr(0, output.find('\n')); }

std::string_view firstWord(std::string_view output) {
  return output.substr(0, output.find_first_of(" \t\r\n"));
}

std::string capped(std::string reason) {
  if (reason.size() <= longestReason) {
    return reason;
  }
  std::size_t end = longestReason;
  // Back over continuation bytes (10xxxxxx) to the start of the sequence.
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  reason.resize(end);
  return reason;
}

Verdict judge(const ChildRecord& child, const Judging& judging) {
  const std::string line = quotedLine(child, judging);
  if (child.update) {
    if (child.timedOut) {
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
  if (child.timedOut) {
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
  if (firstWord(child.output) != judging.passWord) {
    return {Outcome::failed, capped(wrongWord(child, judging)), "word"};
  }
  return {Outcome::passed, "", ""};
}
