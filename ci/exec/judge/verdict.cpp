#include "verdict.hpp"

std::string_view firstLine(std::string_view output) { return output.substr(0, output.find('\n')); }

std::string_view firstWord(std::string_view output) {
  return output.substr(0, output.find_first_of(" \t\r\n"));
}

Verdict judge(const ChildKept& child, std::string_view passWord, bool scriptPresent) {
  if (!child.ran) {
    return {Outcome::skipped, "not run: the run was stopped first"};
  }
  // A reason is one line, and not a long one.
  constexpr std::size_t longest = 500;
  const std::string_view line = firstLine(child.output).substr(0, longest);
  if (child.update) {
    if (!child.error) {
      return {Outcome::passed, ""};
    }
    return {Outcome::error,
            "the update failed: " + *child.error + (line.empty() ? "" : ": " + std::string(line))};
  }
  if (!child.started) {
    return {Outcome::error, "the script never started: " + *child.error};
  }
  // python3 says it cannot open the script on its standard error, which is
  // not kept, and exits with status 2.
  if (child.error == "exit status 2" && child.output.empty() && !scriptPresent) {
    return {Outcome::error, "the script never started: no ./ci/grpc/call.py in the working directory"};
  }
  if (child.error) {
    return {Outcome::failed, *child.error + (line.empty() ? "" : ": " + std::string(line))};
  }
  if (firstWord(child.output) != passWord) {
    return {Outcome::failed, line.empty() ? std::string("no output") : std::string(line)};
  }
  return {Outcome::passed, ""};
}
