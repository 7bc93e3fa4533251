#pragma once

// The driver's command line: the three flags, the test names, and the
// flag word handed to the test script.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One flag token and its state, 0 or 1; a state only ever goes from 0 to 1.
struct Flag {
  std::string_view token;
  int state = 0;
};

// The flag table: exactly these three tokens, in the order of the flag word.
using Flags = std::array<Flag, 3>;

// What the driver was asked to do.
struct CommandLine {
  Flags flags{{{"-u", 0}, {"-p", 0}, {"-O", 0}}};
  std::vector<std::string> totests;  // test names in command-line order, duplicates kept
};

// The arguments after argument 0. A program may be started with no
// arguments at all, not even argument 0 (argc 0); then there are none.
std::span<const char* const> argumentsOf(int argc, const char* const argv[]);

// Splits the arguments after argument 0 into flags and test names. Only the
// three exact tokens are flags; every other argument, "" and "--" included,
// is a test name.
CommandLine readCommandLine(std::span<const char* const> args);

// The state of `token`, which must be one of the three flag tokens.
int stateOf(const Flags& flags, std::string_view token);

// The three-digit flag word: the states of "-u", "-p" and "-O" in that order.
std::string flagWord(const Flags& flags);
