/*
 * Sorts arguments into flags, which must match a known token exactly, and test names, which keep
 * their order and repeats.
 */
#include "command_line.hpp"

#include <algorithm>

namespace {

Flag* find(Flags& flags, std::string_view token) {
  const auto found = std::find_if(flags.begin(), flags.end(),
                                  [token](const Flag& flag) { return flag.token == token; });
  return found != flags.end() ? &*found : nullptr;
}

}  // namespace

CommandLine readCommandLine(std::span<const char* const> args) {
  CommandLine line;
  for (const char* arg : args) {
    if (Flag* flag = find(line.flags, arg)) {
      flag->state = 1;
    } else {
      // A misspelt flag matches no token, so it lands here as a test name.
      line.totests.emplace_back(arg);
    }
  }
  return line;
}

int stateOf(const Flags& flags, std::string_view token) {
  const auto found = std::find_if(flags.begin(), flags.end(),
                                  [token](const Flag& flag) { return flag.token == token; });
  return found != flags.end() ? found->state : 0;
}

// Two flags in states 0 and 1 give "01": the digits follow the order of `flags`.
std::string flagWord(const Flags& flags) {
  std::string word;
  for (const Flag& flag : flags) {
    word += std::to_string(flag.state);
  }
  return word;
}
