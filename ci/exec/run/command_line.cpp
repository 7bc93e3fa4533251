/*
 * Sorts the arguments into a table of flag states and a list of names; the table's order later
 * fixes the digits of the flag word.
 */
#include "command_line.hpp"

namespace {

// The entry for `token`, or null when `token` is not a flag.
Flag* find(Flags& flags, std::string_view token) {
  for (Flag& flag : flags) {
    if (flag.token == token) {
      return &flag;
    }
  }
  return nullptr;
}

}  // namespace

std::span<const char* const> argumentsOf(int argc, const char* const argv[]) {
  // With argc 0 the subtraction below would give -1, a huge length once cast.
  if (argc <= 1) {
    return {};
  }
  return {argv + 1, static_cast<std::size_t>(argc - 1)};
}

CommandLine readCommandLine(std::span<const char* const> args) {
  CommandLine line;
  for (const char* arg : args) {
    // Flags may follow names, and a repeat changes nothing: "a -p b -p" gives the tests a and b
    // and the word "010".
    if (Flag* flag = find(line.flags, arg)) {
      flag->state = 1;
    } else {
      line.totests.emplace_back(arg);
    }
  }
  return line;
}

int stateOf(const Flags& flags, std::string_view token) {
  for (const Flag& flag : flags) {
    if (flag.token == token) {
      return flag.state;
    }
  }
  return 0;
}

std::string flagWord(const Flags& flags) {
  std::string word;
  for (const Flag& flag : flags) {
    word += std::to_string(flag.state);
  }
  return word;
}
