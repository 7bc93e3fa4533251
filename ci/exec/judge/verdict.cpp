#include "verdict.hpp"

#include "error.hpp"

namespace {

// `prefix`, then ": " and the output's first line when there is one.
std::string withLine(std::string prefix, std::string_view line) {
  if (!line.empty()) {
    prefix += ": ";
    prefix.append(line.substr(0, longestReason));
  }
  return prefix;
}

// Why the output's first word is not the pass word, saying what came and
// what was wanted.
std::string wrongWord(std::string_view output, std::string_view passWord) {
  const std::string wanted = "the first word should be " + quoted(passWord);
  if (output.empty()) {
    return "no output; " + wanted;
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
  return withLine("the first word is " + quoted(word.substr(0, longestReason)) + ", not " + quoted(passWord),
                  line.size() > word.size() ? line : std::string_view());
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

Verdict judge(const ChildRecord& child, std::string_view passWord, bool scriptPresent) {
  const std::string_view line = firstLine(child.output);
  if (child.update) {
    if (!child.error) {
      return {Outcome::passed, ""};
    }
    return {Outcome::error, capped(withLine("the update failed: " + *child.error, line))};
  }
  if (!child.started) {
    return {Outcome::error, capped("the script never started: " + child.error.value_or(""))};
  }
  // python3 says it cannot open the script on its standard error, which is
  // not kept, and exits with status 2.
  if (child.error == "exit status 2" && child.output.empty() && !scriptPresent) {
    return {Outcome::error, "the script never started: no ./ci/grpc/call.py in the working directory"};
  }
  if (child.error) {
    return {Outcome::failed, capped(withLine(*child.error, line))};
  }
  if (firstWord(child.output) != passWord) {
    return {Outcome::failed, capped(wrongWord(child.output, passWord))};
  }
  return {Outcome::passed, ""};
}
